#include "inspector/exchange.hpp"

#include <cstdio>
#include <ctime>
#include <new>

#include "base/ascii.hpp"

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

std::size_t Exchange::footprint() const {
  return sizeof(Exchange) + host.size() + method.size() + path.size() + query.size() +
         headerBytes(requestHeaders) + requestBody.bytes.size() + headerBytes(responseHeaders) +
         responseBody.bytes.size() + outcome.cause.size() + requestDecoded.size() + responseDecoded.size() +
         lineBytes(sentToApp);
}

KeptBody keepBody(std::string&& body) {
  if (body.size() > kBodyLimit) return keepBody(std::string_view(body));
  KeptBody kept;
  kept.size = body.size();
  kept.bytes = std::move(body);
  return kept;
}

KeptBody keepBody(std::string_view body) {
  KeptBody kept;
  kept.size = body.size();
  try {
    kept.bytes.assign(body.substr(0, kBodyLimit));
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
  return std::chrono::microseconds(queued > 0 ? static_cast<std::int64_t>(queued) : 0);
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
  x.firstByte = duration;  // until the caller knows when the head came
}

}  // namespace ravesk::inspector
