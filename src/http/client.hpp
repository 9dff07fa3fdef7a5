#pragma once

// The process-wide HTTP client, used for the control plane, the local agent API and the forwarding
// of relayed requests. What it sends is exactly what the caller asked for plus the few headers that
// HTTP itself needs (the rules are `requestHead` in http/headers.hpp); an invalid header name, or a
// value with a control character other than tab, fails the request before anything is sent.
// Redirects (301, 302, 303, 307, 308 with a Location) are followed by the rule of
// http/redirect.hpp, at most 10 of them, unless the request turns that off; only http and https are spoken,
// on every hop. A gzip answer to our own `Accept-Encoding: gzip` is decoded and loses `Content-Encoding` and
// `Content-Length`. Proxies come from the environment (platform/proxy.hpp). Idle connections are
// kept for reuse for up to 90 seconds, at most 100 of them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/headers.hpp"

namespace ravesk::http {

/// An answer body taken as it arrives instead of collected (see `Request::stream`).
struct StreamedBody {
  /// Asked once the final answer's head has arrived, when it declares a body of more than zero
  /// bytes with `Content-Length` (no gzip body to undo, no redirect to follow); true: this answer's
  /// body streams.
  std::function<bool(int status, const HeaderMap& headers)> start;
  /// The next bytes of a streaming body; false ends the exchange there (it fails with a body
  /// error, its connection closed).
  std::function<bool(std::string_view bytes)> part;
  /// Once a body streams, the longest wait for its next bytes (it replaces `Request::deadline`);
  /// past it the exchange fails with a body error of kind ErrorKind::Timeout. 0: no limit.
  std::chrono::milliseconds pauseLimit{0};
  /// Asked, when set, once the final answer's head has arrived, when it has a body without a
  /// known length (chunked, up to the connection's end, or a gzip body being decoded, whatever its
  /// `Content-Length`; no redirect to follow); true: its body goes to `part` as it comes, decoded,
  /// as well, but the exchange stays bounded by
  /// `Request::deadline` as a collected one, for a caller that holds the body until it ended.
  std::function<bool(int status, const HeaderMap& headers)> hold;
};

/// A request body read as it is sent instead of held (see `Request::source`).
struct BodySource {
  /// The body's size, sent as its `Content-Length`.
  std::uint64_t length = 0;
  /// Fills `data` with up to `size` of the body's next bytes, waiting for at least one; 0 once the
  /// body has ended. A failure ends the exchange with it.
  std::function<Result<std::size_t>(char* data, std::size_t size)> read;
  /// While the body is sent, the longest time the exchange may go without sending more of it; once
  /// it is sent, the longest wait for the answer (its head, when the answer streams). Its `read`
  /// bounds its own waits. 0: no limit (`Request::deadline` still applies).
  std::chrono::milliseconds pauseLimit{0};
};

struct Request {
  std::string method{};                ///< sent as given (no case change); empty means "GET"
  std::string url{};                   ///< absolute http or https URL; the path is sent as written
  const HeaderMap* headers = nullptr;  ///< may be null; read only, never copied
  std::string_view body{};             ///< owned by the caller, alive during Do; resent on 307/308
  /// Follow redirects (the rule of http/redirect.hpp). Off: the first answer is returned whatever its
  /// status, a 3xx with its `Location` and its whole body like any other.
  bool followRedirects = true;
  /// The whole call (every hop: connect, request, answer head and body) must end by then; past it
  /// the connection is closed and the call fails with an error of kind ErrorKind::Timeout.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  /// The most body bytes (after gzip decoding) an answer may bring; 0: no limit. An answer whose
  /// `Content-Length` or body goes past it is read no further: its connection is closed and the call
  /// fails with an error of kind ErrorKind::TooLarge (a body error, see `Client::Do`).
  std::uint64_t maxBody = 0;
  /// Asked once the final answer's head has arrived, after each piece of its body, and at least
  /// every 100 ms while the body is awaited. Returning true ends the exchange there: the answer so
  /// far comes back with `endedEarly` set, and its connection is closed, never reused.
  std::function<bool(int status, const HeaderMap& headers, std::string_view body)> endEarly{};
  /// When set, an answer with a declared length may stream to it instead of being collected: the
  /// answer then comes back with an empty body and `streamed` set, `maxBody` does not apply to it,
  /// and a body that ends short fails the call with a body error like any other. Must outlive Do.
  const StreamedBody* stream = nullptr;
  /// When set, the body comes from it as it is sent (`body` is not used), and a redirect is never
  /// followed, since the body cannot be sent again. Must outlive Do.
  const BodySource* source = nullptr;
};

struct Response {
  int status = 0;
  /// Canonical names ("Content-Type"); the values of repeated lines gathered in arrival order; no
  /// trailers, no `Transfer-Encoding`.
  HeaderMap headers;
  std::string body;
  bool endedEarly = false;  ///< the request's `endEarly` ended the answer before its end
  bool streamed = false;    ///< the body went to the request's `stream`
};

class Client {
 public:
  /// The process-wide client (connection pool shared by all callers; safe to use from several threads).
  static Client& Default();

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// One exchange, redirects followed unless `req.followRedirects` is off, the whole body read.
  ///
  /// Errors read `Method "URL": reason`: the first request's method with its letters after the first
  /// in lower case, the failing hop's URL with any password shown as ***; a URL that does not parse
  /// reads `parse "URL": reason` instead. A request that cannot be formed from its method and URL
  /// (the URL does not parse, the method is not a token) fails with an error of kind
  /// ErrorKind::BuildRequest whose message is the reason alone, or wraps one. A failure after the
  /// final response's status line and headers arrived (the body could not be read, a corrupt gzip
  /// body) wraps an error of kind ErrorKind::ResponseBody whose message is the reason alone. When
  /// `ctx` fires, the error wraps Context::canceledError().
  ///
  /// A 101 (Switching Protocols) answer is returned as soon as its headers have arrived, with an empty
  /// body; its connection is closed, since what follows is no longer HTTP.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& req);

 private:
  Client();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The first error of `kind` in the chain of `err` (`err` itself included), or nullptr: for callers
/// that word a failure of `Client::Do` by the step that failed ("read response body: ...").
[[nodiscard]] const Error* findKind(const Error& err, ErrorKind kind);

}  // namespace ravesk::http
