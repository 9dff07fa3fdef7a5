#pragma once

// A visitor's raw connection that stays open and reads when the test says, and the steps of tests
// that stream large answers through the server: patterned bodies, an agent's answer sent in pieces,
// and what the service holds by its metrics.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "server_fixture.hpp"

namespace ravesk::devserver::test {

// A visitor's connection that sent `request` and stays open until the object goes; with
// `receiveBuffer`, one that keeps what it does not read at the service.
class OpenVisitor {
 public:
  OpenVisitor(std::uint16_t port, const std::string& request, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~OpenVisitor() { ::close(fd_); }
  OpenVisitor(const OpenVisitor&) = delete;
  OpenVisitor& operator=(const OpenVisitor&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

  void send(const std::string& bytes) {
    ok_ = ok_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything received until the server ended the connection; nullopt when it had not after 10 s.
  std::optional<std::string> untilClosed() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    timeval tv{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return in_;
      if (n > 0) in_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }
  // The next answer on the connection: its head as sent, and its body with a Content-Length or
  // chunked framing taken off. Nullopt when the connection ended or 60 s passed first. The input is
  // taken from a position and cut once at the end: cutting a large answer's input at every chunk
  // costs time in the square of its size, which under the sanitizers outlasted the agent's idle
  // time while it waited for the next request.
  std::optional<std::pair<std::string, std::string>> answer() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::size_t pos = 0;  // what is taken of `in_`
    const auto fill = [&](std::size_t want) { return receive(pos + want, deadline); };
    // Takes bytes up to and with `delim` from the input.
    const auto until = [&](std::string_view delim) -> std::optional<std::string> {
      std::size_t at;
      while ((at = in_.find(delim, pos)) == std::string::npos) {
        if (!fill(in_.size() - pos + 1)) return std::nullopt;
      }
      auto out = in_.substr(pos, at + delim.size() - pos);
      pos = at + delim.size();
      return out;
    };
    const auto head = until("\r\n\r\n");
    if (!head) return std::nullopt;
    std::string body;
    std::smatch m;
    if (std::regex_search(*head, m, std::regex("Content-Length: (\\d+)"))) {
      const auto n = std::stoul(m[1]);
      if (!fill(n)) return std::nullopt;
      body = in_.substr(pos, n);
      pos += n;
    } else if (head->find("Transfer-Encoding: chunked") != std::string::npos) {
      for (;;) {
        const auto line = until("\r\n");
        if (!line) return std::nullopt;
        const auto n = std::stoul(*line, nullptr, 16);
        if (!fill(n + 2)) return std::nullopt;
        if (in_.compare(pos + n, 2, "\r\n") != 0) return std::nullopt;
        body.append(in_, pos, n);
        pos += n + 2;
        if (n == 0) break;
      }
    }
    in_.erase(0, pos);
    return std::pair{*head, body};
  }
  // Reads until `want` bytes are at hand (received, not yet taken by `answer`); false when the
  // connection ended or `deadline` passed first.
  bool receive(std::size_t want, std::chrono::steady_clock::time_point deadline) {
    while (in_.size() < want) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      timeval tv{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n > 0) in_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;  // received, not yet taken
};

// Bytes that repeat only after a long stretch, so that a piece lost or sent twice shows.
inline std::string patterned(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4099);
  return body;
}

// An agent's answer to request `id` as message text.
inline std::string answerText(const std::string& id, const std::string& body, protocol::HeaderMap headers) {
  return protocol::Encode(Envelope{
      .Type = "http_response", .HTTPResponse = protocol::HTTPResponse{id, 200, std::move(headers), body}});
}

// The agent's message goes out in fragments of 256 KiB of text (192 KiB of body).
constexpr std::size_t kPiece = 256 << 10;

inline void sendInPieces(TestAgent& a, const std::string& text) {
  for (std::size_t at = 0; at < text.size(); at += kPiece)
    a.sendFragment(text.substr(at, kPiece), at + kPiece >= text.size());
}

// What the service holds for visitors, in memory and in files, by its metrics at `admin`.
inline std::pair<std::uint64_t, std::uint64_t> buffered(std::uint16_t admin) {
  static const std::regex gauge(R"re(ravesk_devserver_buffered_bytes\{where="(memory|disk)"\} (\d+))re");
  const auto page = fetch(admin, {"GET", "127.0.0.1:" + std::to_string(admin), "/metrics"}).body;
  std::pair<std::uint64_t, std::uint64_t> out;
  for (std::sregex_iterator m(page.begin(), page.end(), gauge), end; m != end; ++m)
    ((*m)[1] == "memory" ? out.first : out.second) = std::stoull((*m)[2]);
  return out;
}

}  // namespace ravesk::devserver::test
