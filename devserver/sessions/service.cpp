#include "devserver/sessions/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <new>

#include "base/text.hpp"
#include "devserver/sessions/admin_session.hpp"
#include "devserver/sessions/http_session.hpp"
#include "devserver/sessions/hub.hpp"
#include "devserver/state/machines_file.hpp"

namespace ravesk::devserver {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

}  // namespace

// Everything runs on the one thread that calls `run`: the sessions and the hub share no lock.
struct Service::Impl {
  // Declared before the io_context so that it is destroyed after it: sessions still held by
  // handlers that never ran (an agent that ignored the close) go away inside ~io_context, and
  // each of them tells the hub that it closed.
  std::unique_ptr<Hub> hub;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  tcp::acceptor adminAcceptor{ioc};
  net::signal_set signals{ioc};
  net::signal_set hangup{ioc};
  net::steady_timer stopTimer{ioc};
  net::steady_timer acceptRetry{ioc};
  net::steady_timer adminRetry{ioc};
  std::string listenHost;
  std::uint16_t port = 0;
  std::string adminHost;
  std::uint16_t adminPort = 0;
  std::vector<Machine> fixedMachines;  // from the command line: a reload keeps them
  std::vector<Machine> initialMachines;
  std::string machinesFile;
  AdminHandler admin;  // answers the requests to the admin address
  bool stopping = false;
  bool agentsClosing = false;  // the last step of a stop has begun
  std::chrono::steady_clock::time_point drainUntil;
  bool acceptFailing = false;  // the last accept failed

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (stopping) return;
      if (!ec) {
        acceptFailing = false;
        hub->metrics().setAccepting(true);
        // An answer's head and its first body bytes, or a message's frames, go out in separate
        // writes: without this, each later write waits for the peer's delayed ACK.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(*hub, std::move(socket))->start();
        return accept();
      }
      // Out of descriptors (EMFILE, ENFILE), say: the connection waits in the backlog until some
      // close. Retrying at once would only spin, and giving up would stop the service for good;
      // one log line per run of failures is enough.
      if (!acceptFailing) hub->event("accept: " + ec.message() + "; retrying every 100ms");
      acceptFailing = true;
      hub->metrics().setAccepting(false);
      acceptRetry.expires_after(milliseconds(100));
      acceptRetry.async_wait([this](error_code e) {
        if (!e) accept();
      });
    });
  }

  void acceptAdmin() {
    adminAcceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (stopping || !adminAcceptor.is_open()) return;
      if (!ec) {
        serveAdmin(*hub, std::move(socket), admin);
        return acceptAdmin();
      }
      // Out of descriptors, say: try again shortly, as the public listener does.
      adminRetry.expires_after(milliseconds(100));
      adminRetry.async_wait([this](error_code e) {
        if (!e) acceptAdmin();
      });
    });
  }

  void reload() {
    if (machinesFile.empty() || stopping) return;
    auto machines = loadMachines(fixedMachines, machinesFile);
    if (!machines)
      return hub->event("reload: " + machines.error().message() + "; the machines stay as they were");
    std::string ids;
    for (const auto& m : *machines) ids += " " + m.id;
    hub->replaceMachines(std::move(*machines));
    hub->event("reloaded " + machinesFile + "; machines:" + (ids.empty() ? " none" : ids));
  }

  void waitForHangup() {
    hangup.async_wait([this](error_code ec, int) {
      if (ec) return;
      reload();
      waitForHangup();
    });
  }

  void beginStop(Stop how) {
    if (stopping) {
      if (how == Stop::Now && !agentsClosing) closeAgents();
      return;
    }
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    adminAcceptor.close(ignored);
    adminRetry.cancel();
    hangup.cancel(ignored);
    hub->beginDrain();
    if (how == Stop::Now) return closeAgents();
    drainUntil = std::chrono::steady_clock::now() + hub->options().drainTimeout;
    if (hub->requestsInFlight() > 0) {
      hub->event("stopping: waiting up to " + formatDuration(hub->options().drainTimeout) + " for " +
                 std::to_string(hub->requestsInFlight()) + " request(s) in flight");
    }
    waitForRequests();
  }

  // Checks now and then whether the requests in flight are done; at the drain time, those left
  // are cut.
  void waitForRequests() {
    if (agentsClosing) return;
    const auto left = hub->requestsInFlight();
    if (left > 0 && std::chrono::steady_clock::now() < drainUntil) {
      stopTimer.expires_after(milliseconds(20));
      return stopTimer.async_wait([this](error_code e) {
        if (!e) waitForRequests();
      });
    }
    if (left > 0) hub->event("drain time over: " + std::to_string(left) + " request(s) in flight are cut");
    closeAgents();
  }

  void closeAgents() {
    agentsClosing = true;
    stopTimer.cancel();
    error_code ignored;
    signals.cancel(ignored);
    for (const auto& agent : hub->agents())  // a snapshot: closing makes the agent leave the hub
      agent->close(Agent::CloseCode::GoingAway, "server shutting down");
    // The state file alone is then complete: a copy of it needs no write-ahead log beside it.
    if (auto st = hub->checkpoint(); !st) hub->event("state file: " + st.error().message());
    waitForAgents(100);
  }

  void waitForSignal() {
    signals.async_wait([this](error_code ec, int) {
      if (ec) return;
      beginStop(stopping ? Stop::Now : Stop::Drain);  // a second signal: stop waiting
      if (!agentsClosing) waitForSignal();
    });
  }

  // Gives the agents' close handshakes a moment (at most a second), then ends the loop.
  void waitForAgents(int rounds) {
    if (hub->openAgents() == 0 || rounds == 0) return ioc.stop();
    stopTimer.expires_after(milliseconds(10));
    stopTimer.async_wait([this, rounds](error_code) { waitForAgents(rounds - 1); });
  }
};

