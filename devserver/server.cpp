#include "devserver/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <csignal>
#include <new>

#include "base/text.hpp"
#include "devserver/agent_session.hpp"
#include "devserver/http_session.hpp"
#include "devserver/hub.hpp"

namespace ravesk::devserver {

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

}  // namespace

// Everything runs on the one thread that calls `run`: the sessions and the hub share no lock.
struct Server::Impl {
  // Declared before the io_context so that it is destroyed after it: sessions still held by
  // handlers that never ran (an agent that ignored the close) go away inside ~io_context, and
  // each of them tells the hub that it closed.
  std::unique_ptr<Hub> hub;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::signal_set signals{ioc};
  net::steady_timer stopTimer{ioc};
  net::steady_timer acceptRetry{ioc};
  std::string listenHost;
  std::uint16_t port = 0;
  bool stopping = false;
  bool acceptFailing = false;  // the last accept failed

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (stopping) return;
      if (!ec) {
        acceptFailing = false;
        std::make_shared<HttpSession>(*hub, std::move(socket))->start();
        return accept();
      }
      // Out of descriptors (EMFILE, ENFILE), say: the connection waits in the backlog until some
      // close. Retrying at once would only spin, and giving up would stop the service for good;
      // one log line per run of failures is enough.
      if (!acceptFailing) hub->event("accept: " + ec.message() + "; retrying every 100ms");
      acceptFailing = true;
      acceptRetry.expires_after(milliseconds(100));
      acceptRetry.async_wait([this](error_code e) {
        if (!e) accept();
      });
    });
  }

  void beginStop() {
    if (stopping) return;
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    signals.cancel(ignored);
    for (const auto& agent : hub->agents())  // a snapshot: closing makes the agent leave the hub
      agent->close(websocket::close_code::going_away, "server shutting down");
    waitForAgents(100);
  }

  // Gives the agents' close handshakes a moment (at most a second), then ends the loop.
  void waitForAgents(int rounds) {
    if (hub->openAgents() == 0 || rounds == 0) return ioc.stop();
    stopTimer.expires_after(milliseconds(10));
    stopTimer.async_wait([this, rounds](error_code) { waitForAgents(rounds - 1); });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Sessions still registered hold sockets of the io_context: let them go first.
  if (impl_ && impl_->hub) impl_->hub->clearAgents();
}

Result<std::unique_ptr<Server>> Server::start(const Options& opts, LogSinks logs) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  const auto address = net::ip::make_address(opts.listenHost, ec);
  if (ec) return fail("listen address " + opts.listenHost + ": " + ec.message());
  const tcp::endpoint endpoint(address, opts.listenPort);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen on " + opts.listenHost + ":" + std::to_string(opts.listenPort) + ": " + ec.message());
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->listenHost = opts.listenHost;
  impl->hub = std::make_unique<Hub>(opts, std::move(logs), impl->port);
  impl->accept();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::listenAddress() const {
  return text::joinHostPort(impl_->listenHost, std::to_string(impl_->port));
}

std::string Server::controlPlaneURL() const {
  auto host = impl_->listenHost;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + text::joinHostPort(host, std::to_string(impl_->port));
}

std::string Server::agentServerURL() const { return "ws" + controlPlaneURL().substr(4) + "/v1/agent"; }

void Server::stopOnSignals() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.async_wait([this](error_code ec, int) {
    if (!ec) impl_->beginStop();
  });
}

void Server::run() {
  // Memory running out inside one connection's handler costs that connection (the handler, and
  // with it the session, is gone), never the service.
  for (;;) {
    try {
      impl_->ioc.run();
      return;
    } catch (const std::bad_alloc&) {
      impl_->hub->event("out of memory in a connection's handler; that connection was dropped");
    }
  }
}

void Server::stop() {
  net::post(impl_->ioc, [this] { impl_->beginStop(); });
}

}  // namespace ravesk::devserver
