// A request's body, read after its head: a control-plane body into memory, a visitor's into a spool,
// timed by its pace. The connection around it is http_session.cpp's.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <new>

#include "base/text.hpp"
#include "devserver/sessions/http_session.hpp"

namespace ravesk::devserver {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A request body's pace is judged over this much time.
constexpr auto kBodyRateWindow = std::chrono::seconds(60);
constexpr std::size_t kBodyReadBlock = 64 * 1024;

}  // namespace

// Reads the body a block at a time: a control-plane body into memory, a visitor's into a spool
// (memory, then a temporary file), so that a large body is never held whole in memory.
void HttpSession::readBody() {
  if (parser_->is_done()) return bodyDone();
  if (!readingBody_) {
    // The body keeps a pace of its own (`watchBody`) instead of the stream's time limit.
    readingBody_ = true;
    stream_.expires_never();
    bodyHeard_ = windowStart_ = Clock::now();
    windowBytes_ = 0;
    watchBody(bodyHeard_ + hub_.options().bodyIdleTimeout);
  }
  if (!block_) {
    block_ = std::make_unique<char[]>(kBodyReadBlock);
    // Each read takes at most what fits in the buffer's room: a large body comes in 64 KiB reads
    // rather than in reads of the few bytes left after the head. The room is given back afterwards.
    const auto length = parser_->content_length();
    if (parser_->chunked() || (length && *length > kBodyReadBlock)) buffer_.reserve(kBodyReadBlock);
  }
  auto& body = parser_->get().body();
  body.data = block_.get();
  body.size = kBodyReadBlock;
  body.more = true;
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
}

void HttpSession::onBody(beast::error_code ec) {
  if (!late_.empty()) return bodyLate();
  if (ec == http::error::need_buffer) ec = {};
  if (ec == http::error::body_limit) {
    return respondText(413, "request body larger than " + std::to_string(limit_) + " bytes", true);
  }
  if (ec) return;
  const std::string_view bytes(block_.get(), kBodyReadBlock - parser_->get().body().size);
  if (!bytes.empty()) {
    const auto now = Clock::now();
    bodyHeard_ = now;
    windowBytes_ += bytes.size();
    if (now - windowStart_ >= kBodyRateWindow) {
      const auto floor = hub_.options().bodyMinRate;
      if (floor > 0 && windowBytes_ < floor * kBodyRateWindow.count()) {
        late_ = "the request body came slower than " + std::to_string(floor) + " bytes a second for a minute";
        return bodyLate();
      }
      windowStart_ = now;
      windowBytes_ = 0;
    }
  }
  if (!body_) {
    controlBody_ += bytes;
  } else if (!bytes.empty()) {
    Result<void> st;
    try {
      st = body_->append(bytes);
    } catch (const std::bad_alloc&) {
      st = fail("out of memory");
    }
    if (!st) {
      if (body_->full()) hub_.metrics().bufferRefused();
      body_.reset();  // its room goes back at once
      return respondText(503, "no room for the request body (" + st.error().message() + "); try again later",
                         true);
    }
  }
  readBody();
}

// Times a request body: one that brings nothing for the body timeout ends its read, and the visitor
// gets 408 when that read completes.
void HttpSession::watchBody(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->readingBody_ || !self->late_.empty()) return;
    const auto idle = self->hub_.options().bodyIdleTimeout;
    const auto next = self->bodyHeard_ + idle;
    if (next > Clock::now()) return self->watchBody(next);
    self->late_ = "the request body brought nothing for " + formatDuration(idle);
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
}

// A body that kept no pace: its room is given back at once, and the connection ends after the 408.
void HttpSession::bodyLate() {
  readingBody_ = false;
  timer_.cancel();
  block_.reset();
  body_.reset();
  share_.reset();
  hub_.event("request body from " + client() + " for " + text::escapeForLog(exchange_.host) +
             " cut: " + late_);
  respondText(408, late_, true);
}

void HttpSession::bodyDone() {
  readingBody_ = false;
  timer_.cancel();
  stream_.expires_never();
  block_.reset();
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  dispatch();
}

}  // namespace ravesk::devserver
