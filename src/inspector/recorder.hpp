#pragma once

// The request inspector's memory: the most recent exchanges that went through the agent, held for
// the local control API to show, replay and export. Nothing of it is ever written to disk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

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

/// A body as kept: at most `Recorder::kBodyLimit` of its first bytes, and its full size.
struct KeptBody {
  std::string bytes;
  std::uint64_t size = 0;
  [[nodiscard]] bool cut() const { return bytes.size() < size; }
};

/// One exchange as recorded.
struct Exchange {
  std::uint64_t seq = 0;                  ///< given by the recorder, from 1 up
  std::optional<std::uint64_t> replayOf;  ///< the exchange this one replayed
  std::chrono::system_clock::time_point arrived;
  std::chrono::microseconds waited{0};    ///< from arrival to its forwarding, behind the ones before it
  std::chrono::microseconds duration{0};  ///< from its forwarding to the answer being ready
  std::string host;                       ///< the public host it came to
  std::string method;
  std::string path;   ///< decoded path, without the query
  std::string query;  ///< raw query without "?"
  protocol::HeaderMap requestHeaders;
  KeptBody requestBody;
  int status = 0;
  protocol::HeaderMap responseHeaders;
  KeptBody responseBody;
  ExchangeOutcome outcome;

  /// The bytes this record holds, as counted against `Recorder::kMemoryLimit`.
  [[nodiscard]] std::size_t footprint() const;
};

/// Keeps `body` when it fits the per-body limit (taking it over without a copy), else copies its
/// first `Recorder::kBodyLimit` bytes; either way the full size is noted. Never throws: a copy that
/// cannot get its memory keeps no bytes (and so is marked cut).
[[nodiscard]] KeptBody keepBody(std::string&& body);
[[nodiscard]] KeptBody keepBody(std::string_view body);

/// The first value of header `name` (matched without regard to case), or null.
[[nodiscard]] const std::string* firstHeader(const protocol::HeaderMap& headers, std::string_view name);

/// `t` in RFC 3339 form, UTC, with milliseconds ("2026-01-02T03:04:05.678Z").
[[nodiscard]] std::string formatTime(std::chrono::system_clock::time_point t);

/// The request half of a record, taken over from a relayed request that is no longer needed (its
/// body as `keepBody` keeps it).
[[nodiscard]] Exchange requestRecord(protocol::HTTPRequest&& req,
                                     std::chrono::system_clock::time_point arrived);
/// Completes `x` with `resp`, an answer that is no longer needed, and how the exchange went.
void completeRecord(Exchange& x, protocol::HTTPResponse&& resp, ExchangeOutcome outcome,
                    std::chrono::microseconds duration);

/// A request being forwarded, shown before its answer is there.
struct InFlight {
  std::uint64_t ticket = 0;
  std::chrono::system_clock::time_point arrived;
  std::string host;
  std::string method;
  std::string path;  ///< decoded, as relayed
  std::string query;
};

/// Whether exchanges are recorded: `Off` for the whole run (set at the agent's start), `Paused`
/// and `On` switched from the page.
enum class Recording { On, Paused, Off };

/// The environment variable that turns recording off for a run ("off"; "on" is the default).
inline constexpr const char* kRecordingVariable = "RAVESK_INSPECTOR";
/// Recording as `kRecordingVariable` sets it; an error for a value other than on or off.
[[nodiscard]] Result<Recording> recordingFromEnvironment();

/// The most recent exchanges, newest first, bounded in count and memory. Thread-safe: the relay
/// loop records while the local API reads. Records are immutable once stored and handed out as
/// shared pointers, so the lock is held only to put a pointer in or take copies of pointers out.
class Recorder {
 public:
  static constexpr std::size_t kMaxExchanges = 100;
  static constexpr std::size_t kMemoryLimit = 16u << 20;
  static constexpr std::size_t kBodyLimit = 64u << 10;

  /// Stores `x` under the next sequence number (which it returns), dropping the oldest records
  /// until at most `kMaxExchanges` remain and their footprints add up to at most `kMemoryLimit`.
  /// A single record larger than the limit is still kept, alone, until the next one arrives. Never
  /// throws: when memory runs out the record is left out and 0 returned.
  std::uint64_t record(Exchange x);
  /// As `record`, for the request that `begin` gave `ticket`: it leaves the requests in progress,
  /// and its arrival is the one `begin` noted (the time since then, up to `x.arrived`, is its wait).
  std::uint64_t record(Exchange x, std::uint64_t ticket);

  /// Lists `req` as in progress from now until `record` or `end` gets the ticket returned (0, and
  /// nothing listed, while not recording).
  std::uint64_t begin(const protocol::HTTPRequest& req);
  /// Takes the request of `ticket` off the list of those in progress, recording nothing.
  void end(std::uint64_t ticket);
  /// The requests in progress, oldest first.
  [[nodiscard]] std::vector<InFlight> inFlight() const;

  /// Forgets every record (numbers go on from where they were).
  void clear();
  /// Pauses or resumes recording; nothing changes while it is `Off`.
  void setPaused(bool paused);
  void setRecording(Recording r) { recording_ = r; }
  [[nodiscard]] Recording recording() const { return recording_; }
  /// The records with a sequence number above `after`, newest first.
  [[nodiscard]] std::vector<std::shared_ptr<const Exchange>> list(std::uint64_t after = 0) const;
  /// The record numbered `seq`, or null once it has been dropped (or was never made).
  [[nodiscard]] std::shared_ptr<const Exchange> find(std::uint64_t seq) const;
  /// The sum of the stored records' footprints.
  [[nodiscard]] std::size_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::list<std::shared_ptr<const Exchange>> records_;  // newest at the front
  std::size_t bytes_ = 0;
  std::uint64_t next_ = 1;
  std::vector<InFlight> inFlight_;
  std::uint64_t nextTicket_ = 1;
  std::atomic<Recording> recording_ = Recording::On;
};

}  // namespace ravesk::embeddedagent
