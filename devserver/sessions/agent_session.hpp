#pragma once

// One agent's WebSocket connection: the hello, then the messages the agent sends, read as they
// come (in large blocks of many frames, see FrameReader) and handled: answers go to the Answer of
// their request, announcements to the registry. The requests of its visitors wait in a
// RequestQueue, and everything written to the agent goes through an AgentWriter. Like every
// session, it runs on the server's one thread, which is its strand. Its Beast members are why this
// header includes Beast; only devserver's sources see it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/relay/agent_writer.hpp"
#include "devserver/relay/answer.hpp"
#include "devserver/relay/frame_reader.hpp"
#include "devserver/relay/request_queue.hpp"
#include "devserver/sessions/agent.hpp"
#include "devserver/sessions/hub.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::devserver {

class AgentSession final : public Agent,
                           public std::enable_shared_from_this<AgentSession>,
                           private protocol::BodySink {
 public:
  /// Takes over `socket`, on which the HTTP session read the WebSocket opening, and counts the
  /// connection as open in `hub` until the session is destroyed; `hub` must outlive it.
  AgentSession(Hub& hub, boost::asio::ip::tcp::socket&& socket);
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  /// Answers the WebSocket opening `upgrade` (read by the HTTP session) and starts reading;
  /// `client` is the address the opening came from (behind a trusted proxy, the one it names).
  void start(boost::beast::http::request<boost::beast::http::empty_body> upgrade, std::string client);
  [[nodiscard]] bool relay(std::shared_ptr<Pending> pending) override;
  void withdraw(const std::shared_ptr<Pending>& pending) override;
  [[nodiscard]] std::size_t waitingRequests() const override { return requests_.size(); }
  void send(const protocol::Envelope& env) override;
  void close(CloseCode code, const std::string& reason) override;
  [[nodiscard]] const std::string& machineId() const override { return machine_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Sends a close frame with `code` after the message being written, drops those not yet
  // started, and forgets the agent.
  void close(boost::beast::websocket::close_code code, const std::string& reason);
  void onAccept(boost::beast::error_code ec);
  void read();
  void onRead(boost::beast::error_code ec, std::size_t bytes);
  void resume();
  void onData(std::string_view part, bool first);
  void onMessageEnd();
  void onClose(int code, std::string_view reason);
  void closeSocket();
  void handle(protocol::Envelope env);
  void onHello(const protocol::AgentHello& hello);
  void armPing();
  void armIdle(Clock::time_point at);
  void bodyStart(const protocol::HTTPResponse& head) override;
  void bodyPart(std::string_view bytes) override;
  void bodyEnd() override;
  void answered(const protocol::Envelope& env);
  void sendQueued();
  void onCloseSent(bool failed);
  void detach(const std::string& why, bool serviceStopping = false);
  void undecodable(const Error& why);
  [[nodiscard]] std::string name() const;
  // `s` cut to `max` bytes, with everything but printable ASCII shown as "?", for log lines.
  [[nodiscard]] static std::string asciiOnly(std::string_view s, std::size_t max);

  Hub& hub_;
  const AgentId id_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  FrameReader frames_;
  std::unique_ptr<char[]> in_;                // bytes read from the socket
  std::size_t inSize_;                        // its size: large only while a large message comes
  std::size_t inStart_ = 0, inEnd_ = 0;       // those not yet taken by `frames_`
  bool readDone_ = false;                     // nothing more is read: the agent closed, or broke the framing
  bool paused_ = false;                       // not read until the visitor of its answer catches up
  std::optional<protocol::Decoder> decoder_;  // the message being read, decoded as its parts come
  boost::asio::steady_timer helloTimer_, pingTimer_, idleTimer_, closeTimer_;
  bool ready_ = false;     // a valid hello arrived
  bool detached_ = false;  // forgotten by the hub; nothing more is routed here
  std::string machine_;
  std::string client_;  // where the opening came from: failed hellos count against it
  RequestQueue requests_;
  std::uint64_t messageBytes_ = 0;                  // text of the message being read
  std::optional<protocol::HTTPResponse> streamed_;  // the head of the answer whose body streams
  std::shared_ptr<Answer> streamTo_;                // where its body goes; null: dropped
  Clock::time_point lastHeard_ = Clock::now();
  AgentWriter writer_;
};

}  // namespace ravesk::devserver
