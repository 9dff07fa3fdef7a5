// Opening a WebSocket connection: URL, proxy (HTTP CONNECT or SOCKS5), TLS and the upgrade
// handshake, all under one time limit.

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/product.hpp"
#include "base/text.hpp"
#include "net/proxy.hpp"
#include "net/refusal.hpp"
#include "net/url.hpp"
#include "ws/dial.hpp"
#include "ws/frame.hpp"

namespace ravesk::ws::detail {

namespace bhttp = boost::beast::http;

namespace {

// Turns a ws or wss URL into an open Connection by running one exchange after another over a
// single Stream: an optional proxy tunnel, optional TLS, then the HTTP upgrade. The URL is parsed
// first and the proxy chosen from it, so bad input fails before the network is touched. Each
// exchange must take exactly its own bytes off the stream, because the next one starts reading
// where it stopped. Bytes that arrive behind the upgrade answer are therefore passed along to the
// Connection, whose first read consumes them.
constexpr std::string_view kMalformedUrl = "malformed ws or wss URL";
constexpr std::string_view kBadHandshake = "websocket: bad handshake";

struct Target {
  bool tls = false;
  std::string scheme;  // "ws" or "wss"
  std::string host;    // for connecting, TLS and the proxy: decoded, without brackets
  std::string port;    // given or default
  std::uint16_t portNumber = 0;
  std::string authority;  // for the Host header: as written in the URL
  std::string resource;   // path and query
};

// Checks the URL and fills in the defaults. Everything but a bad port gives the same error text;
// the port gets its own, naming the value that was refused.
Result<Target> parseTarget(const std::string& text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(std::string(kMalformedUrl));
  const auto& u = *parsed;
  Target t;
  t.scheme = ascii::lower(u.scheme());
  if (t.scheme != "ws" && t.scheme != "wss") return fail(std::string(kMalformedUrl));
  // User information is refused rather than dropped: authority below takes just the host and port,
  // so it would vanish unnoticed.
  if (u.has_userinfo() || !u.has_authority() || u.encoded_host().empty())
    return fail(std::string(kMalformedUrl));
  t.tls = t.scheme == "wss";
  t.host = u.host_address();
  t.port = u.port().empty() ? (t.tls ? "443" : "80") : std::string(u.port());
  const auto port = net::parsePort(t.port);
  if (!port) return fail("dial tcp: address " + t.port + ": invalid port");
  t.portNumber = *port;
  t.authority = u.encoded_host_and_port();
  t.resource = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    t.resource += '?';
    t.resource += u.encoded_query();
  }
  return t;
}

// Reads exactly `size` bytes.
Result<void> readFull(Stream& s, char* out, std::size_t size) {
  // One readSome may return less than asked for, so the loop goes on until the count is full; a
  // read of 0 bytes is the end of the stream.
  for (std::size_t got = 0; got < size;) {
    auto n = s.readSome(out + got, size - got);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("unexpected EOF");
    got += *n;
  }
  return {};
}

// Reads an HTTP response header into `p`: Done with the bytes read past the header, or Malformed
// when the bytes are no HTTP response (or a header beyond the limit). Errors are the stream's.
enum class HeaderOutcome { Done, Malformed };
Result<std::pair<HeaderOutcome, std::string>> readResponseHeader(
    Stream& s, bhttp::response_parser<bhttp::empty_body>& p) {
  p.header_limit(16 * 1024);
  // Keeps all that was read, with `used` marking how far the parser has got. The parser may leave
  // the tail of an incomplete header unconsumed, and those bytes must be offered again together
  // with the next chunk.
  std::string buf;
  std::size_t used = 0;
  // Each round reads at least one byte and the header limit ends a header that never does.
  while (!p.is_header_done()) {
    char chunk[4096];
    auto n = s.readSome(chunk, sizeof chunk);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("unexpected EOF");
    buf.append(chunk, *n);
    while (used < buf.size() && !p.is_header_done()) {
      boost::system::error_code ec;
      const std::size_t k = p.put(boost::asio::buffer(buf.data() + used, buf.size() - used), ec);
      used += k;
      // Not a failure: what is buffered ends inside the header, so go back to the stream for more.
      // Other parser errors, the header limit among them, mean Malformed.
      if (ec == bhttp::error::need_more) break;
      if (ec) return std::pair{HeaderOutcome::Malformed, std::string()};
    }
  }
  return std::pair{HeaderOutcome::Done, buf.substr(used)};
}

// Asks the proxy for a tunnel to the target. On success the stream carries the target's bytes, and
// TLS or the upgrade can start on it as on a direct connection.
Result<void> connectThroughHttpProxy(Stream& s, const boost::urls::url_view& proxy, const Target& t) {
  const std::string target = text::joinHostPort(t.host, t.port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  // Credentials are sent when the proxy URL has a password; a user name alone adds no header.
  // user() and password() are percent-decoded, so "p%40ss" is encoded as "p@ss".
  if (proxy.has_password())
    req += "Proxy-Authorization: Basic " + base64::encode(proxy.user() + ":" + proxy.password()) + "\r\n";
  req += "\r\n";
  if (auto st = s.write(req); !st) return fail("proxy: write CONNECT request", st.error());
  bhttp::response_parser<bhttp::empty_body> p;
  p.skip(true);  // a successful answer to CONNECT has no body
  auto header = readResponseHeader(s, p);
  if (!header) return fail("proxy: read CONNECT response", header.error());
  if (header->first == HeaderOutcome::Malformed) return fail("proxy: malformed CONNECT response");
  const auto& res = p.get();
  // Integer division accepts the whole 2xx class: 200 / 100 is 2, while 407 / 100 is 4 and fails
  // with the proxy's status and reason.
  if (res.result_int() / 100 != 2) {
    return fail("proxy: CONNECT " + target + ": " + std::to_string(res.result_int()) + " " +
                std::string(res.reason()));
  }
  // The target speaks only after the client, so nothing may follow the proxy's answer yet.
  if (!header->second.empty()) return fail("proxy: data after CONNECT response");
  return {};
}

std::string_view socksReplyText(int code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

// The SOCKS5 dialogue in strict turns: greeting, method choice, login if chosen, connect request,
// reply. Reads have exact sizes, so nothing sent after the reply is swallowed here.
Result<void> connectThroughSocks5(Stream& s, const boost::urls::url_view& proxy, const Target& t) {
  const bool auth = proxy.has_userinfo();
  const std::string user = proxy.user();
  const std::string password = proxy.password();
  // Both lengths travel as a single byte in the login message, so 255 is the largest that can be
  // expressed.
  if (auth && (user.size() > 255 || password.size() > 255))
    return fail("proxy: socks5: user name or password too long");

  // The lengths are given explicitly because the literals contain zero bytes, at which a plain C
  // string would end. With credentials both methods are offered, 0 (none) and 2 (user name and
  // password), and the proxy picks.
  std::string greeting = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto st = s.write(greeting); !st) return fail("proxy: socks5", st.error());
  std::array<char, 2> choice;
  if (auto st = readFull(s, choice.data(), 2); !st) return fail("proxy: socks5", st.error());
  if (choice[0] != 5) return fail("proxy: socks5: unexpected protocol version " + std::to_string(choice[0]));
  // Method 2 counts only if it was offered. Method 0 goes straight on to the request, even when
  // credentials are at hand; any other choice ends the dial.
  if (choice[1] == 2 && auth) {
    // The login message has its own version number, 1. User "bob" with password "pw" becomes 01 03
    // "bob" 02 "pw".
    std::string sub = "\x01";
    sub += static_cast<char>(user.size());
    sub += user;
    sub += static_cast<char>(password.size());
    sub += password;
    if (auto st = s.write(sub); !st) return fail("proxy: socks5", st.error());
    std::array<char, 2> status;
    if (auto st = readFull(s, status.data(), 2); !st) return fail("proxy: socks5", st.error());
    if (status[1] != 0) return fail("proxy: socks5: user name and password rejected");
  } else if (choice[1] != 0) {
    return fail("proxy: socks5: no acceptable authentication method");
  }

  // The address: an IP literal as such, a name for the proxy to resolve.
  std::string req("\x05\x01\x00", 3);
  // Large enough for either family. The host has no brackets, so inet_pton recognizes an IPv6
  // literal as it stands.
  unsigned char ip[16];
  if (::inet_pton(AF_INET, t.host.c_str(), ip) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(ip), 4);
  } else if (::inet_pton(AF_INET6, t.host.c_str(), ip) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(ip), 16);
  } else {
    if (t.host.size() > 255) return fail("proxy: socks5: host name too long");
    req += '\x03';
    req += static_cast<char>(t.host.size());
    req += t.host;
  }
  // The port goes out high byte first: 443 is sent as 01 bb.
  req += static_cast<char>(t.portNumber >> 8);
  req += static_cast<char>(t.portNumber & 0xff);
  if (auto st = s.write(req); !st) return fail("proxy: socks5", st.error());

