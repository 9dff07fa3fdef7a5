#pragma once

// One visitor or control-plane connection: read a request, answer it, repeat while kept alive. The
// answers come from the pure functions of control_plane and relay; a request for a tunnel host (its
// body read into a spool) is relayed to the agent that serves it, whose answer streams to the
// visitor through an Answer of its own. A WebSocket opening for
// /v1/agent hands the connection over to an AgentSession. Runs on the server's one thread. Its
// Beast members are why this header includes Beast; only devserver's sources see it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/relay/answer.hpp"
#include "devserver/relay/exchange.hpp"
#include "devserver/relay/pending.hpp"
#include "devserver/sessions/hub.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::devserver {

struct ApiResponse;

class HttpSession final : public Visitor, public std::enable_shared_from_this<HttpSession> {
 public:
  /// Serves the accepted `socket`; `hub` must outlive the session.
  HttpSession(Hub& hub, boost::asio::ip::tcp::socket&& socket);

  /// Starts reading the first request.
  void start() { readHeader(); }

  [[nodiscard]] std::shared_ptr<Answer> answerStart(const std::shared_ptr<Pending>& pending,
                                                    const protocol::HTTPResponse& head) override;
  void agentFailed(const std::shared_ptr<Pending>& pending, const std::string& why) override {
    failed(pending, 502, why);
  }
  void failed(const std::shared_ptr<Pending>& pending, int status, const std::string& why) override;

 private:
  using Clock = std::chrono::steady_clock;

  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onBody(boost::beast::error_code ec);
  void watchBody(Clock::time_point deadline);
  void bodyLate();
  void bodyDone();
  void dispatch();
  void controlPlane();
  [[nodiscard]] std::string client() const;
  void respondApi(ApiResponse out, bool close = false);
  void ingress();
  void waitFor(Clock::time_point deadline);
  void onTimeout();
  void watch();
  void stopWatch();
  void answered(int status, std::uint64_t bodyBytes);
  void answerOver(Answer::Next next);
  void respondText(int status, const std::string& text, bool close = false,
                   std::chrono::seconds retryAfter = {});
  void respond(bool close);
  void onWritten(bool close, boost::beast::error_code ec);
  void drainAndClose();

  Hub& hub_;
  boost::beast::tcp_stream stream_;
  std::string peer_;  // the connection's peer address, for the client address of each request
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::unique_ptr<char[]> block_;         // while a body is read: the bytes of one read
  std::shared_ptr<Spool> body_;           // a visitor's request body
  std::shared_ptr<Budget::Share> share_;  // the room of the request's client
  bool readingBody_ = false;              // the body is being read, timed by `watchBody`
  Clock::time_point bodyHeard_;           // when the body last brought bytes
  Clock::time_point windowStart_;         // the body's pace is judged from here
  std::uint64_t windowBytes_ = 0;         // the bytes it brought since
  std::string late_;                      // why the body is cut for want of pace; empty: it is not
  std::string controlBody_;               // a control-plane request's body
  boost::beast::http::response<boost::beast::http::string_body> res_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Pending> pending_;
  std::weak_ptr<Agent> agent_;  // the agent `pending_` went to
  bool watching_ = false;       // waiting to see whether a waiting visitor leaves
  // The request being served.
  bool ingress_ = false;           // for a tunnel host
  std::uint64_t limit_ = 0;        // its body's
  Exchange exchange_;              // for the access log and the metrics
  std::shared_ptr<void> serving_;  // held while a request is served: a graceful stop waits for it
};

}  // namespace ravesk::devserver
