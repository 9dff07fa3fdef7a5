/*
 * Answers a single HTTP request per connection: it reads the head, copies the needed fields into a
 * plain record, lets the handler fill in the answer, writes that and shuts the socket down. The
 * session has no owner but its pending callbacks, each holding a shared pointer, so it is freed
 * when the last one finishes.
 */
#include "devserver/sessions/admin_session.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>

namespace ravesk::devserver {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kAdminTimeout = std::chrono::seconds(10);

struct AdminSession : std::enable_shared_from_this<AdminSession> {
  AdminSession(Hub& h, boost::asio::ip::tcp::socket&& socket, AdminHandler answer)
      : hub(h), handler(std::move(answer)), stream(std::move(socket)) {}

  void start() {
    parser.header_limit(16 * 1024);
    parser.body_limit(0);  // nothing here takes a body
    // If the local endpoint cannot be read, the port stays 0 instead of an exception ending the
    // call.
    beast::error_code ignored;
    port = stream.socket().local_endpoint(ignored).port();
    // Set once and not renewed, so the ten seconds cover reading the request and writing the
    // answer together.
    stream.expires_after(kAdminTimeout);
    http::async_read(stream, buffer, parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // The peer closed without sending a request: there is nobody to answer, and returning releases
    // the session.
    if (ec == http::error::end_of_stream) return;
    AdminResponse out;
    if (ec) {
      out = {400, "text/plain; charset=utf-8", "malformed request\n", ""};
    } else {
      const auto& req = parser.get();
      AdminRequest in{
          std::string(req.method_string()), std::string(req.target()), "", "", "", false, port, ""};
      int hosts = 0;
      // Walks every field because a plain lookup would hide repeats: Host lines "a" and "b" leave
      // `host` as "b" and `hostRepeated` true.
      for (const auto& field : req) {
        if (field.name() == http::field::host) {
          ++hosts;
          in.host = field.value();
        }
      }
      in.hostRepeated = hosts > 1;
      in.origin = req[http::field::origin];
      in.secFetchSite = req["Sec-Fetch-Site"];
      in.authorization = req[http::field::authorization];
      out = handler(hub, in);
    }
    res.version(11);
    res.result(static_cast<unsigned>(out.status));
    res.set(http::field::content_type, out.contentType);
    if (!out.allow.empty()) res.set(http::field::allow, out.allow);
    // The only 401 of the admin address is the admin API's, which wants the admin token.
    if (out.status == 401)
      res.set(http::field::www_authenticate, "Bearer realm=\"ravesk-dorl-devserver admin\"");
    res.body() = std::move(out.body);
    res.prepare_payload();
    // Cleared only after `prepare_payload` has set Content-Length: a HEAD whose GET would return
    // 120 bytes still announces 120 but sends none. After a failed read the method is not
    // consulted.
    if (!ec && parser.get().method() == http::verb::head) res.body().clear();
    res.keep_alive(false);
    http::async_write(stream, res, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    });
  }

  Hub& hub;
  AdminHandler handler;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  http::response<http::string_body> res;
  std::uint16_t port = 0;
};

}  // namespace

// The shared pointer must exist before `start` runs, since `shared_from_this` needs an owner.
void serveAdmin(Hub& hub, boost::asio::ip::tcp::socket&& socket, AdminHandler handler) {
  std::make_shared<AdminSession>(hub, std::move(socket), std::move(handler))->start();
}

}  // namespace ravesk::devserver
