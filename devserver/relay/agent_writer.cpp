#include "devserver/relay/agent_writer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <algorithm>

#include "base/base64.hpp"

namespace ravesk::devserver {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Body bytes of a relayed request per frame (a multiple of 3, so that each frame's base64 ends
// whole and the frames together spell the body's base64 form).
constexpr std::size_t kFrameBody = 48 << 10;

// A control frame from the server (never masked) carrying `payload` of at most 125 bytes.
std::string controlFrame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  out.push_back(static_cast<char>(payload.size()));
  out += payload;
  return out;
}

}  // namespace

AgentWriter::AgentWriter(Stream& ws, CloseSent onCloseSent, Broken onBroken)
    : ws_(ws), onCloseSent_(std::move(onCloseSent)), onBroken_(std::move(onBroken)) {}

void AgentWriter::message(std::string text) {
  if (closeWith_) return;
  Outgoing out;
  out.text = std::move(text);
  push(std::move(out));
}

void AgentWriter::request(std::string head, std::string tail, std::shared_ptr<Pending> pending) {
  if (closeWith_) return;
  Outgoing out;
  out.text = std::move(head);
  out.tail = std::move(tail);
  out.request = std::move(pending);
  push(std::move(out));
}

void AgentWriter::pong(std::string_view payload) {
  if (closeWith_) return;
  if (out_.size() > 1 && out_.back().control) {
    out_.back().text = controlFrame(0xA, payload);
    return;
  }
  Outgoing out;
  out.text = controlFrame(0xA, payload);
  out.control = true;
  push(std::move(out));
}

void AgentWriter::close(websocket::close_reason reason) {
  if (closeWith_) return;
  closeWith_.emplace(std::move(reason));
  // Messages not yet started are dropped; the one being written finishes first and its handler
  // then sends the close frame.
  if (!out_.empty()) {
    out_.resize(1);
    return;
  }
  write();
}

void AgentWriter::push(Outgoing out) {
  out_.push_back(std::move(out));
  // With another message queued, a write is in flight and its handler goes on with this one.
  if (out_.size() == 1) write();
}

// Writes the front message, or with none left after a close was asked for, the close frame. Called
// only when no write is in flight.
void AgentWriter::write() {
  const auto owner = owner_.lock();
  if (!owner) return;
  if (!out_.empty()) {
    if (out_.front().request) return writePiece();
    if (out_.front().control) {
      net::async_write(beast::get_lowest_layer(ws_).socket(), net::buffer(out_.front().text),
                       [this, owner](beast::error_code ec, std::size_t) { onWritten(ec); });
      return;
    }
    ws_.async_write(net::buffer(out_.front().text),
                    [this, owner](beast::error_code ec, std::size_t) { onWritten(ec); });
    return;
  }
  if (closeWith_ && !closeSent_) {
    closeSent_ = true;
    std::string payload;
    if (closeWith_->code != websocket::close_code::none) {
      const auto code = static_cast<unsigned>(closeWith_->code);
      payload.push_back(static_cast<char>(code >> 8));
      payload.push_back(static_cast<char>(code & 0xff));
      payload.append(std::string_view(closeWith_->reason.data(), closeWith_->reason.size()).substr(0, 123));
    }
    closeFrame_ = controlFrame(0x8, payload);
    net::async_write(beast::get_lowest_layer(ws_).socket(), net::buffer(closeFrame_),
                     [this, owner](beast::error_code ec, std::size_t) {
                       closeFrame_.clear();
                       onCloseSent_(static_cast<bool>(ec));
                     });
  }
}

// Writes the next frame of a request with a body: the text before the body with the body's first
// bytes, then the body's base64 form piece by piece, the last piece with the text after it.
void AgentWriter::writePiece() {
  const auto owner = owner_.lock();
  auto& out = out_.front();
  auto& body = *out.request->body;
  piece_.clear();
  if (!out.started) {
    out.started = true;
    piece_ = std::move(out.text);
  }
  // The body's next bytes, taken from memory or its file; every piece but the last holds a
  // multiple of three bytes, whatever the spool's blocks are.
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(kFrameBody, out.request->bodyBytes - out.offset));
  chunk_.clear();
  while (chunk_.size() < n) {
    const auto block = body.front(n - chunk_.size());
    if (!block || block->empty()) {
      return onBroken_("the body of a request could not be read back: " +
                       (block ? std::string("it ended early") : block.error().message()));
    }
    chunk_ += *block;
    body.pop();
  }
  base64::append(piece_, chunk_);
  out.offset += n;
  auto pending = out.request;
  const bool last = out.offset == pending->bodyBytes;
  if (last) {
    piece_ += out.tail;
    pending->body.reset();  // the body has been read back: give its room back
    pending->request = {};
    out.request.reset();
  }
  ws_.async_write_some(
      last, net::buffer(piece_),
      [this, owner, last, n, pending = std::move(pending)](beast::error_code ec, std::size_t) {
        if (!ec) {
          // An agent takes a body as fast as it passes it on: each piece taken (into
          // the connection's buffers, which hold a few MiB) restarts the visitor's wait.
          pending->progress = std::chrono::steady_clock::now();
          pending->bodyWritten += n;
          if (!last) return writePiece();
        }
        onWritten(ec);
      });
}

void AgentWriter::onWritten(beast::error_code ec) {
  out_.pop_front();
  if (ec) {
    out_.clear();
    return;  // the read fails as well and cleans up
  }
  write();
}

}  // namespace ravesk::devserver
