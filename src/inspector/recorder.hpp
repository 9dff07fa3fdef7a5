#pragma once

// The request inspector's memory: the most recent exchanges that went through the agent, held for
// the local control API to show, replay and export. Bodies past their first bytes go to a ring on
// disk (body_ring.hpp), in a file that no name leads to.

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
#include "inspector/exchange.hpp"
#include "inspector/exchange_sink.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::inspector {

/// A request being forwarded, shown before its answer is there.
struct InFlight {
  std::uint64_t ticket = 0;
  std::chrono::system_clock::time_point arrived;
  std::string host;
  std::string method;
  std::string path;  ///< decoded, as relayed
  std::string query;
  protocol::HeaderMap requestHeaders;
  KeptBody requestBody;  ///< as much of it as has come (a body that streams to the app grows)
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
class Recorder final : public ExchangeSink {
 public:
  static constexpr std::size_t kMaxExchanges = 100;
  static constexpr std::size_t kMemoryLimit = 16u << 20;
  static constexpr std::size_t kBodyLimit = inspector::kBodyLimit;

  /// Stores `x` under the next sequence number (which it returns), dropping the oldest records
  /// until at most `kMaxExchanges` remain and their footprints add up to at most `kMemoryLimit`.
  /// A single record larger than the limit is still kept, alone, until the next one arrives. Never
  /// throws: when memory runs out the record is left out and 0 returned.
  std::uint64_t record(Exchange x);
  /// As `record`, for the request that `begin` gave `ticket`: it leaves the requests in progress,
  /// and its arrival is the one `begin` noted (the time since then, up to `x.arrived`, is its wait).
  std::uint64_t record(Exchange x, std::uint64_t ticket) override;

  /// Lists `req` as in progress from now until `record` or `end` gets the ticket returned (0, and
  /// nothing listed, while not recording).
  std::uint64_t begin(const protocol::HTTPRequest& req) override;
  /// Adds `bytes` to the body so far of the request of `ticket` (kept up to `kBodyLimit`), which has
  /// now come to `size` bytes in all; nothing once it is no longer in progress.
  void progress(std::uint64_t ticket, std::string_view bytes, std::uint64_t size) override;
  /// Takes the request of `ticket` off the list of those in progress, recording nothing.
  void end(std::uint64_t ticket) override;
  /// The requests in progress, oldest first, without their headers and bodies.
  [[nodiscard]] std::vector<InFlight> inFlight() const;
  /// The request in progress of `ticket`, whole; nullopt once it is no longer in progress.
  [[nodiscard]] std::optional<InFlight> inFlight(std::uint64_t ticket) const;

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

  /// Keeps bodies past their first bytes in a ring of `capacity` bytes on disk (0: none). Set
  /// before anything is recorded (none is kept until then).
  void keepOnDisk(std::uint64_t capacity);
  /// The ring that bodies being recorded now go to; null while not recording or without one.
  [[nodiscard]] std::shared_ptr<BodyRing> ring() const {
    return recording_ == Recording::On ? ring_ : nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::list<std::shared_ptr<const Exchange>> records_;  // newest at the front
  std::size_t bytes_ = 0;
  std::uint64_t next_ = 1;
  std::vector<InFlight> inFlight_;
  std::uint64_t nextTicket_ = 1;
  std::atomic<Recording> recording_ = Recording::On;
  std::shared_ptr<BodyRing> ring_;
};

}  // namespace ravesk::inspector
