#include "embeddedagent/recorder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace ravesk::embeddedagent {

namespace {

std::size_t headerBytes(const protocol::HeaderMap& headers) {
  std::size_t n = 0;
  for (const auto& [name, values] : headers) {
    n += name.size() + 32;  // and the map node
    for (const auto& v : values) n += v.size() + sizeof(std::string);
  }
  return n;
}

}  // namespace

std::size_t Exchange::footprint() const {
  return sizeof(Exchange) + host.size() + method.size() + path.size() + query.size() +
         headerBytes(requestHeaders) + requestBody.bytes.size() + headerBytes(responseHeaders) +
         responseBody.bytes.size() + outcome.cause.size();
}

KeptBody keepBody(std::string&& body) {
  if (body.size() > Recorder::kBodyLimit) return keepBody(std::string_view(body));
  KeptBody kept;
  kept.size = body.size();
  kept.bytes = std::move(body);
  return kept;
}

KeptBody keepBody(std::string_view body) {
  KeptBody kept;
  kept.size = body.size();
  try {
    kept.bytes.assign(body.substr(0, Recorder::kBodyLimit));
  } catch (const std::bad_alloc&) {
    // Kept as cut to nothing: the relay goes on without the copy.
  }
  return kept;
}

const std::string* firstHeader(const protocol::HeaderMap& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    if (ascii::iequals(key, name) && !values.empty()) return &values.front();
  }
  return nullptr;
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm gmt{};
  gmtime_r(&secs, &gmt);
  char buf[40];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &gmt);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(buf, n) + frac;
}

Exchange requestRecord(protocol::HTTPRequest&& req, std::chrono::system_clock::time_point arrived) {
  Exchange x;
  x.arrived = arrived;
  x.host = std::move(req.Host);
  x.method = std::move(req.Method);
  x.path = std::move(req.Path);
  x.query = std::move(req.Query);
  x.requestHeaders = std::move(req.Headers);
  x.requestBody = keepBody(std::move(req.Body));
  return x;
}

void completeRecord(Exchange& x, protocol::HTTPResponse&& resp, ExchangeOutcome outcome,
                    std::chrono::microseconds duration) {
  x.status = static_cast<int>(resp.Status);
  x.responseHeaders = std::move(resp.Headers);
  x.responseBody = keepBody(std::move(resp.Body));
  x.outcome = std::move(outcome);
  x.duration = duration;
}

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

std::vector<InFlight> Recorder::inFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

void Recorder::clear() {
  std::list<std::shared_ptr<const Exchange>> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(records_);
  bytes_ = 0;
}

void Recorder::setPaused(bool paused) {
  auto expected = paused ? Recording::On : Recording::Paused;
  recording_.compare_exchange_strong(expected, paused ? Recording::Paused : Recording::On);
}

std::uint64_t Recorder::record(Exchange x, std::uint64_t ticket) {
  if (ticket != 0) {
    {
      std::lock_guard lock(mu_);
      const auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                                   [&](const InFlight& f) { return f.ticket == ticket; });
      if (it != inFlight_.end()) {
        if (x.arrived > it->arrived)
          x.waited = std::chrono::duration_cast<std::chrono::microseconds>(x.arrived - it->arrived);
        x.arrived = it->arrived;
        inFlight_.erase(it);
      }
    }
  }
  return record(std::move(x));
}

std::uint64_t Recorder::record(Exchange x) {
  if (recording_ != Recording::On) return 0;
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
  rec->seq = next_++;
  records_.splice(records_.begin(), fresh);
  bytes_ += size;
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

std::size_t Recorder::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace ravesk::embeddedagent
