// Bodies of any size through the tunnel: the real executables, a local app that makes its answers
// as it sends them (nothing of gigabytes is held by this test either), and visitors that check
// every byte as it arrives, in a network namespace of this binary's own.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "support/listener.hpp"
#include "support/netns.hpp"
#include "support/system.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DevServer;
using test::Machine;
using test::visit;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

std::string gNetworkProblem;

// The byte at `offset` of every body here: each 8-byte word holds its own index, scrambled, so a
// lost, repeated or misplaced block shows wherever it falls.
char patternByte(std::uint64_t offset) {
  const std::uint64_t word = (offset / 8) * 0x9E3779B97F4A7C15ull;
  return static_cast<char>(word >> (8 * (offset % 8)));
}

void fillPattern(char* out, std::uint64_t offset, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && (offset + i) % 8 != 0; ++i) out[i] = patternByte(offset + i);
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t word = ((offset + i) / 8) * 0x9E3779B97F4A7C15ull;
    std::memcpy(out + i, &word, 8);  // little-endian, as patternByte reads it
  }
  for (; i < n; ++i) out[i] = patternByte(offset + i);
}

// A local app on raw sockets that makes each answer as it sends it:
//   GET /length/N       N pattern bytes with their Content-Length
//   GET /cut/N          declares N, sends half of them, then closes the connection
//   GET /held/N         declares N, sends half, waits for `release()`, then the rest
//   GET /chunked/N      N pattern bytes chunked, no length
//   PUT /check          reads the body, checking it against the pattern as it comes, and answers
//                       "N bytes" or "wrong byte at N"
//   anything else       "small"
class PatternApp {
 public:
  PatternApp() {
    if (!listener_.ok()) ADD_FAILURE() << "listen: " << std::strerror(errno);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~PatternApp() {
    release();
    listener_.shutdown();
    acceptor_.join();
    listener_.close();
    std::lock_guard lock(mu_);
    for (const int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (const int c : conns_) ::close(c);
  }
  [[nodiscard]] std::string port() const { return std::to_string(listener_.port()); }
  // Lets every held answer send its second half.
  void release() { released_.set_value_once(); }
  // Whether a held answer has sent its first half and waits.
  bool waitHeld(std::chrono::seconds limit) { return held_.wait(limit); }

 private:
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    void set_value_once() {
      std::lock_guard lock(mu);
      set = true;
      cv.notify_all();
    }
    bool wait(std::chrono::seconds limit) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, limit, [&] { return set; });
    }
  };

  void accept() {
    for (;;) {
      const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool sendAll(int c, const char* p, std::size_t n) {
    while (n > 0) {
      const auto w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  static bool sendAll(int c, const std::string& s) { return sendAll(c, s.data(), s.size()); }

  // Sends pattern bytes [from, to).
  static bool sendPattern(int c, std::uint64_t from, std::uint64_t to) {
    std::vector<char> buf(256 << 10);
    while (from < to) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - from));
      fillPattern(buf.data(), from, n);
      if (!sendAll(c, buf.data(), n)) return false;
      from += n;
    }
    return true;
  }

  void serve(int c) {
    std::string in;
    char buf[64 << 10];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      const auto pathAt = head.find(' ') + 1;
      const std::string path = head.substr(pathAt, head.find(' ', pathAt) - pathAt);
      const auto arg = [&] { return std::stoull(path.substr(path.rfind('/') + 1)); };
      if (path.starts_with("/length/") || path.starts_with("/cut/") || path.starts_with("/held/")) {
        const auto n = arg();
        if (!sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n")) return;
        if (path.starts_with("/length/")) {
          if (!sendPattern(c, 0, n)) return;
        } else {
          if (!sendPattern(c, 0, n / 2)) return;
          if (path.starts_with("/cut/")) {
            ::shutdown(c, SHUT_RDWR);  // the app dies halfway
            return;
          }
          held_.set_value_once();
          released_.wait(60s);
          if (!sendPattern(c, n / 2, n)) return;
        }
      } else if (path == "/check") {
        const auto at = head.find("Content-Length: ");
        if (at == std::string::npos) return;
        const std::uint64_t length = std::stoull(head.substr(at + 16));
        std::uint64_t got = 0;
        std::optional<std::uint64_t> bad;
        std::vector<char> want;
        const auto check = [&](const char* p, std::size_t n) {
          if (n == 0) return;
          want.resize(n);
          fillPattern(want.data(), got, n);
          if (!bad && std::memcmp(p, want.data(), n) != 0) {
            bad = got + static_cast<std::uint64_t>(std::mismatch(p, p + n, want.data()).first - p);
          }
          got += n;
        };
        const auto first = std::min<std::size_t>(in.size(), length);
        check(in.data(), first);
        in.erase(0, first);
        while (got < length) {
          const auto n =
              ::recv(c, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, length - got)), 0);
          if (n <= 0) return;
          check(buf, static_cast<std::size_t>(n));
        }
        const std::string text =
            bad ? "wrong byte at " + std::to_string(*bad) : std::to_string(got) + " bytes";
        if (!sendAll(c,
                     "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text))
          return;
      } else if (path.starts_with("/chunked/")) {
        const auto n = arg();
        if (!sendAll(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        constexpr std::uint64_t kChunk = 1 << 20;
        for (std::uint64_t at = 0; at < n; at += kChunk) {
          const auto size = std::min<std::uint64_t>(kChunk, n - at);
          char line[32];
          std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(size));
          if (!sendAll(c, line) || !sendPattern(c, at, at + size) || !sendAll(c, "\r\n")) return;
        }
        if (!sendAll(c, "0\r\n\r\n")) return;
      } else {
        if (!sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall")) return;
      }
    }
  }

  test::Listener listener_{16};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  Flag released_;
  Flag held_;
};

// What a visitor got of a large answer, checked against the pattern as it came.
struct Fetched {
  long status = 0;
  CURLcode code = CURLE_OK;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> badAt;  // the first byte that differs from the pattern
  std::string text;                    // the first bytes, for a small answer
};

// A visitor's curl handle for `url` (http://NAME.localhost:PORT/...), which goes to 127.0.0.1.
class Visitor {
 public:
  explicit Visitor(const std::string& url) : c_(curl_easy_init()) {
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    const auto from = url.find("://") + 3;
    const std::string resolve = url.substr(from, url.find('/', from) - from) + ":127.0.0.1";
    resolve_ = curl_slist_append(nullptr, resolve.c_str());
    curl_easy_setopt(c_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(c_, CURLOPT_PROXY, "");
    headers_ = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
  }
  ~Visitor() {
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
    curl_easy_cleanup(c_);
  }
  [[nodiscard]] CURL* handle() const { return c_; }
  // Runs the transfer, noting its outcome in `f`.
  void perform(Fetched& f) const {
    f.code = curl_easy_perform(c_);
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &f.status);
  }

 private:
  CURL* c_;
  curl_slist* resolve_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// GETs `url`, checking each byte against the pattern as it comes.
Fetched fetch(const std::string& url) {
  Fetched f;
  Visitor v(url);
  CURL* c = v.handle();
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t, std::size_t n, void* user) -> std::size_t {
        auto& f = *static_cast<Fetched*>(user);
        if (f.text.size() < 256) f.text.append(p, std::min<std::size_t>(n, 256 - f.text.size()));
        static thread_local std::vector<char> want;
        want.resize(n);
        fillPattern(want.data(), f.bytes, n);
        if (!f.badAt && std::memcmp(p, want.data(), n) != 0) {
          f.badAt = f.bytes + static_cast<std::uint64_t>(std::mismatch(p, p + n, want.data()).first - p);
        }
        f.bytes += n;
        return n;
      });
  v.perform(f);
  return f;
}

// PUTs `n` pattern bytes to `url`, made as they are sent.
Fetched upload(const std::string& url, std::uint64_t n) {
  Fetched f;
  struct Source {
    std::uint64_t at = 0, n = 0;
  } source{0, n};
  Visitor v(url);
  CURL* c = v.handle();
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(n));
  curl_easy_setopt(c, CURLOPT_READDATA, &source);
  curl_easy_setopt(
      c, CURLOPT_READFUNCTION, +[](char* p, std::size_t size, std::size_t k, void* user) -> std::size_t {
        auto& s = *static_cast<Source*>(user);
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(size * k, s.n - s.at));
        fillPattern(p, s.at, m);
        s.at += m;
        return m;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t, std::size_t k, void* user) -> std::size_t {
        static_cast<Fetched*>(user)->text.append(p, k);
        return k;
      });
  v.perform(f);
  return f;
}

class LargeBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  }
  // The service lets answers and uploads of any size through, one client's as large as anyone's.
  DevServer dev{{.args = {"--max-answer", "1024G", "--max-body", "1024G", "--request-timeout", "10m",
                          "--client-share", "1"}}};
};

// Answers with a declared length arrive byte for byte however large, and so does the one after.
TEST_F(LargeBodies, AnswersWithALengthOfAnySizeArriveByteForByte) {
  PatternApp app;
  Machine m(dev.init());
  const auto url = m.expose(app.port());
  const pid_t agent = m.agentPid();
  const std::uint64_t size = kInstrumented ? std::uint64_t{256} << 20 : std::uint64_t{2} << 30;
  for (const std::uint64_t n : {size, std::uint64_t{1}, std::uint64_t{(1 << 20) + 1}}) {
    const auto f = fetch(url + "/length/" + std::to_string(n));
    EXPECT_EQ(f.code, CURLE_OK) << n;
    EXPECT_EQ(f.status, 200) << n;
    EXPECT_EQ(f.bytes, n);
    EXPECT_FALSE(f.badAt) << n << ": first wrong byte at " << *f.badAt;
  }
  EXPECT_EQ(m.agentPid(), agent);
  EXPECT_EQ(m.agentLog(), "");
}

// An app that dies halfway through a declared body: the visitor gets the half that came and sees
// the answer end early; the same agent answers the next visitor.
TEST_F(LargeBodies, AppDyingHalfwayCutsOnlyItsAnswer) {
  PatternApp app;
  Machine m(dev.init());
  const auto url = m.expose(app.port());
  const pid_t agent = m.agentPid();
  constexpr std::uint64_t kSize = 64 << 20;
  const auto f = fetch(url + "/cut/" + std::to_string(kSize));
  EXPECT_EQ(f.status, 200);
  EXPECT_NE(f.code, CURLE_OK) << "the visitor should see its answer end before its length";
  EXPECT_LE(f.bytes, kSize / 2);
  EXPECT_FALSE(f.badAt);
  const auto next = fetch(url + "/other");
  EXPECT_EQ(next.code, CURLE_OK);
  EXPECT_EQ(next.text, "small");
  EXPECT_EQ(m.agentPid(), agent);
}

