#pragma once

// What the service writes to one agent: messages one at a time, a request's body in frames made
// from it as they go (never the whole message text beside the body), the control frames (pong,
// close) written as they are between messages, and at the end the close frame. Runs on the server's
// one thread; the session that owns it keeps it alive while a write is in flight.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/relay/pending.hpp"

namespace ravesk::devserver {

class AgentWriter {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  /// Called once the close frame went out (or could not): `failed` when writing it failed.
  using CloseSent = std::function<void(bool failed)>;
  /// Called when a request's body could not be read back: the message cannot be finished.
  using Broken = std::function<void(const std::string& why)>;

  AgentWriter(Stream& ws, CloseSent onCloseSent, Broken onBroken);
  /// The session whose life the writes in flight keep; set before the first write.
  void keep(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  /// Queues a message's text.
  void message(std::string text);
  /// Queues a request: `head`, then the base64 form of `pending`'s body, then `tail`.
  void request(std::string head, std::string tail, std::shared_ptr<Pending> pending);
  /// Queues a pong carrying `payload`; of pongs waiting their turn only the latest is kept, so an
  /// agent that sends pings without reading makes the queue no longer.
  void pong(std::string_view payload);
  /// Drops the messages not yet started; the close frame follows the one being written.
  void close(boost::beast::websocket::close_reason reason);
  /// Whether a close was asked for.
  [[nodiscard]] bool closing() const { return closeWith_.has_value(); }
  /// Whether the close frame is written and nothing else is in flight.
  [[nodiscard]] bool closeDone() const { return closeSent_ && closeFrame_.empty(); }

 private:
  // An outgoing message: `text`, or for a request with a body, `text` + the body's base64 + `tail`.
  struct Outgoing {
    std::string text, tail;
    std::shared_ptr<Pending> request;  // holds the body
    std::uint64_t offset = 0;          // body bytes written so far
    bool started = false;
    bool control = false;  // `text` is a whole control frame, written as it is
  };

  void push(Outgoing out);
  void write();
  void writePiece();
  void onWritten(boost::beast::error_code ec);

  Stream& ws_;
  CloseSent onCloseSent_;
  Broken onBroken_;
  std::weak_ptr<void> owner_;
  std::deque<Outgoing> out_;  // front is being written; the rest wait their turn
  std::string piece_;         // the frame being written of a request
  std::string chunk_;         // the body bytes of that frame
  std::optional<boost::beast::websocket::close_reason> closeWith_;
  bool closeSent_ = false;
  std::string closeFrame_;
};

}  // namespace ravesk::devserver
