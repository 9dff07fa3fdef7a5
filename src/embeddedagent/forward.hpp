#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "inspector/exchange.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

class Upload;

/// The status of the answer made up for a request that the local service answered with 101
/// (Switching Protocols): the relay carries whole HTTP exchanges, not switched connections.
inline constexpr int kUpgradeNotCarriedStatus = 501;

/// Replays the relayed request `req` against the local service at `target` (a base URL such as
/// "http://127.0.0.1:3000"; its own path and query are replaced by the request's) with the
/// process-wide HTTP client: exactly one request, whose complete answer is returned as the local
/// service gave it. A redirect goes back to the visitor like any other answer (its `Set-Cookie`
/// lines included); its `Location` is passed through `publicLocation`.
///
/// Any status, 4xx and 5xx included, is a success. Errors read "parse target: ...",
/// "build request: ...", "forward request: ..." or "read response body: ...", each wrapping its cause
/// (`is(ErrorKind::Canceled)` finds a cancellation through `ctx`). A 101 answer is not relayed: its
/// connection is dropped and the answer is `kUpgradeNotCarriedStatus` with a short text body.
[[nodiscard]] Result<protocol::HTTPResponse> forwardRequest(const Context& ctx, const std::string& target,
                                                            const protocol::HTTPRequest& req);

/// The bounds of every forwarding, read once when the agent starts.
struct Limits {
  /// The exchange with the local service (connect, request, answer head and body); for an answer
  /// that streams (see `AnswerStream`), the wait for its head and then each pause in its body.
  /// 0: none.
  std::chrono::milliseconds timeout{60'000};
  /// The most body bytes of a relayed request or of a local answer that has to be held; an answer
  /// that streams has no bound.
  std::uint64_t maxBody = std::uint64_t{1} << 30;
};

/// Where an answer with a declared length goes as it arrives, instead of being held whole.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  /// The answer's head (its `Body` empty), as the visitor should see it: the answer starts.
  [[nodiscard]] virtual Result<void> start(const protocol::HTTPResponse& head) = 0;
  /// The next bytes of its body.
  [[nodiscard]] virtual Result<void> part(std::string_view bytes) = 0;
};

/// The environment variables of `limitsFromEnvironment`.
inline constexpr const char* kTimeoutVariable = "RAVESK_FORWARD_TIMEOUT";
inline constexpr const char* kMaxBodyVariable = "RAVESK_FORWARD_MAX_BODY";

/// `Limits` from RAVESK_FORWARD_TIMEOUT (a duration: "90s", "2m", "500ms", bare seconds; "0" for no
/// limit) and RAVESK_FORWARD_MAX_BODY (bytes, or with K, M or G), each defaulting when unset or
/// empty. A value that does not parse is an error naming the variable:
/// `RAVESK_FORWARD_TIMEOUT "soon": not a number: "soon"`.
[[nodiscard]] Result<Limits> limitsFromEnvironment();

/// How a bounded forwarding ended, for the visitor's answer and for whoever records the exchange.
enum class Outcome {
  Relayed,            ///< the local service's complete answer
  EventStreamPiece,   ///< the complete events of an event stream received so far (see `forwardBounded`)
  Unreachable,        ///< 502 of the agent: no usable answer (refused, broken, a request that cannot be sent)
  AnswerTooLarge,     ///< 502 of the agent: the answer's body went past `Limits::maxBody`
  TimedOut,           ///< 504 of the agent: no complete answer within `Limits::timeout`
  RequestTooLarge,    ///< 413 of the agent: the request's body is over `Limits::maxBody`; nothing was sent
  UpgradeNotCarried,  ///< `kUpgradeNotCarriedStatus` of the agent: the local service switched protocols
};

