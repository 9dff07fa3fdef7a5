/*
 * Turns a request, and later its response, into a record whose bodies start in memory and go on in
 * a shared disk ring once they pass the limit. The keeper tracks which stretches of the ring
 * belong to a body, and reading it back joins them to the first bytes. Other records' bodies can
 * overwrite those stretches at any time, so wholeness is checked on reading and is not a lasting
 * property.
 */
#include "inspector/exchange.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "base/ascii.hpp"
#include "inspector/body_ring.hpp"

namespace ravesk::inspector {

namespace {

std::size_t headerBytes(const protocol::HeaderMap& headers) {
  std::size_t n = 0;
  for (const auto& [name, values] : headers) {
    n += name.size() + 32;  // and the map node
    for (const auto& v : values) n += v.size() + sizeof(std::string);
  }
  return n;
}

std::size_t lineBytes(const std::optional<HeaderLines>& lines) {
  std::size_t n = 0;
  if (lines) {
    for (const auto& [name, value] : *lines) n += name.size() + value.size() + sizeof(lines->front());
  }
  return n;
}

}  // namespace

// An estimate from the lengths of the contents, not their capacities. Body bytes in the ring are
// on disk and not counted; only the list of their pieces is, at 16 bytes each.
std::size_t Exchange::footprint() const {
  return sizeof(Exchange) + host.size() + method.size() + path.size() + query.size() +
         headerBytes(requestHeaders) + requestBody.bytes.size() + headerBytes(responseHeaders) +
         responseBody.bytes.size() + (requestBody.rest.pieces.size() + responseBody.rest.pieces.size()) * 16 +
         outcome.cause.size() + requestDecoded.size() + responseDecoded.size() + lineBytes(sentToApp);
}

// A body within the limit is moved in without a copy. A longer one is copied through the keeper,
// since moving it would hold all of it in memory.
KeptBody keepBody(std::string&& body, const std::shared_ptr<BodyRing>& ring) {
  if (body.size() > kBodyLimit) return keepBody(std::string_view(body), ring);
  KeptBody kept;
  kept.size = body.size();
  kept.bytes = std::move(body);
  return kept;
}

KeptBody keepBody(std::string_view body, const std::shared_ptr<BodyRing>& ring) {
  BodyKeeper keeper(ring);
  keeper.add(body);
  return keeper.take();
}

void BodyKeeper::add(std::string_view bytes) {
  auto& b = body_;
  // Must be taken before the size grows. Once a byte is missing from the prefix this stays false,
  // so later bytes are never joined on after a gap.
  const bool prefixWhole = b.bytes.size() == b.size;
  b.size += bytes.size();
  if (prefixWhole && b.bytes.size() < kBodyLimit) {
    // A chunk may straddle the limit: with 10 bytes of room, a chunk of 25 puts 10 in memory and
    // leaves 15 for the ring.
    const auto n = std::min(bytes.size(), kBodyLimit - b.bytes.size());
    try {
      b.bytes.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } catch (const std::bad_alloc&) {
      b.rest = {};  // a gap: nothing past it is of use
      return;
    }
  }
  auto& rest = b.rest;
  if (bytes.empty() || !rest.ring) return;
  // Only a rest that follows on from the first bytes without a gap is kept.
  const auto at =
      b.bytes.size() + rest.size + bytes.size() == b.size && rest.size + bytes.size() <= rest.ring->capacity()
          ? rest.ring->append(bytes)
          : std::nullopt;
  if (!at) {
    // Dropping the rest also drops its ring, so later chunks stop at the check above and add only
    // to the size.
    rest = {};
    return;
  }
  try {
    // Chunks that lie next to each other share a piece: after {100, 50}, 20 bytes at 150 make it
    // {100, 70}. If another body was appended in between and they land at 180, they become a new
    // piece {180, 20}.
    if (!rest.pieces.empty() && rest.pieces.back().first + rest.pieces.back().second == *at) {
      rest.pieces.back().second += bytes.size();
    } else {
      rest.pieces.emplace_back(*at, bytes.size());
    }
    rest.size += bytes.size();
  } catch (const std::bad_alloc&) {
    rest = {};
  }
}

bool keptWhole(const KeptBody& body) {
  if (!body.cut()) return true;
  const auto& rest = body.rest;
  // Positions only grow, so the first piece holds the oldest bytes; while it is intact, the later
  // ones are too.
  return rest.ring && body.bytes.size() + rest.size == body.size && !rest.pieces.empty() &&
         rest.ring->intact(rest.pieces.front().first);
}

Result<std::string> wholeBody(const KeptBody& body) {
  if (!body.cut()) return body.bytes;
  const auto notWhole = [&](std::string_view why) {
    return fail("only " + std::to_string(body.bytes.size()) + " of its " + std::to_string(body.size) +
                " body bytes were kept" + std::string(why));
  };
  if (!keptWhole(body)) {
    if (body.rest.ring && body.rest.size > 0)
      return notWhole(": the rest on disk was written over by newer bodies");
    return notWhole("");
  }
  std::string out;
  try {
    out.resize(body.size);
  } catch (const std::bad_alloc&) {
    return fail("the body of " + std::to_string(body.size) + " bytes does not fit in memory");
  }
  std::copy(body.bytes.begin(), body.bytes.end(), out.begin());
  std::size_t done = body.bytes.size();
  for (const auto& [at, n] : body.rest.pieces) {
    // The check above may be out of date by now, as writers go on meanwhile; a failed read drops
    // what was joined so far.
    if (!body.rest.ring->read(at, n, out.data() + done))
      return notWhole(": the rest on disk was written over by newer bodies");
    done += n;
  }
  return out;
}

const std::string* firstHeader(const protocol::HeaderMap& headers, std::string_view name) {
  // A name with no values is passed over. The result points into the map and lives only as long as
  // that entry.
  for (const auto& [key, values] : headers) {
    if (ascii::iequals(key, name) && !values.empty()) return &values.front();
  }
  return nullptr;
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  // For example, 1500 ms after the epoch gives "1970-01-01T00:00:01.500Z".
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

// The unit is told from the size of the number: "t=1700000000.25" is below 1e11, so seconds, and
// "1700000000250" is milliseconds for the same moment. A request that arrived at 1700000001 s was
// then queued for 750000 microseconds.
std::optional<std::chrono::microseconds> queuedBefore(const protocol::HeaderMap& headers,
                                                      std::chrono::system_clock::time_point arrived) {
  const auto* stamp = firstHeader(headers, kRequestStartHeader);
  if (stamp == nullptr) return std::nullopt;
  std::string_view v = *stamp;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (v.starts_with("t=")) v.remove_prefix(2);
  // Whole digits, and a fraction when it came in seconds.
  const auto dot = v.find('.');
  const auto whole = v.substr(0, dot);
  if (whole.empty() || whole.size() > 19 || whole.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  double n = 0;
  for (const char c : whole) n = n * 10 + (c - '0');
  if (dot != std::string_view::npos) {
    double scale = 0.1;
    for (const char c : v.substr(dot + 1)) {
      // Text after the fraction's digits is ignored, while in the whole part it rejects the stamp.
      if (c < '0' || c > '9') break;
      n += (c - '0') * scale;
      scale /= 10;
    }
  }
  // 1e11 seconds is in the year 5138; the same bound in milliseconds is 1973.
  const double micros = n < 1e11 ? n * 1e6 : n < 1e14 ? n * 1e3 : n < 1e17 ? n : n / 1e3;
  const auto since =
      std::chrono::duration_cast<std::chrono::microseconds>(arrived.time_since_epoch()).count();
  const auto queued = static_cast<double>(since) - micros;
  // A stamp later than the arrival, as from a clock that runs ahead, counts as no wait.
  return std::chrono::microseconds(queued > 0 ? static_cast<std::int64_t>(queued) : 0);
}

Exchange requestRecord(protocol::HTTPRequest&& req, std::chrono::system_clock::time_point arrived,
                       const std::shared_ptr<BodyRing>& ring) {
  Exchange x;
  x.arrived = arrived;
  x.host = std::move(req.Host);
  x.method = std::move(req.Method);
  x.path = std::move(req.Path);
  x.query = std::move(req.Query);
  x.requestHeaders = std::move(req.Headers);
  x.requestBody = keepBody(std::move(req.Body), ring);
  return x;
}

// Fills only the response side, so the request side from requestRecord stays as it was.
void completeRecord(Exchange& x, protocol::HTTPResponse&& resp, ExchangeOutcome outcome,
                    std::chrono::microseconds duration, const std::shared_ptr<BodyRing>& ring) {
  x.status = static_cast<int>(resp.Status);
  x.responseHeaders = std::move(resp.Headers);
  x.responseBody = keepBody(std::move(resp.Body), ring);
  x.outcome = std::move(outcome);
  x.duration = duration;
  x.firstByte = duration;  // until the caller knows when the head came
}

}  // namespace ravesk::inspector
