#include "devserver/relay/answer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/status.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <charconv>
#include <new>

namespace ravesk::devserver {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// What a visitor has not taken yet of its answer stays in memory up to this, then goes to a file.
constexpr std::size_t kSpoolMemory = 8 << 20;
// Bytes of an answer that are written to the visitor at once; less waits for `flush`.
constexpr std::size_t kFlushAt = 64 << 10;
// The most written to a visitor at a time.
constexpr std::size_t kWriteBlock = 256 << 10;
// A visitor that takes nothing of its answer for this long is gone.
constexpr auto kWriteIdle = std::chrono::seconds(60);
// What an agent that waited may send each time it is let go, past the answer limit if need be:
// reading that much from its connection opens the TCP window again, which the agent's system
// would take for a dead connection were it closed for the agent's user timeout (60 s), however
// often a little were read. It is let go when its visitor has taken half of the limit, and after
// the longest pause whatever the visitor took (a visitor that takes nothing is cut by `armIdle`).
constexpr std::uint64_t kBreath = 2 << 20;
// A visitor that falls this much further behind than the answer limit is cut: it took less of its
// answer than its agent was let send (2 MiB each 30 s: a visitor slower than about 70 KiB/s falls
// behind on a large answer).
constexpr std::uint64_t kBeyondLimit = 8 * kBreath;

std::string hex(std::uint64_t n) {
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, end);
}

}  // namespace

Answer::Answer(RelayContext& context, beast::tcp_stream& stream, std::shared_ptr<void> owner,
               std::shared_ptr<Budget::Share> share, std::string what, Record record, Done done)
    : context_(context),
      stream_(stream),
      owner_(std::move(owner)),
      what_(std::move(what)),
      record_(std::move(record)),
      done_(std::move(done)),
      stall_(stream.get_executor()),
      pause_(stream.get_executor()),
      idle_(stream.get_executor()),
      share_(std::move(share)) {}

Answer::~Answer() {
  if (!over_) context_.budget().leave(this);
}

void Answer::start(const VisitorResponse& res, unsigned version, bool keepAlive) {
  keepAlive_ = keepAlive;
  status_ = res.status;
  if (!res.hasBody) {
    framing_ = Framing::None;
  } else if (res.contentLength) {
    framing_ = Framing::Length;
    length_ = *res.contentLength;
  } else if (version >= 11) {
    framing_ = Framing::Chunked;
  } else {
    framing_ = Framing::Close;  // an HTTP/1.0 visitor knows the body ended when the connection does
    keepAlive_ = false;
  }
  auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  if (reason == "<unknown-status>") reason = "Unknown";
  std::string text = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  text += std::to_string(res.status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : res.headers) text += name + ": " + value + "\r\n";
  if (res.contentLength) text += "Content-Length: " + std::to_string(*res.contentLength) + "\r\n";
  if (framing_ == Framing::Chunked) text += "Transfer-Encoding: chunked\r\n";
  if (version >= 11 && !keepAlive_) text += "Connection: close\r\n";
  if (version < 11 && keepAlive_) text += "Connection: keep-alive\r\n";
  text += "\r\n";
  spool_.emplace(kSpoolMemory, share_ ? static_cast<SpoolBudget*>(share_.get()) : &context_.budget());
  context_.budget().join(this);
  add(text);
  if (over_) return;
  urgent_ = true;  // the head goes out at once
  lastPart_ = std::chrono::steady_clock::now();
  armIdle();
  if (framing_ != Framing::None) armStall(lastPart_ + context_.options().stallTimeout());
  pump();
}

