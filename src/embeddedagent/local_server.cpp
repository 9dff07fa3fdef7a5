#include "embeddedagent/local_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

namespace ravesk::embeddedagent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

}  // namespace

struct LocalServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};

  struct Conn {
    tcp::socket socket;
    bool busy = false;  // a request is being handled: let it finish
    bool done = false;
    std::thread thread;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<Conn> conns;
  bool stopping = false;
  bool serving = false;

  void serveConnection(Conn& c, const LocalAPI& api) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      boost::system::error_code ec;
      http::read(c.socket, buffer, parser, ec);
      if (ec) break;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        c.busy = true;
      }
      auto& req = parser.get();
      ApiRequest ar;
      ar.method = std::string(req.method_string());
      ar.target = std::string(req.target());
      for (const auto& f : req) ar.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      ar.body = std::move(req.body());

      const auto answer = api.handle(ar);
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(answer.status));
      res.set(http::field::date, httpDate());
      for (const auto& [name, value] : answer.headers) res.insert(name, value);
      if (answer.contentLength) res.content_length(answer.body.size());
      res.body() = answer.body;
      res.keep_alive(req.keep_alive());
      http::write(c.socket, res, ec);

      std::lock_guard lock(mu);
      c.busy = false;
      if (ec || stopping || !res.keep_alive()) break;
    }
    // Closed under the lock, so that Shutdown never touches a descriptor that is gone.
    std::lock_guard lock(mu);
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket.close(ignored);
    c.done = true;
    cv.notify_all();
  }

  // Joins the threads of connections that have ended.
  void reap() {
    std::list<Conn> finished;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), conns, it);
        it = next;
      }
    }
    for (auto& c : finished) c.thread.join();
  }
};

LocalServer::LocalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalServer::~LocalServer() {
  Shutdown();
  impl_->reap();
}

Result<std::unique_ptr<LocalServer>> LocalServer::Listen(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + address + ": missing port in address");
  auto host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = address.substr(colon + 1);

  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  tcp::resolver resolver(impl->io);
  const auto endpoints =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty())
    return fail("listen tcp " + address + ": " + (ec ? ec.message() : "no address"));
  const auto endpoint = endpoints.begin()->endpoint();
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + address + ": " + ec.message());
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

unsigned short LocalServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void LocalServer::Serve(const LocalAPI& api) {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (d.stopping) return;
    d.serving = true;
  }
  for (;;) {
    tcp::socket socket(d.io);
    boost::system::error_code ec;
    d.acceptor.accept(socket, ec);
    d.reap();
    std::unique_lock lock(d.mu);
    if (d.stopping) break;
    if (ec) {
      // A transient failure (such as running out of descriptors): wait a little and go on.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto& c = d.conns.emplace_back(Impl::Conn{std::move(socket), false, false, std::thread()});
    c.thread = std::thread([&d, &c, &api] { d.serveConnection(c, api); });
  }
  // Wait for the connections in progress; Shutdown has closed the idle ones.
  {
    std::unique_lock lock(d.mu);
    d.cv.wait(lock, [&] {
      for (const auto& c : d.conns) {
        if (!c.done) return false;
      }
      return true;
    });
  }
  d.reap();
  std::lock_guard lock(d.mu);
  d.serving = false;
  d.cv.notify_all();
}

void LocalServer::Shutdown() {
  auto& d = *impl_;
  std::unique_lock lock(d.mu);
  if (!d.stopping) {
    d.stopping = true;
    // Wakes the blocked accept; the descriptor itself stays valid until the server goes away.
    ::shutdown(d.acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : d.conns) {
      if (!c.busy && !c.done) ::shutdown(c.socket.native_handle(), SHUT_RDWR);
    }
  }
  d.cv.wait(lock, [&] { return !d.serving; });
}

}  // namespace ravesk::embeddedagent
