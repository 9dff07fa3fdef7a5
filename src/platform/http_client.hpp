#pragma once

// The process-wide HTTP client, used for the control plane, the local agent API and the forwarding
// of relayed requests. What it sends is exactly what the caller asked for plus the few headers that
// HTTP itself needs:
// - `Host` is the URL's host and port as written; a `Host`, `Content-Length`, `Transfer-Encoding`
//   or `Trailer` entry of the caller's headers is never sent;
// - `Content-Length` is the body's length when there is a body, 0 for an empty POST, PUT or PATCH,
//   and absent otherwise; bodies are never sent chunked;
// - `User-Agent` is the first value of the caller's `User-Agent` entry (none when that value is
//   empty), else `kUserAgent`;
// - `Accept-Encoding: gzip` is added when the caller set neither `Accept-Encoding` nor `Range` and the
//   method is not HEAD; a gzip answer is then decoded and loses `Content-Encoding` and
//   `Content-Length`;
// - every other entry goes out under its name as written, one line per value, values trimmed of
//   surrounding blanks; an invalid name, or a value with a control character other than tab, fails
//   the request before anything is sent.
// Redirects (301, 302, 303, 307, 308 with a Location) are followed, at most 10 of them; only http
// and https are spoken, on every hop. Proxies come from the environment (platform/proxy.hpp).
// Idle connections are kept for reuse for up to 90 seconds, at most 100 of them.

#include <memory>
#include <string>
#include <string_view>

#include "json/targets.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace ravesk::http {

using HeaderMap = json::HeaderMap;

/// The product token sent as `User-Agent` when the caller's headers have none.
inline constexpr std::string_view kUserAgent = "ravesk-dorl/0.1";

struct Request {
  std::string method;                  ///< sent as given (no case change); empty means "GET"
  std::string url;                     ///< absolute http or https URL; the path is sent as written
  const HeaderMap* headers = nullptr;  ///< may be null; read only, never copied
  std::string_view body;               ///< owned by the caller, alive during Do; resent on 307/308
};

struct Response {
  int status = 0;
  /// Canonical names ("Content-Type"); the values of repeated lines gathered in arrival order; no
  /// trailers, no `Transfer-Encoding`.
  HeaderMap headers;
  std::string body;
};

class Client {
 public:
  /// The process-wide client (connection pool shared by all callers; safe to use from several threads).
  static Client& Default();

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// One exchange with redirects followed, the whole body read.
  ///
  /// Errors read `Method "URL": reason`: the first request's method with its letters after the first
  /// in lower case, the failing hop's URL with any password shown as ***. A failure after the final
  /// response's status line and headers arrived (the body could not be read, a corrupt gzip body)
  /// wraps an error of kind ErrorKind::ResponseBody whose message is the reason alone. When `ctx`
  /// fires, the error wraps Context::canceledError().
  ///
  /// A 101 (Switching Protocols) answer is returned as soon as its headers have arrived, with an empty
  /// body; its connection is closed, since what follows is no longer HTTP.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& req);

 private:
  Client();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// When `err` (from `Client::Do`) is a failure to read the final answer's body, the error in its
/// chain that holds just the reason ("unexpected EOF"), for callers to word "read response body: ...";
/// else nullptr.
[[nodiscard]] const Error* responseBodyError(const Error& err);

/// `name` in canonical form: the first letter and each letter after a hyphen in upper case, the
/// other letters in lower case. Names that are not HTTP tokens come back unchanged.
[[nodiscard]] std::string canonicalHeaderName(std::string_view name);

/// Whether `s` is a non-empty HTTP token (the form of methods and header names).
[[nodiscard]] bool isToken(std::string_view s);

}  // namespace ravesk::http