  // Version, reply code, a reserved byte, address type and the first byte of the address. Even the
  // shortest reply, with an empty name, has 7 bytes, so reading 5 cannot run past its end.
  std::array<char, 5> reply;
  if (auto st = readFull(s, reply.data(), reply.size()); !st) return fail("proxy: socks5", st.error());
  if (reply[1] != 0) {
    return fail("proxy: socks5: connect to " + text::joinHostPort(t.host, t.port) + ": " +
                std::string(socksReplyText(static_cast<unsigned char>(reply[1]))));
  }
  // The bound address that follows: 4 or 16 bytes, or a name whose length byte was reply[4].
  std::size_t rest = 0;
  // What remains is the address and a 2-byte port, less the address byte already read: 5 bytes for
  // IPv4, 17 for IPv6. For a name, reply[4] was only its length, so a 9-byte name leaves 11.
  switch (reply[3]) {
    case 1: rest = 4 - 1 + 2; break;
    case 4: rest = 16 - 1 + 2; break;
    case 3: rest = static_cast<unsigned char>(reply[4]) + 2; break;
    default: return fail("proxy: socks5: unknown address type in reply");
  }
  // The bound address is not used, but it has to be taken off the stream, or the next step would
  // read it as the target's answer.
  std::string skip(rest, '\0');
  if (auto st = readFull(s, skip.data(), rest); !st) return fail("proxy: socks5", st.error());
  return {};
}