void Answer::part(std::string_view bytes) {
  if (!streaming() || bytes.empty() || framing_ == Framing::None) return;
  lastPart_ = std::chrono::steady_clock::now();
  bool overrun = false;
  if (framing_ == Framing::Length && bytes.size() > length_ - received_) {
    // The body runs past its length: what fits goes out, then the connection ends.
    bytes = bytes.substr(0, length_ - received_);
    overrun = true;
  }
  // An answer may be as long as its visitor keeps taking it: past the answer limit its agent waits
  // (`holdsAgent`). What comes while it waits anyway is bounded, so that a visitor who falls ever
  // further behind cannot make the service hold a whole large answer.
  if (const auto max = context_.options().maxAnswer + kBeyondLimit; spool_->size() + bytes.size() > max) {
    return cutNow("its visitor fell more than " + std::to_string(max) + " bytes behind");
  }
  allowance_ -= std::min<std::uint64_t>(allowance_, bytes.size());
  received_ += bytes.size();
  if (framing_ == Framing::Chunked) {
    add(hex(bytes.size()) + "\r\n");
    add(bytes);
    add("\r\n");
  } else {
    add(bytes);
  }
  if (over_) return;
  if (overrun) cut_ = true;
  // Small parts wait for more (or for `flush`), so that the visitor gets large writes.
  if (cut_ || spool_->size() >= kFlushAt) pump();
}

void Answer::flush() {
  if (over_) return;
  urgent_ = true;
  pump();
}

void Answer::end() {
  if (!streaming()) return;
  ended_ = true;
  if (framing_ == Framing::Length && received_ < length_) {
    cut_ = true;  // the body ended short of its length
  } else if (framing_ == Framing::Chunked) {
    add("0\r\n\r\n");
  }
  if (!cut_) record();  // all of it is on its way
  pump();
}

// The agent's answer is read as fast as it comes, into the spool; the agent waits only for an
// answer that holds more than its bound unread, or one that holds bytes in files that are nearly
// full (rather than the visitor furthest behind being cut at once).
bool Answer::holdsAgent() const {
  if (!streaming() || allowance_ > 0) return false;
  return spool_->size() > context_.options().maxAnswer || (spool_->onDisk() > 0 && filesNearlyFull());
}

// Whether the temporary files are near their total, or near the share of this answer's client.
bool Answer::filesNearlyFull() const { return context_.budget().diskFull() || (share_ && share_->full()); }

void Answer::holdAgent(std::function<void()> resume) {
  resume_ = std::move(resume);
  pause_.expires_after(context_.options().answerPause);
  pause_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->releaseAgent();
  });
}

// The bytes of the answer that the visitor's system has acknowledged: those written to the socket
// less those still in its send queue. Writes complete only as the (large) send buffer empties, so
// they alone would show a visitor that reads slowly as one that takes nothing.
std::uint64_t Answer::delivered() {
  int queued = 0;
  if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return taken_ - std::min<std::uint64_t>(taken_, static_cast<std::uint64_t>(queued));
}

// Cuts the answer when its visitor has acknowledged nothing of it for the write idle time while a
// write waits. A write alone cannot tell: it completes only once the send buffer (megabytes) has
// emptied by a good part, which a visitor on a slow link takes longer than that to do.
void Answer::armIdle() {
  idle_.expires_after(kWriteIdle);
  idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->over_) return;
    const auto now = self->delivered();
    if (self->writing_ && now <= self->deliveredAtIdle_) {
      return self->cutNow("its visitor took nothing of it for " +
                          formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(kWriteIdle)));
    }
    self->deliveredAtIdle_ = std::max(self->deliveredAtIdle_, now);
    self->armIdle();
  });
}

// Lets the waiting agent send again; the time it waited does not count as a stall.
void Answer::releaseAgent() {
  if (!resume_) return;
  pause_.cancel();
  lastPart_ = std::chrono::steady_clock::now();
  // Once its bytes go to a file, the agent is let send no more than half the room left in the
  // files (of the total and of its client's share): a breath larger than the room would cut this
  // answer, or another, though every visitor reads.
  allowance_ = kBreath;
  if (spool_ && spool_->onDisk() > 0) {
    const auto room = share_ ? share_->diskRoom() : context_.budget().diskRoom();
    allowance_ = std::min(kBreath, room / 2);
  }
  auto resume = std::move(resume_);
  resume_ = nullptr;
  resume();
}

void Answer::broken() {
  if (over_ || cut_) return;
  cut_ = true;
  pump();
}

