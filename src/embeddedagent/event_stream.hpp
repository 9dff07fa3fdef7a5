#pragma once

// Event streams asked for by `EventSource`: how such a request is recognised and sent, which answer
// is one, and where a piece of it ends, so that it can be relayed in pieces of whole events.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "http/headers.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

/// Where the complete events of an event stream end, read as the body grows. A blank line ends an
/// event; lines end with "\r\n", "\n" or "\r" (a "\r" at the very end already ends its line: a
/// "\n" after it adds nothing).
struct EventScan {
  std::size_t scanned = 0;
  std::size_t boundary = 0;  // just after the last blank line
  std::size_t events = 0;    // blocks of lines that a blank line ended
  bool lineEmpty = true;
  bool afterCR = false;
  bool sawLine = false;

  void advance(std::string_view body) {
    for (; scanned < body.size(); ++scanned) {
      const char c = body[scanned];
      if (afterCR) {
        afterCR = false;
        if (c == '\n') {
          if (boundary == scanned) boundary = scanned + 1;
          continue;
        }
      }
      if (c == '\r' || c == '\n') {
        if (lineEmpty) {
          if (sawLine) ++events;
          sawLine = false;
          boundary = scanned + 1;
        } else {
          sawLine = true;
        }
        lineEmpty = true;
        afterCR = c == '\r';
      } else {
        lineEmpty = false;
      }
    }
  }
};

/// Whether `req` is a GET that accepts `text/event-stream`.
[[nodiscard]] bool asksForEventStream(const protocol::HTTPRequest& req);

/// The visitor's headers with `Accept-Encoding: identity` in place of theirs: an event stream is cut
/// at its blank lines, which only plain text shows.
[[nodiscard]] http::HeaderMap withIdentityEncoding(const http::HeaderMap& headers);

/// Whether an answer is a 200 `text/event-stream` whose body is plain text (no content coding but
/// identity).
[[nodiscard]] bool isEventStream(int status, const http::HeaderMap& headers);

/// One piece of an event stream as it arrives: it ends once the stream paused after at least one
/// complete event, or about 1 s after the answer's head.
class EventPiece {
 public:
  /// Whether the answer so far (`body` whole, as it grew) ends the piece now; never for an answer
  /// that is no event stream.
  [[nodiscard]] bool ends(int status, const http::HeaderMap& headers, std::string_view body);
  /// The length of the complete events seen.
  [[nodiscard]] std::size_t boundary() const { return scan_.boundary; }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kPieceTime = std::chrono::seconds(1);     // a piece ends by then
  static constexpr auto kPause = std::chrono::milliseconds(100);  // a stream this quiet has paused

  EventScan scan_;
  std::optional<Clock::time_point> headAt_;
  Clock::time_point grewAt_;
};

}  // namespace ravesk::embeddedagent