Service::Service() : impl_(std::make_unique<Impl>()) {}

Service::~Service() {
  // Sessions still registered hold sockets of the io_context: let them go first.
  if (impl_ && impl_->hub) impl_->hub->clearAgents();
}

Result<void> Service::open(const Options& options, LogSinks logs, AdminHandler admin) {
  impl_->admin = std::move(admin);
  auto opts = options;
  impl_->fixedMachines = opts.machines;
  impl_->machinesFile = opts.machinesFile;
  if (!opts.machinesFile.empty()) {
    auto machines = loadMachines(opts.machines, opts.machinesFile);
    if (!machines) return fail(std::move(machines.error()));
    opts.machines = std::move(*machines);
  }
  impl_->initialMachines = opts.machines;
  error_code ec;
  const auto address = net::ip::make_address(opts.listenHost, ec);
  if (ec) return fail("listen address " + opts.listenHost + ": " + ec.message());
  const tcp::endpoint endpoint(address, opts.listenPort);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen on " + opts.listenHost + ":" + std::to_string(opts.listenPort) + ": " + ec.message());
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->listenHost = opts.listenHost;
  impl_->hub = std::make_unique<Hub>(opts, std::move(logs), impl_->port);
  auto store =
      opts.statePath.empty() ? Result<std::unique_ptr<Store>>(memoryStore()) : openStateFile(opts.statePath);
  if (!store) return fail("state file " + opts.statePath, std::move(store.error()));
  if (auto st = impl_->hub->useStore(std::move(*store)); !st) {
    return fail("state file " + opts.statePath, std::move(st.error()));
  }
  if (!opts.adminHost.empty()) {
    const auto adminAddress = net::ip::make_address(opts.adminHost, ec);
    if (ec) return fail("admin address " + opts.adminHost + ": " + ec.message());
    const tcp::endpoint adminEndpoint(adminAddress, opts.adminPort);
    impl_->adminAcceptor.open(adminEndpoint.protocol(), ec);
    if (!ec) impl_->adminAcceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl_->adminAcceptor.bind(adminEndpoint, ec);
    if (!ec) impl_->adminAcceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      return fail("admin listen on " + text::joinHostPort(opts.adminHost, std::to_string(opts.adminPort)) +
                  ": " + ec.message());
    }
    impl_->adminHost = opts.adminHost;
    impl_->adminPort = impl_->adminAcceptor.local_endpoint().port();
    impl_->hub->event("admin: /healthz, /metrics, the API (/api/) and the dashboard (/) on " +
                      text::joinHostPort(impl_->adminHost, std::to_string(impl_->adminPort)));
    impl_->acceptAdmin();
  }
  impl_->accept();
  return {};
}

std::uint16_t Service::port() const { return impl_->port; }

std::uint16_t Service::adminPort() const { return impl_->adminPort; }

std::string Service::listenAddress() const {
  return text::joinHostPort(impl_->listenHost, std::to_string(impl_->port));
}

std::string Service::controlPlaneURL() const { return impl_->hub->controlPlaneURL(); }

std::string Service::agentServerURL() const { return impl_->hub->agentServerURL(); }

void Service::stopOnSignals() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->waitForSignal();
}

void Service::reloadOnHangup() {
  impl_->hangup.add(SIGHUP);
  impl_->waitForHangup();
}

void Service::reloadMachines() {
  net::post(impl_->ioc, [this] { impl_->reload(); });
}

const std::vector<Machine>& Service::initialMachines() const { return impl_->initialMachines; }

void Service::run() {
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

void Service::stop(Stop how) {
  net::post(impl_->ioc, [this, how] { impl_->beginStop(how); });
}

}  // namespace ravesk::devserver
