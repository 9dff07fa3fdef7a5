#pragma once

// One exchange as the inspector records it, and how a record is made from the relayed request and
// its answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::inspector {

/// How an exchange ended, as far as the visitor is concerned.
struct ExchangeOutcome {
  enum class Kind {
    Relayed,      ///< the local service's answer went back as it came
    AgentError,   ///< the agent answered itself (`status`, such as 502, 504 or 413) because of `cause`
    StreamPiece,  ///< one piece of an event stream that the local service keeps open
  };
  Kind kind = Kind::Relayed;
  int status = 0;     ///< AgentError only
  std::string cause;  ///< AgentError only
};

/// The bytes of a body that a record keeps at most.
inline constexpr std::size_t kBodyLimit = 64u << 10;
/// The decoded bytes of a compressed body that a record keeps for searching at most.
inline constexpr std::size_t kSearchedLimit = 256u << 10;

class BodyRing;

/// The bytes of a body past its first `kBodyLimit`, kept on disk as pieces of a `BodyRing`.
struct BodyRest {
  std::shared_ptr<BodyRing> ring;                               ///< null: nothing kept past the first bytes
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  ///< (position in the ring, length)
  std::uint64_t size = 0;                                       ///< the bytes of all pieces
};

/// A body as kept: at most `kBodyLimit` of its first bytes, and its full size; the rest, when
/// there is a ring for it, on disk (see `wholeBody`).
struct KeptBody {
  std::string bytes;
  std::uint64_t size = 0;
  BodyRest rest{};
  /// The first bytes in memory are not the whole body (the rest may still be on disk).
  [[nodiscard]] bool cut() const { return bytes.size() < size; }
};

/// Header lines in the order they went out, a name once for each of its values.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

/// One exchange as recorded.
struct Exchange {
  std::uint64_t seq = 0;                  ///< given by the recorder, from 1 up
  std::optional<std::uint64_t> replayOf;  ///< the exchange this one replayed
  std::uint64_t ticket = 0;               ///< the ticket it had while in progress (0: none)
  std::chrono::system_clock::time_point arrived;
  /// At the service before the agent had it: from the service's X-Request-Start stamp to `arrived`
  /// (unknown without a stamp).
  std::optional<std::chrono::microseconds> queued;
  std::chrono::microseconds waited{0};     ///< from arrival to its forwarding, behind the ones before it
  std::chrono::microseconds duration{0};   ///< from its forwarding to the answer being ready
  std::chrono::microseconds firstByte{0};  ///< from its forwarding to the answer's head (the rest of
                                           ///< `duration` is the body's transfer)
  std::string host;                        ///< the public host it came to
  std::string method;
  std::string path;   ///< decoded path, without the query
  std::string query;  ///< raw query without "?"
  protocol::HeaderMap requestHeaders;
  KeptBody requestBody;
  int status = 0;
  protocol::HeaderMap responseHeaders;
  KeptBody responseBody;
  ExchangeOutcome outcome;
  /// The start of each body decoded under its Content-Encoding, made once as it is recorded, for
  /// the filter to search (empty for a body under no encoding, or one that could not be decoded).
  std::string requestDecoded;
  std::string responseDecoded;
  /// The request's headers as the agent sent them to the local service (its own Host, the
  /// encodings it asks for, the framing it writes), beside `requestHeaders` as the visitor sent
  /// them; nullopt when nothing was sent (the agent answered without the app).
  std::optional<HeaderLines> sentToApp;

  /// The bytes this record holds, as counted against the recorder's memory limit.
  [[nodiscard]] std::size_t footprint() const;
};

/// Keeps `body` when it fits the per-body limit (taking it over without a copy), else copies its
/// first `kBodyLimit` bytes; either way the full size is noted. Never throws: a copy that
/// cannot get its memory keeps no bytes (and so is marked cut).
/// With `ring`, the bytes past the first ones go there.
[[nodiscard]] KeptBody keepBody(std::string&& body, const std::shared_ptr<BodyRing>& ring = nullptr);
[[nodiscard]] KeptBody keepBody(std::string_view body, const std::shared_ptr<BodyRing>& ring = nullptr);

/// Keeps a body as it comes in parts: its first `kBodyLimit` bytes in memory, the rest in `ring`
/// (when given) for as long as each part can be written there.
class BodyKeeper {
 public:
  explicit BodyKeeper(std::shared_ptr<BodyRing> ring = nullptr) { body_.rest.ring = std::move(ring); }
  void add(std::string_view bytes);
  [[nodiscard]] const KeptBody& body() const { return body_; }
  [[nodiscard]] KeptBody take() { return std::move(body_); }

 private:
  KeptBody body_;
};

/// Whether `body` can be had whole: all of it in memory, or its rest on disk and not written over.
[[nodiscard]] bool keptWhole(const KeptBody& body);
/// `body` whole, read back from disk where needed; an error, for the developer, when it was not
/// kept whole ("only 65536 of its 3145728 body bytes were kept", or written over).
[[nodiscard]] Result<std::string> wholeBody(const KeptBody& body);

/// The first value of header `name` (matched without regard to case), or null.
[[nodiscard]] const std::string* firstHeader(const protocol::HeaderMap& headers, std::string_view name);

/// `t` in RFC 3339 form, UTC, with milliseconds ("2026-01-02T03:04:05.678Z").
[[nodiscard]] std::string formatTime(std::chrono::system_clock::time_point t);

/// The header with which the service stamps each relayed request on its arrival there.
inline constexpr std::string_view kRequestStartHeader = "X-Request-Start";
/// The time from the X-Request-Start stamp of `headers` ("t=" and the microseconds since the Unix
/// epoch; seconds, milliseconds and nanoseconds are told apart by their size, as application
/// monitors do) to `arrived`, at least 0; nullopt without a stamp that reads.
[[nodiscard]] std::optional<std::chrono::microseconds> queuedBefore(
    const protocol::HeaderMap& headers, std::chrono::system_clock::time_point arrived);

/// The request half of a record, taken over from a relayed request that is no longer needed (its
/// body as `keepBody` keeps it, the rest in `ring` if given).
[[nodiscard]] Exchange requestRecord(protocol::HTTPRequest&& req,
                                     std::chrono::system_clock::time_point arrived,
                                     const std::shared_ptr<BodyRing>& ring = nullptr);
/// Completes `x` with `resp`, an answer that is no longer needed, and how the exchange went (its
/// `firstByte` as `duration`, for a caller that did not time the answer's head).
void completeRecord(Exchange& x, protocol::HTTPResponse&& resp, ExchangeOutcome outcome,
                    std::chrono::microseconds duration, const std::shared_ptr<BodyRing>& ring = nullptr);

}  // namespace ravesk::inspector