// Cuts the answer when its agent has sent nothing of it for the stall time: the visitor's
// connection is closed, and whatever the agent sends of it later is dropped. The timer is set once
// per stall time rather than for every part.
void Answer::armStall(std::chrono::steady_clock::time_point at) {
  stall_.expires_at(at);
  stall_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->streaming()) return;
    const auto limit = self->context_.options().stallTimeout();
    // An agent made to wait for the visitor sends nothing because it was told not to.
    if (self->resume_) return self->armStall(std::chrono::steady_clock::now() + limit);
    const auto deadline = self->lastPart_ + limit;
    if (deadline > std::chrono::steady_clock::now()) return self->armStall(deadline);
    self->context_.event("answer to " + self->what_ + " cut: its agent sent nothing of it for " +
                         formatDuration(limit));
    self->cutNow("");
  });
}

// Takes `bytes` into the spool; a spool that cannot take them ends the answer for this visitor only.
void Answer::add(std::string_view bytes) {
  if (cut_ || over_) return;
  Result<void> st;
  try {
    st = spool_->append(bytes);
    if (!st && spool_->full() && !context_.budget().diskFull()) {
      // The files have room, but not this client's share of it: this answer ends, nobody else's.
      context_.event("answer to " + what_ + " cut: its client holds all the service keeps for one client");
      return cutNow("");
    }
    if (!st && spool_->full()) {
      // The temporary files are full: the visitor furthest behind goes first, this one if that is it.
      auto* slowest = context_.budget().slowest();
      if (slowest == this) return evict();
      if (slowest != nullptr) {
        slowest->evict();
        st = spool_->append(bytes);
      }
    }
  } catch (const std::bad_alloc&) {
    st = fail("out of memory");
  }
  if (!st) {
    context_.event("answer to " + what_ + " cut: " + st.error().message());
    cut_ = true;
  }
}

// Writes what the spool holds, a block at most at a time; at the end of the answer, hands the
// connection back.
void Answer::pump() {
  if (over_ || writing_) return;
  if (!spool_->empty()) {
    // A few bytes wait for more unless they were flushed or are the last: while the agent's message
    // keeps coming, the visitor gets large writes, not one per piece that was decoded meanwhile.
    if (!urgent_ && !ended_ && !cut_ && spool_->size() < kFlushAt) return;
    const auto held = spool_->size();
    auto block = spool_->front(kWriteBlock);
    if (!block) return cutNow(block.error().message());
    if (block->size() == held) urgent_ = false;  // what was flushed is all on its way
    writing_ = true;
    stream_.expires_never();  // `armIdle` judges the visitor by what it acknowledged
    stream_.async_write_some(
        net::buffer(*block),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onWritten(ec, n); });
    return;
  }
  if (cut_) return cutNow("");
  if (ended_) finish(keepAlive_ && framing_ != Framing::Close ? Next::ReadRequest : Next::Close);
}

void Answer::onWritten(beast::error_code ec, std::size_t n) {
  writing_ = false;
  if (over_) {
    owner_.reset();
    return;
  }
  if (ec) {
    // The visitor left (or took nothing for too long): the rest of the answer is dropped as it comes.
    return finish(Next::Closed);
  }
  spool_->pop(n);
  taken_ += n;
  if (resume_ && spool_->size() <= context_.options().maxAnswer / 2 &&
      (spool_->onDisk() == 0 || !filesNearlyFull()))
    releaseAgent();
  pump();
}

void Answer::evict() {
  context_.event("answer to " + what_ +
                 " cut: the temporary files are full and its visitor is furthest behind");
  cutNow("");
}

// Ends an answer that could not be passed on whole: the visitor sees its connection end early.
void Answer::cutNow(const std::string& why) {
  if (!why.empty()) context_.event("answer to " + what_ + " cut: " + why);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  finish(Next::Closed);
}

void Answer::record() {
  if (auto record = std::move(record_)) record(status_, received_);
}

// The answer is over: whole, cut, or left by its visitor. Runs once.
void Answer::finish(Next next) {
  if (over_) return;
  over_ = true;
  stall_.cancel();
  idle_.cancel();
  releaseAgent();
  const auto self = shared_from_this();  // `done_` may drop the owner's reference
  context_.budget().leave(this);
  spool_.reset();
  record();
  auto done = std::move(done_);
  done(next);
  // A write still in flight uses the owner's stream: the owner is let go when it completes.
  if (!writing_) owner_.reset();
}

}  // namespace ravesk::devserver