// Uploads reach the app byte for byte, a large one as it comes and a small one whole, through the
// same agent.
TEST_F(LargeBodies, UploadsReachTheAppByteForByte) {
  PatternApp app;
  Machine m(dev.init());
  const auto url = m.expose(app.port());
  const pid_t agent = m.agentPid();
  const std::uint64_t size = kInstrumented ? std::uint64_t{128} << 20 : std::uint64_t{1} << 30;
  for (const std::uint64_t n : {size, std::uint64_t{1000}, std::uint64_t{(256 << 10) + 1}}) {
    const auto f = upload(url + "/check", n);
    EXPECT_EQ(f.code, CURLE_OK) << n;
    EXPECT_EQ(f.status, 200) << n;
    EXPECT_EQ(f.text, std::to_string(n) + " bytes");
  }
  EXPECT_EQ(m.agentPid(), agent);
  EXPECT_EQ(m.agentLog(), "");
}

// An answer without a length is held by the agent and then arrives whole.
TEST_F(LargeBodies, AnswerWithoutALengthArrivesWhole) {
  PatternApp app;
  Machine m(dev.init());
  const auto url = m.expose(app.port());
  const std::uint64_t size = (kInstrumented ? 64 : 300) << 20;
  const auto f = fetch(url + "/chunked/" + std::to_string(size));
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.bytes, size);
  EXPECT_FALSE(f.badAt);
}

// While an answer is on its way (the app holds it halfway), `expose` registers another tunnel
// without waiting for the answer's end, pings keep coming and the agent stays connected; then the
// answer completes and both tunnels serve.
TEST_F(LargeBodies, LongAnswerHoldsUpNeitherExposeNorTheConnection) {
  DevServer quick({.args = {"--max-answer", "1024G", "--ping-interval", "200ms", "--idle-timeout", "1s",
                            "--request-timeout", "10m"}});
  PatternApp app;
  Machine m(quick.init());
  const auto url = m.expose(app.port());
  const pid_t agent = m.agentPid();
  constexpr std::uint64_t kSize = 32 << 20;
  auto download =
      std::async(std::launch::async, [&] { return fetch(url + "/held/" + std::to_string(kSize)); });
  ASSERT_TRUE(app.waitHeld(30s));

  test::HttpServer other([](const test::HttpRequest&) { return test::textReply(200, "other"); });
  const auto second = m.expose(std::to_string(other.port()));
  EXPECT_NE(second, url);
  EXPECT_EQ(download.wait_for(0s), std::future_status::timeout) << "the answer ended before expose returned";
  std::this_thread::sleep_for(2s);  // several pings and idle limits pass while the answer is held
  app.release();
  const auto f = download.get();
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.bytes, kSize);
  EXPECT_FALSE(f.badAt);
  EXPECT_EQ(visit(second).body, "other");
  EXPECT_EQ(fetch(url + "/after").text, "small");
  EXPECT_EQ(m.agentPid(), agent);
  EXPECT_EQ(m.agentLog(), "");
}

}  // namespace
}  // namespace ravesk

int main(int argc, char** argv) {
  ravesk::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  // Orphaned descendants (the agents that `expose` starts) become this process's children.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