/// A bounded forwarding's answer for the visitor and how it came about.
struct Forwarded {
  protocol::HTTPResponse response;  ///< always a complete answer with the request's ID
  Outcome outcome = Outcome::Relayed;
  /// Why the agent made the answer up (the failure as the agent saw it, local address included; it
  /// is never sent to the visitor); empty for `Relayed` and `EventStreamPiece`, except for a cut.
  std::string cause;
  /// The answer went to the caller's `AnswerStream` (`response` holds its head only): the caller
  /// ends the message.
  bool streamed = false;
  /// A streamed answer ended before its declared length (the local service broke off, paused past
  /// the time limit, or `ctx` fired); the visitor gets what came. `cause` says why.
  bool cut = false;
  /// The stream itself failed (its `start` or `part`): the exchange was given up there.
  std::optional<Error> streamError;
  /// When the answer's head came, for an answer that went to the caller's `AnswerStream` (the
  /// others are timed only when whole).
  std::optional<std::chrono::steady_clock::time_point> headAt;
  /// The request's header lines as they went to the local service (or were to go, when it could
  /// not be reached), `Content-Length` last when one was written; nullopt when the request was
  /// never to be sent (a body over the limit, a target or request that cannot be formed).
  std::optional<inspector::HeaderLines> sentHeaders;
};

/// `forwardRequest` within `limits`, never failing: every way it ends is an answer for the visitor.
/// - The exchange ends by `limits.timeout`: past it the local connection is closed and the answer
///   is a 504 saying the local service did not answer in time.
/// - An answer body past `limits.maxBody` is read no further: 502, the connection closed. A request
///   whose body is over it (`requestBodyOverLimit`, for a body the caller did not keep, or
///   `req.Body` itself) gets 413 without reaching the local service.
/// - A GET that asks for an event stream (`Accept: text/event-stream`, as `EventSource` does) is
///   sent with `Accept-Encoding: identity` in place of the visitor's, and when it gets a 200
///   `text/event-stream` answer without a content coding it is relayed in pieces: the exchange ends once the
///   stream paused after at least one complete event, or about 1 s after the answer's head, and the answer
///   carries the complete events received (never part of one; none at all when none came), its
///   `Content-Length`, if any, set to match; the local connection is closed. The client then reconnects for
///   the next piece. Any other answer, a streaming POST or a stream the local service encoded all the same
///   included, is relayed only when the local service ended it.
/// - With `stream`, an answer that declares a body of more than zero bytes with `Content-Length`
///   (other than an event-stream piece) goes to it as it arrives: its head at once, then its body
///   in parts, with no size bound; `limits.timeout` then bounds the wait for the head and each
///   pause in the body. Once its head went out, a failure is no longer an answer of the agent: the
///   answer is cut where it broke off.
/// - With `upload`, the request's body comes from it as it arrives (`req.Body` is not used) and
///   has no size bound; `limits.timeout` then bounds each pause in sending it and, once it is sent,
///   the wait for the answer.
/// - The texts of the agent's own answers name neither the local address nor the error.
/// When `ctx` fires the result is an `Unreachable` answer whose cause says so; the caller checks
/// `ctx.done()`.
[[nodiscard]] Forwarded forwardBounded(const Context& ctx, const std::string& target,
                                       const protocol::HTTPRequest& req, const Limits& limits,
                                       bool requestBodyOverLimit = false, AnswerStream* stream = nullptr,
                                       Upload* upload = nullptr);

/// How a bounded forwarding ended, as the inspector records it: the agent's own answers (502, 504,
/// 413, the refused upgrade) with their cause, the pieces of an event stream, or the local
/// service's answer.
[[nodiscard]] inspector::ExchangeOutcome outcomeOf(const Forwarded& f);

/// A `Location` value as the visitor should see it. One that names the local service's own origin
/// as the app saw it (`target`'s scheme, compared without regard to case, a host that
/// `isLoopbackHost` takes, and `target`'s port) is made
/// scheme-relative on the public host: "http://127.0.0.1:3000/x?y" becomes "//<publicHost>/x?y",
/// so that an app which writes absolute URLs from the host it was called by keeps the visitor on
/// the tunnel. Any other value (another port, another host, a relative reference), and every value
/// when `publicHost` is empty, comes back exactly as it is.
[[nodiscard]] std::string publicLocation(std::string_view location, std::string_view target,
                                         std::string_view publicHost);

}  // namespace ravesk::embeddedagent
