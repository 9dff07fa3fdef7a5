#pragma once

// One visitor or control-plane connection: read a request, answer it, repeat while kept alive. The
// answers come from the pure functions of control_plane and relay; a request for a tunnel host is
// relayed to the agent that serves it and answered when the agent is done. A WebSocket opening for
// /v1/agent hands the connection over to an AgentSession. Runs on the server's one thread. Its
// Beast members are why this header includes Beast; only devserver's sources see it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devserver/hub.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::devserver {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  /// Serves the accepted `socket`; `hub` must outlive the session.
  HttpSession(Hub& hub, boost::asio::ip::tcp::socket&& socket);

  /// Starts reading the first request.
  void start() { readHeader(); }

  /// The agent answered the relayed request.
  void complete(protocol::HTTPResponse&& res);
  /// The agent could not answer: 502 with `why`.
  void agentFailed(const std::string& why);

 private:
  using Clock = std::chrono::steady_clock;

  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onBody(boost::beast::error_code ec);
  void dispatch();
  void controlPlane();
  void ingress();
  void onTimeout();
  void respondText(int status, const std::string& text, bool close = false);
  void respond(bool close);
  void onWritten(bool close, boost::beast::error_code ec);
  void drainAndClose();

  Hub& hub_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> res_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Pending> pending_;
  // The request being served, for the access log.
  bool ingress_ = false;
  std::uint64_t limit_ = 0;
  std::string host_, method_, path_;
  Clock::time_point started_;
  // The request being served, for the metrics.
  std::uint64_t requestBytes_ = 0;
  bool relayed_ = false, answeredByAgent_ = false;
};

}  // namespace ravesk::devserver
