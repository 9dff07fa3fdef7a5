#pragma once

// One request-response exchange over libcurl, for the hop loop of the client (src/http/ only).
// libcurl's own types stay in exchange.cpp.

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
struct StreamedBody;
struct BodySource;
}  // namespace ravesk::http

namespace ravesk::http::internal {

/// What one exchange brought back.
struct Answer {
  int status = 0;
  /// Canonical names, repeated lines gathered in arrival order; no trailers, no
  /// `Transfer-Encoding` (nor `Content-Length` after a chunked or gzip body).
  HeaderMap headers;
  std::string body;  ///< de-chunked, gzip undone when asked for; empty for a redirect or a 101
  bool redirect =
      false;  ///< a redirect to follow (`isRedirect`): its body was read only to keep the connection
  bool endedEarly = false;  ///< `Options::endEarly` ended it; the body is what had come so far
  bool streamed = false;    ///< the body went to `Options::stream` as it came
};

/// How one exchange treats its answer beyond the request itself.
struct Options {
  /// A redirect answer is marked `redirect` and its body dropped; off: it is an answer like any other.
  bool followRedirects = true;
  /// The exchange fails with ErrorKind::Timeout ("time limit reached") once this passes.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  /// 0: none. Past it the exchange fails with ErrorKind::TooLarge, the connection closed.
  std::uint64_t maxBody = 0;
  /// See `Request::endEarly`; may be null.
  const std::function<bool(int, const HeaderMap&, std::string_view)>* endEarly = nullptr;
  /// See `Request::stream`; may be null.
  const StreamedBody* stream = nullptr;
  /// See `Request::source`; may be null.
  const BodySource* source = nullptr;
};

/// libcurl's global state and what every transfer of one client shares: DNS answers and TLS
/// sessions (connections are not shared: each transfer keeps its own).
class Share {
 public:
  /// Throws std::bad_alloc when libcurl cannot make its handle.
  Share();
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

 private:
  friend class Transfer;
  struct State;
  std::unique_ptr<State> state_;
};

/// One transfer slot: an easy handle in a multi handle of its own, whose connection cache keeps the
/// idle connections (for 90 seconds, at most 100). One exchange at a time.
class Transfer {
 public:
  /// Throws std::bad_alloc when libcurl cannot make its handles.
  explicit Transfer(Share& share);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  /// Sends `req` (headers from `requestHead`, nothing of libcurl's own) and reads its answer. The
  /// error is the reason alone ("connection refused"); a failure after the final answer's status
  /// line and headers arrived has kind ErrorKind::ResponseBody; when `ctx` fires, the error is or
  /// wraps Context::canceledError(). A 101 answer ends the exchange at its headers and closes the
  /// connection. Throws std::bad_alloc.
  [[nodiscard]] Result<Answer> exchange(const Context& ctx, const OutgoingRequest& req,
                                        const Options& options);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace ravesk::http::internal