// The body of a refused opening, for its explanation: at most 4 KiB, and only when the answer
// declares its length, so that a server that keeps the connection open never holds the dial.
std::string refusalBody(Stream& s, const bhttp::response_parser<bhttp::empty_body>& p, std::string body) {
  constexpr std::uint64_t kMax = 4096;
  const auto length = p.content_length();
  if (!length) return {};
  // The cap is applied to the 64-bit length before the cast, so a huge declared length still gives
  // 4096.
  const auto want = static_cast<std::size_t>(std::min(*length, kMax));
  while (body.size() < want) {
    char chunk[4096];
    auto n = s.readSome(chunk, std::min(sizeof chunk, want - body.size()));
    // An error or an early end is no failure here: the body serves just to explain the refusal,
    // and whatever part arrived is used.
    if (!n || *n == 0) break;
    body.append(chunk, *n);
  }
  // `body` starts with the bytes read along with the header, which may be more than wanted: with a
  // declared length of 10 and 30 bytes already there, 20 are cut off.
  if (body.size() > want) body.resize(want);
  return body;
}

// Sends the upgrade request and checks the answer; returns the bytes read past it.
Result<std::string> upgrade(Stream& s, const Target& t) {
  std::array<char, 16> nonce;
  // A short result counts as a failure too, so the key is never built from a partly filled nonce.
  if (::getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size())) {
    return fail("websocket: no random key: " + std::to_string(errno));
  }
  const std::string key = base64::encode(std::string_view(nonce.data(), nonce.size()));
  std::string req = "GET " + t.resource + " HTTP/1.1\r\n";
  req += "Host: " + t.authority + "\r\n";
  req += "User-Agent: " + std::string(productToken()) + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + key + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n\r\n";
  if (auto st = s.write(req); !st) return fail("write upgrade request", st.error());

  bhttp::response_parser<bhttp::empty_body> p;
  auto header = readResponseHeader(s, p);
  if (!header) return fail("read upgrade response", header.error());
  if (header->first == HeaderOutcome::Malformed) return fail(std::string(kBadHandshake));
  const auto& res = p.get();
  if (res.result_int() != 101) {
    // A refusal: the error stays the same whatever the cause, its detail tells the causes apart.
    const auto body = refusalBody(s, p, std::move(header->second));
    return fail(Error(std::string(kBadHandshake))
                    .withDetail(net::describeRefusal(res.result_int(), body, std::string(res.reason()))));
  }
  // The field may occur several times, and each value may be a comma-separated list. The
  // comparison ignores case, so "Connection: keep-alive, Upgrade" has the token "upgrade".
  const auto hasToken = [&res](bhttp::field f, std::string_view token) {
    for (auto [it, end] = res.equal_range(f); it != end; ++it) {
      if (bhttp::token_list(it->value()).exists(token)) return true;
    }
    return false;
  };
  // The expected value is computed from the key just sent, which ties the answer to this request.
  // The test for a missing field must come before its value is read.
  const auto accept = res.find(bhttp::field::sec_websocket_accept);
  if (res.result_int() != 101 || !hasToken(bhttp::field::upgrade, "websocket") ||
      !hasToken(bhttp::field::connection, "upgrade") || accept == res.end() ||
      accept->value() != acceptKey(key)) {
    return fail(std::string(kBadHandshake));
  }
  // The server may send frames right behind its answer; they are already off the stream and would
  // be lost if not returned.
  return std::move(header->second);
}

}  // namespace

