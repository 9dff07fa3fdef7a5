/*
 * Recognises a request for an event stream and has it sent uncompressed, then checks the answer
 * and, as its body grows, decides when the piece gathered so far ends.
 */
#include "embeddedagent/event_stream.hpp"

#include "base/ascii.hpp"

namespace ravesk::embeddedagent {

bool asksForEventStream(const protocol::HTTPRequest& req) {
  if (req.Method != "GET") return false;
  for (const auto& [name, values] : req.Headers) {
    if (!ascii::iequals(name, "Accept")) continue;
    for (const auto& v : values) {
      if (ascii::lower(v).find("text/event-stream") != std::string::npos) return true;
    }
  }
  return false;
}

http::HeaderMap withIdentityEncoding(const http::HeaderMap& headers) {
  http::HeaderMap out;
  for (const auto& [name, values] : headers) {
    if (!ascii::iequals(name, "Accept-Encoding")) out.emplace(name, values);
  }
  out["Accept-Encoding"] = {"identity"};
  return out;
}

bool isEventStream(int status, const http::HeaderMap& headers) {
  if (status != 200) return false;
  if (const auto coding = headers.find("Content-Encoding"); coding != headers.end()) {
    for (const auto& v : coding->second) {
      // Empty values count as no coding; a single other one, such as "gzip", rules the answer out.
      if (!v.empty() && !ascii::iequals(v, "identity")) return false;
    }
  }
  const auto it = headers.find("Content-Type");
  if (it == headers.end() || it->second.empty()) return false;
  const std::string type = ascii::lower(it->second.front());
  constexpr std::string_view kType = "text/event-stream";
  // The type must end here, so "text/event-stream;charset=utf-8" passes and "text/event-streams"
  // does not.
  return type.starts_with(kType) &&
         (type.size() == kType.size() || type[kType.size()] == ';' || type[kType.size()] == ' ');
}

bool EventPiece::ends(int status, const http::HeaderMap& headers, std::string_view body) {
  if (!isEventStream(status, headers)) return false;
  const auto now = Clock::now();
  if (!headAt_) headAt_ = grewAt_ = now;
  // Must come before advance(), which moves scanned to the end of body and would hide the growth.
  if (body.size() > scan_.scanned) grewAt_ = now;
  scan_.advance(body);
  // The time limit applies even without a complete event; boundary() may then be 0, which leaves
  // the caller an empty body.
  return (scan_.events > 0 && now - grewAt_ >= kPause) || now - *headAt_ >= kPieceTime;
}

}  // namespace ravesk::embeddedagent
