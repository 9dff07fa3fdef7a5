/*
 * Holds two collections under one mutex: requests in progress, known by ticket, and finished
 * exchanges, known by sequence number. `begin` lists a request, `progress` extends its body, and
 * `record` or `end` takes it off again. Both counters start at 1, which leaves 0 to mean "not
 * listed" or "not stored", and calls with ticket 0 skip the list of requests in progress. The
 * recording state is atomic and is read without the mutex.
 */
#include "inspector/recorder.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "inspector/body_decoding.hpp"
#include "inspector/body_ring.hpp"

namespace ravesk::inspector {

// An unset variable and an empty one both mean on, and letter case does not matter.
Result<Recording> recordingFromEnvironment() {
  const char* v = std::getenv(kRecordingVariable);
  const std::string_view value = v == nullptr ? std::string_view() : std::string_view(v);
  if (value.empty() || ascii::iequals(value, "on")) return Recording::On;
  if (ascii::iequals(value, "off")) return Recording::Off;
  return fail(std::string(kRecordingVariable) + " " + text::quote(value) + ": want on or off");
}

std::uint64_t Recorder::begin(const protocol::HTTPRequest& req) {
  if (recording_ != Recording::On) return 0;
  InFlight f;
  try {
    f.arrived = std::chrono::system_clock::now();
    f.host = req.Host;
    f.method = req.Method;
    f.path = req.Path;
    f.query = req.Query;
    f.requestHeaders = req.Headers;
    f.requestBody = keepBody(std::string_view(req.Body));
    // The headers and body are copied before the lock is taken, so a large request does not hold
    // up other threads. Ticket and list entry are made under one lock, which keeps the list in
    // ticket order.
    std::lock_guard lock(mu_);
    f.ticket = nextTicket_++;
    inFlight_.push_back(std::move(f));
    return inFlight_.back().ticket;
  } catch (const std::bad_alloc&) {
    return 0;  // shown only once it is done
  }
}

void Recorder::end(std::uint64_t ticket) {
  if (ticket == 0) return;
  std::lock_guard lock(mu_);
  std::erase_if(inFlight_, [&](const InFlight& f) { return f.ticket == ticket; });
}

void Recorder::progress(std::uint64_t ticket, std::string_view bytes, std::uint64_t size) {
  if (ticket == 0) return;
  std::lock_guard lock(mu_);
  const auto it =
      std::find_if(inFlight_.begin(), inFlight_.end(), [&](const InFlight& f) { return f.ticket == ticket; });
  if (it == inFlight_.end()) return;
  auto& body = it->requestBody;
  try {
    // The size test comes first because the subtraction is unsigned and would wrap for a body
    // already past the limit. With 10 bytes of room and a piece of 25, the first 10 are kept.
    if (body.bytes.size() < kBodyLimit) body.bytes.append(bytes.substr(0, kBodyLimit - body.bytes.size()));
  } catch (const std::bad_alloc&) {
    // Shown as cut where it stopped.
  }
  // This is the caller's running total, not a sum made here, so it stays right even when bytes
  // were left out above.
  body.size = size;
}

std::vector<InFlight> Recorder::inFlight() const {
  std::vector<InFlight> out;
  std::lock_guard lock(mu_);
  out.reserve(inFlight_.size());
  for (const auto& f : inFlight_) {
    InFlight shown;
    shown.ticket = f.ticket;
    shown.arrived = f.arrived;
    shown.host = f.host;
    shown.method = f.method;
    shown.path = f.path;
    shown.query = f.query;
    // Only the size of the body is carried over; copying headers and bytes for every request would
    // lengthen the time under the lock.
    shown.requestBody.size = f.requestBody.size;
    out.push_back(std::move(shown));
  }
  return out;
}

std::optional<InFlight> Recorder::inFlight(std::uint64_t ticket) const {
  std::lock_guard lock(mu_);
  for (const auto& f : inFlight_) {
    // Returns a copy, since `progress` may go on changing the listed entry once the lock is
    // released.
    if (f.ticket == ticket) return f;
  }
  return std::nullopt;
}

void Recorder::clear() {
  // Declared before the lock so that it is destroyed after it: the records are freed with the
  // mutex already released.
  std::list<std::shared_ptr<const Exchange>> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(records_);
  bytes_ = 0;
}

void Recorder::setPaused(bool paused) {
  // The exchange succeeds only from the opposite state, so `Off` stays `Off` and pausing twice
  // changes nothing.
  auto expected = paused ? Recording::On : Recording::Paused;
  recording_.compare_exchange_strong(expected, paused ? Recording::Paused : Recording::On);
}

std::uint64_t Recorder::record(Exchange x, std::uint64_t ticket) {
  if (ticket != 0) {
    {
      // The inner block ends the lock before the other `record` is called, which locks the same
      // non-recursive mutex and would otherwise deadlock.
      std::lock_guard lock(mu_);
      const auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                                   [&](const InFlight& f) { return f.ticket == ticket; });
      if (it != inFlight_.end()) {
        // The wait has to be taken before `x.arrived` is overwritten: noted at 10.000 s and
        // arriving here at 10.250 s, it is 250000 microseconds, and the arrival becomes 10.000 s.
        if (x.arrived > it->arrived)
          x.waited = std::chrono::duration_cast<std::chrono::microseconds>(x.arrived - it->arrived);
        x.arrived = it->arrived;
        x.ticket = ticket;
        x.queued = queuedBefore(x.requestHeaders, x.arrived);
        inFlight_.erase(it);
      }
    }
  }
  return record(std::move(x));
}