Result<std::unique_ptr<Connection>> dial(const std::string& url, const DialOptions& options) {
  auto target = parseTarget(url);
  if (!target) return fail(target.error());
  const Target& t = *target;

  // A proxy given in the options wins over the looked-up one, and an empty text there means a
  // direct connection. proxyUrl is a view into this string, so it must live as long as the view is
  // used.
  const std::string proxyText = options.proxy ? *options.proxy : net::proxyFor(t.scheme, t.host, t.port);
  std::optional<boost::urls::url_view> proxyUrl;
  std::string proxyScheme;
  if (!proxyText.empty()) {
    const auto parsed = boost::urls::parse_uri(proxyText);
    if (!parsed) return fail("proxy: malformed proxy URL");
    proxyUrl = *parsed;
    proxyScheme = ascii::lower(proxyUrl->scheme());
    if (proxyScheme != "http" && proxyScheme != "socks5")
      return fail("proxy: unknown scheme: " + proxyScheme);
  }

  auto stream = std::make_unique<Stream>();
  // Armed before the first connect, so that the proxy dialogue, TLS and the upgrade share one
  // limit instead of each getting its own.
  stream->arm(options.limit);
  if (proxyUrl) {
    const std::string port =
        proxyUrl->port().empty() ? (proxyScheme == "http" ? "80" : "1080") : std::string(proxyUrl->port());
    if (!net::parsePort(port)) return fail("proxy: invalid port " + text::quote(port) + " in proxy URL");
    // The stream connects to the proxy here; the target's own name is sent inside the tunnel
    // request.
    if (auto st = stream->connect(proxyUrl->host_address(), port); !st) return fail(st.error());
    auto st = proxyScheme == "http" ? connectThroughHttpProxy(*stream, *proxyUrl, t)
                                    : connectThroughSocks5(*stream, *proxyUrl, t);
    if (!st) return fail(st.error());
  } else {
    if (auto st = stream->connect(t.host, t.port); !st) return fail(st.error());
  }
  if (t.tls) {
    // TLS starts after the tunnel stands and uses the target's host, so it runs through the proxy
    // to the target, not to the proxy.
    if (auto st = stream->startTls(t.host); !st) return fail(st.error());
  }
  auto pending = upgrade(*stream, t);
  if (!pending) return fail(pending.error());
  // The limit covers the opening alone. Left armed, it would go on to apply to the reads and
  // writes of the open connection.
  stream->disarm();
  return makeConnection(std::move(stream), std::move(*pending));
}

}  // namespace ravesk::ws::detail

namespace ravesk::ws {

Result<std::unique_ptr<Connection>> Connection::Dial(const std::string& url) { return detail::dial(url, {}); }

}  // namespace ravesk::ws
