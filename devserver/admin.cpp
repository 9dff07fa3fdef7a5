/*
 * Serves the health and metrics answers, one request per accepted connection. serveAdmin creates a
 * session for the socket, which reads a request, has handleAdmin build the answer from the hub,
 * writes it and shuts the socket down. The pending read or write holds a shared pointer to the
 * session, so the session lives until the last handler has run.
 */
#include "devserver/admin.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>

#include "devserver/hub.hpp"

namespace ravesk::devserver {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Set once, before the read, so reading the request and writing the answer share the same 10
// seconds.
constexpr auto kAdminTimeout = std::chrono::seconds(10);

// One request, one answer, then the connection ends: scrapers and health checks open a connection
// for each anyway.
struct AdminSession : std::enable_shared_from_this<AdminSession> {
  AdminSession(Hub& h, boost::asio::ip::tcp::socket&& socket) : hub(h), stream(std::move(socket)) {}

  // Separate from the constructor because shared_from_this needs a shared pointer that already
  // owns the session.
  void start() {
    parser.header_limit(16 * 1024);
    parser.body_limit(0);  // nothing here takes a body
    stream.expires_after(kAdminTimeout);
    http::async_read(stream, buffer, parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // The peer closed without sending a request: there is nothing to answer, and returning
    // releases the session.
    if (ec == http::error::end_of_stream) return;
    AdminResponse out;
    if (ec) {
      out = {400, "text/plain; charset=utf-8", "malformed request\n", ""};
    } else {
      const auto& req = parser.get();
      out = handleAdmin(hub, req.method_string(), req.target());
    }
    res.version(11);
    res.result(static_cast<unsigned>(out.status));
    res.set(http::field::content_type, out.contentType);
    if (!out.allow.empty()) res.set(http::field::allow, out.allow);
    res.body() = std::move(out.body);
    res.prepare_payload();
    // Cleared after prepare_payload, so a HEAD answer keeps the Content-Length of the GET (3 for
    // "ok\n") while no body is sent.
    if (!ec && parser.get().method() == http::verb::head) res.body().clear();
    res.keep_alive(false);
    http::async_write(stream, res, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    });
  }

  Hub& hub;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  // A member, since async_write needs the message to stay in place until its handler runs.
  http::response<http::string_body> res;
};

}  // namespace

AdminResponse handleAdmin(Hub& hub, std::string_view method, std::string_view target) {
  // Without a '?' find gives npos, and substr then takes the whole target.
  const auto path = target.substr(0, target.find('?'));
  if (path != "/healthz" && path != "/metrics") return {404, "text/plain; charset=utf-8", "not found\n", ""};
  if (method != "GET" && method != "HEAD") {
    return {405, "text/plain; charset=utf-8", "method not allowed\n", "GET, HEAD"};
  }
  if (path == "/healthz") {
    if (!hub.metrics().accepting()) {
      return {503, "text/plain; charset=utf-8", "not accepting connections\n", ""};
    }
    return {200, "text/plain; charset=utf-8", "ok\n", ""};
  }
  return {200, "text/plain; version=0.0.4; charset=utf-8", hub.metrics().exposition(hub.stateGauges()), ""};
}

void serveAdmin(Hub& hub, boost::asio::ip::tcp::socket&& socket) {
  std::make_shared<AdminSession>(hub, std::move(socket))->start();
}

}  // namespace ravesk::devserver