std::uint64_t Recorder::record(Exchange x) {
  if (recording_ != Recording::On) return 0;
  // Decoded once, here, so that a filter typed in the page searches it without decoding again.
  decodeForSearch(x);
  // Measured after the decoding, which can add to the record. Eviction subtracts a freshly
  // computed footprint, so a stored record's footprint must not change or `bytes_` drifts.
  const std::size_t size = x.footprint();
  // The record and its list node are made outside the lock; under it the node is only linked in
  // and the oldest ones unlinked, to be freed after the lock is let go. Neither step allocates.
  std::list<std::shared_ptr<const Exchange>> fresh;
  std::shared_ptr<Exchange> rec;
  try {
    rec = std::make_shared<Exchange>(std::move(x));
    fresh.push_back(rec);
  } catch (const std::bad_alloc&) {
    return 0;  // recording is best effort: the relay goes on
  }
  std::list<std::shared_ptr<const Exchange>> dropped;
  std::lock_guard lock(mu_);
  // Numbering and linking share one lock, so list order always matches number order. `rec` is
  // non-const just for this step, before any reader can reach the record.
  rec->seq = next_++;
  records_.splice(records_.begin(), fresh);
  bytes_ += size;
  // Three records of 6 MiB make 18, over the limit of 16, so the oldest goes and 12 remain. One of
  // 20 MiB pushes out all others but stays itself, until the next arrival makes it the oldest.
  while (records_.size() > kMaxExchanges || (bytes_ > kMemoryLimit && records_.size() > 1)) {
    bytes_ -= records_.back()->footprint();
    dropped.splice(dropped.end(), records_, std::prev(records_.end()));
  }
  return rec->seq;
}

std::vector<std::shared_ptr<const Exchange>> Recorder::list(std::uint64_t after) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const Exchange>> out;
  for (const auto& r : records_) {
    // Numbers fall from front to back, so the first one not above `after` ends the search.
    if (r->seq <= after) break;
    out.push_back(r);
  }
  return out;
}

std::shared_ptr<const Exchange> Recorder::find(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r->seq == seq) return r;
  }
  return nullptr;
}

void Recorder::keepOnDisk(std::uint64_t capacity) {
  // `ring_` is not guarded by the mutex and `ring()` reads it without locking, so this must not
  // run while other threads use the recorder.
  ring_ = capacity == 0 ? nullptr : std::make_shared<BodyRing>(capacity);
}

std::size_t Recorder::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace ravesk::inspector
