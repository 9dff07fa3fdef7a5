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
#include <string_view>

#include "devserver/hub.hpp"
#include "devserver/spool.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::devserver {

struct ApiResponse;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  /// Serves the accepted `socket`; `hub` must outlive the session.
  HttpSession(Hub& hub, boost::asio::ip::tcp::socket&& socket);

  /// Starts reading the first request.
  void start() { readHeader(); }

  /// The answer to the relayed request begins: its status and headers go out now, its body as the
  /// following calls bring it. What the visitor has not taken yet waits in a spool, so these calls
  /// never wait for the visitor.
  void answerStart(const protocol::HTTPResponse& head);
  /// The next bytes of the answer's body.
  void answerPart(std::string_view bytes);
  /// Writes what the answer's body brought so far, however little: nothing more is at hand.
  void flush() {
    urgent_ = true;
    pump();
  }
  /// The answer's body is complete.
  void answerEnd();
  /// The answer cannot be passed on whole (the agent went away, or its message contradicted what
  /// was sent already): the visitor's connection is closed once what it was sent has gone out.
  void answerBroken();
  /// The agent could not answer: 502 with `why`.
  void agentFailed(const std::string& why) { failed(502, why); }
  /// The request could not be relayed: `status` with `why`.
  void failed(int status, const std::string& why);

 private:
  using Clock = std::chrono::steady_clock;
  // How the body of an answer is delimited for the visitor.
  enum class Framing { None, Length, Chunked, Close };

  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onBody(boost::beast::error_code ec);
  void dispatch();
  void controlPlane();
  [[nodiscard]] std::string client() const;
  void respondApi(ApiResponse out);
  void ingress();
  void onTimeout();
  void watch();
  void stopWatch();
  void add(std::string_view bytes);
  void pump();
  void cut();
  void answered();
  void answerDone();
  void respondText(int status, const std::string& text, bool close = false);
  void respond(bool close);
  void onWritten(bool close, boost::beast::error_code ec);
  void drainAndClose();

  Hub& hub_;
  boost::beast::tcp_stream stream_;
  std::string peer_;  // the connection's peer address, for the client address of each request
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> res_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Pending> pending_;
  std::weak_ptr<AgentSession> agent_;  // the agent `pending_` went to
  bool watching_ = false;              // waiting to see whether a waiting visitor leaves
  // The answer being passed on: its framing, the bytes the visitor has not taken yet, and how far
  // it has come.
  bool answering_ = false;
  Framing framing_ = Framing::None;
  std::optional<Spool> spool_;
  std::uint64_t length_ = 0;    // the Content-Length, for Framing::Length
  std::uint64_t received_ = 0;  // body bytes taken into the spool
  int status_ = 0;
  bool keepAlive_ = false;
  bool writing_ = false;  // a write to the visitor is in flight
  bool urgent_ = false;   // the spool's bytes go out however few: `flush` asked for them
  bool ended_ = false;    // no more bytes come for this answer
  bool cut_ = false;      // close the connection once the spool has gone out
  bool logged_ = false;   // the access line of the answer was written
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
