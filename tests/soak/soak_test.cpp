// A long run of relays of mixed sizes and shapes through the real development service and the real
// agent to a local service that builds each answer from its request alone, so that every byte a
// visitor gets can be checked. The resident memory of the agent and of the service is sampled after
// a warm-up and at the end. RAVESK_SOAK_RELAYS sets the number of relays after the warm-up; the
// default keeps a CI run short (scripts/soak.sh runs the long one). The binary runs in a network
// namespace of its own.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "support/http_helpers.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/system.hpp"

namespace ravesk {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;

std::string gNetworkProblem;

constexpr std::size_t kMaxBody = 1 << 20;
constexpr int kVisitors = 4;  // at once; the agent still relays one request at a time

// Under the sanitizers the executables run several times slower and the runtimes hold freed memory
// back (ASan's quarantine alone may reach 256 MiB): the run is short and the memory figures are
// printed, not checked. Measured under ASan, 1000 relays after a warm-up of 314: the agent grew by
// 6 MiB and the development service by 122 MiB. In the normal build, 5000 relays after the
// warm-up below: the agent shrank by about 120 KiB, the service changed by at most 1.3 MiB.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kDefaultRelays = 100;
constexpr bool kCheckMemory = false;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kDefaultRelays = 300;
constexpr bool kCheckMemory = false;
#else
constexpr std::size_t kDefaultRelays = 5000;
constexpr bool kCheckMemory = true;
#endif
constexpr long kAgentGrowthLimitKiB = 1024;
constexpr long kDevServerGrowthLimitKiB = 4096;

// What the local service is asked to do; each shape checks a different path through the relay.
enum class Shape {
  Get,         // GET, an answer with a Content-Length
  GetChunked,  // GET, a chunked answer in chunks of uneven sizes
  GetGzip,     // GET, a gzip-encoded answer that the agent decodes (the visitor asked for no encoding)
  Head,        // HEAD, no body but the Content-Length of the GET answer
  PostEcho,    // POST, the body comes back
  PostDigest,  // POST, only the body's length and digest come back
  Query,       // GET with a query and a header of the visitor, which come back
};
constexpr Shape kShapes[] = {Shape::Get,      Shape::GetChunked, Shape::GetGzip, Shape::Head,
                             Shape::PostEcho, Shape::PostDigest, Shape::Query};

std::string_view nameOf(Shape s) {
  switch (s) {
    case Shape::Get: return "get";
    case Shape::GetChunked: return "chunked";
    case Shape::GetGzip: return "gzip";
    case Shape::Head: return "head";
    case Shape::PostEcho: return "echo";
    case Shape::PostDigest: return "digest";
    case Shape::Query: return "query";
  }
  return "?";
}

std::optional<Shape> shapeNamed(std::string_view name) {
  for (const auto s : kShapes) {
    if (nameOf(s) == name) return s;
  }
  return std::nullopt;
}

// `size` bytes that depend only on `seed`.
std::string bytesOf(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

std::string digestOf(std::string_view data) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (const unsigned char c : data) h = (h ^ c) * 0x100000001b3ull;
  std::ostringstream out;
  out << data.size() << ' ' << std::hex << std::setw(16) << std::setfill('0') << h;
  return out.str();
}

// A chunked answer of `body`, cut into chunks of sizes that vary with `seed`.
std::string chunkedAnswer(const std::string& body, std::uint64_t seed) {
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::mt19937_64 rng(seed);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min(body.size() - at, std::size_t{1} << (rng() % 18));
    std::ostringstream size;
    size << std::hex << n;
    out += size.str() + "\r\n";
    out.append(body, at, n);
    out += "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

// One relay of the run, all of it derived from its index.
struct Relay {
  Shape shape = Shape::Get;
  std::size_t size = 0;
  std::uint64_t seed = 0;

  std::string target() const {
    const auto path =
        "/" + std::string(nameOf(shape)) + "/" + std::to_string(size) + "/" + std::to_string(seed);
    return shape == Shape::Query ? path + "?a=" + std::to_string(seed) + "&b=%20x%2F" : path;
  }
};

Relay relayNumber(std::uint64_t i) {
  std::mt19937_64 rng(i);
  Relay r;
  r.shape = kShapes[rng() % std::size(kShapes)];
  r.seed = i;
  // Empty and largest bodies often, sizes in between spread evenly over their orders of magnitude.
  const auto pick = rng() % 20;
  if (pick == 0) {
    r.size = 0;
  } else if (pick == 1) {
    r.size = kMaxBody;
  } else {
    const auto bits = 1 + rng() % 20;
    r.size = std::size_t{1} << (bits - 1) | (rng() & ((std::size_t{1} << (bits - 1)) - 1));
  }
  return r;
}

// The local service: every answer follows from the request's target, headers and body.
HttpReply serve(const HttpRequest& req) {
  std::string_view t = req.target;
  const auto field = [&t] {
    t.remove_prefix(1);
    const auto end = t.find_first_of("/?");
    const auto out = t.substr(0, end);
    t.remove_prefix(end == std::string_view::npos ? t.size() : end);
    return out;
  };
  const auto shape = shapeNamed(field());
  std::size_t size = 0;
  std::uint64_t seed = 0;
  const auto sizeText = field(), seedText = field();
  std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
  std::from_chars(seedText.data(), seedText.data() + seedText.size(), seed);
  if (!shape || size > kMaxBody) return test::textReply(400, "unknown request " + req.target);

  HttpReply r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  switch (*shape) {
    case Shape::Get:
    case Shape::Head: r.body = bytesOf(size, seed); break;
    case Shape::GetChunked: return test::rawReply(chunkedAnswer(bytesOf(size, seed), seed));
    case Shape::GetGzip:
      r.headers.emplace_back("Content-Encoding", "gzip");
      r.body = test::gzipped(bytesOf(size, seed));
      break;
    case Shape::PostEcho: r.body = req.body; break;
    case Shape::PostDigest: r.body = digestOf(req.body); break;
    case Shape::Query:
      r.body = std::string(t.substr(t.find('?') + 1)) + "|" + req.header("X-Soak").value_or("(none)");
      break;
  }
  return r;
}

// Sends `relay` and checks what came back; an empty string when all is as it must be.
std::string check(test::Visitor& visitor, const std::string& url, const Relay& relay, std::uint64_t& bytes) {
  const auto payload = bytesOf(relay.size, relay.seed);
  test::Visit v;
  std::string want;
  switch (relay.shape) {
    case Shape::Get:
    case Shape::GetChunked:
    case Shape::GetGzip:
      v = visitor.send(url + relay.target());
      want = payload;
      break;
    case Shape::Head: v = visitor.send(url + relay.target(), "HEAD"); break;
    case Shape::PostEcho:
      v = visitor.send(url + relay.target(), "POST", payload);
      want = payload;
      break;
    case Shape::PostDigest:
      v = visitor.send(url + relay.target(), "POST", payload);
      want = digestOf(payload);
      break;
    case Shape::Query:
      v = visitor.send(url + relay.target(), "GET", {}, {"X-Soak: " + std::to_string(relay.seed)});
      want = "a=" + std::to_string(relay.seed) + "&b=%20x%2F|" + std::to_string(relay.seed);
      break;
  }
  const bool sentBody = relay.shape == Shape::PostEcho || relay.shape == Shape::PostDigest;
  bytes += v.body.size() + (sentBody ? payload.size() : 0);
  std::ostringstream why;
  why << nameOf(relay.shape) << " of " << relay.size << " bytes (seed " << relay.seed << "): ";
  if (!v.error.empty() || v.status != 200) {
    why << "status " << v.status << " " << v.error << " " << v.body.substr(0, 200);
    return why.str();
  }
  if (relay.shape == Shape::Head && v.headers["content-length"] != std::to_string(relay.size)) {
    why << "Content-Length " << v.headers["content-length"];
    return why.str();
  }
  if (relay.shape == Shape::GetGzip && v.headers.contains("content-encoding")) {
    why << "still gzip-encoded";
    return why.str();
  }
  if (v.body != want) {
    std::size_t at = 0;
    while (at < v.body.size() && at < want.size() && v.body[at] == want[at]) ++at;
    why << v.body.size() << " bytes instead of " << want.size() << ", first difference at " << at;
    return why.str();
  }
  return "";
}

struct Memory {
  long agent = 0, devserver = 0;  // VmRSS in KiB
};

Memory sample(pid_t agent, pid_t devserver) {
  return {test::procStatus(agent, "VmRSS").value_or(-1), test::procStatus(devserver, "VmRSS").value_or(-1)};
}

std::size_t relaysToRun() {
  const char* text = std::getenv("RAVESK_SOAK_RELAYS");
  if (text == nullptr || *text == '\0') return kDefaultRelays;
  std::size_t n = 0;
  const auto end = text + std::strlen(text);
  if (const auto [ptr, ec] = std::from_chars(text, end, n); ec != std::errc() || ptr != end || n == 0) {
    ADD_FAILURE() << "RAVESK_SOAK_RELAYS must be a positive number, not \"" << text << "\"";
    return 0;
  }
  return n;
}

// Runs `relays` from `kVisitors` visitors at once; returns the failures' descriptions (at most a
// few: the run stops early once anything went wrong) and adds the bytes carried to `bytes`.
// `progress`, if set, is called with the number of relays done after each one.
std::vector<std::string> runRelays(const std::string& url, const std::vector<Relay>& relays,
                                   std::atomic<std::uint64_t>& bytes,
                                   const std::function<void(std::size_t)>& progress) {
  std::atomic<std::size_t> next = 0, done = 0;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> visitors;
  for (int t = 0; t < kVisitors; ++t) {
    visitors.emplace_back([&] {
      test::Visitor visitor;
      std::uint64_t carried = 0;
      for (std::size_t i = next++; i < relays.size(); i = next++) {
        if (auto why = check(visitor, url, relays[i], carried); !why.empty()) {
          std::lock_guard lock(mu);
          failures.push_back("relay " + std::to_string(i) + ": " + why);
          if (failures.size() >= 5) next = relays.size();
        }
        if (progress) progress(++done);
      }
      bytes += carried;
    });
  }
  for (auto& v : visitors) v.join();
  return failures;
}

TEST(Soak, MixedRelaysArriveByteExactAndMemoryStaysFlat) {
  if (!gNetworkProblem.empty()) GTEST_SKIP() << "no private network namespace: " << gNetworkProblem;
  const std::size_t count = relaysToRun();
  ASSERT_GT(count, 0u);

  HttpServer app(serve, std::nullopt, test::RequestLog::CountOnly);
  test::DevServer dev;
  test::Machine machine(dev.init());
  const auto url = machine.expose(std::to_string(app.port()));
  const pid_t agent = machine.agentPid();
  ASSERT_GT(agent, 0);

  // Warm-up: every shape with an empty and a largest body, then up to 2000 of the mix. The agent's
  // resident memory reaches its plateau only after some hundreds of relays (measured: 950 KiB more
  // after 5000 relays than after 300, and no more than that after 100 000).
  std::vector<Relay> warmUp;
  for (const auto shape : kShapes) {
    for (const std::size_t size : {std::size_t{0}, kMaxBody}) warmUp.push_back({shape, size, warmUp.size()});
  }
  for (std::uint64_t i = 0; i < std::min<std::size_t>(count, 2000); ++i) {
    warmUp.push_back(relayNumber(std::uint64_t{1} << 40 | i));
  }
  // Last, as many relays with the largest bodies as the agent keeps for its request inspector, so
  // that those records hold their most before the first sample (they are bounded, not a leak).
  for (std::size_t i = 0; i < 100; ++i) {
    warmUp.push_back({kShapes[i % std::size(kShapes)], kMaxBody, warmUp.size()});
  }
  std::atomic<std::uint64_t> bytes = 0;
  auto failures = runRelays(url, warmUp, bytes, nullptr);
  ASSERT_EQ(failures, std::vector<std::string>{});
  const Memory before = sample(agent, dev.pid());

  std::vector<Relay> relays;
  relays.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) relays.push_back(relayNumber(i));
  bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  const std::size_t every = std::max<std::size_t>(count / 10, 1000);
  failures = runRelays(url, relays, bytes, [&](std::size_t done) {
    if (done % every != 0) return;
    const auto m = sample(agent, dev.pid());
    std::ostringstream line;
    line << "[soak] " << done << " relays, " << std::fixed << std::setprecision(0) << seconds()
         << " s, agent VmRSS " << m.agent << " KiB, devserver VmRSS " << m.devserver << " KiB\n";
    std::cout << line.str() << std::flush;
  });
  const double took = seconds();
  EXPECT_EQ(failures, std::vector<std::string>{});
  const Memory after = sample(agent, dev.pid());

  std::cout << std::fixed << std::setprecision(1) << "[soak] " << count << " relays after a warm-up of "
            << warmUp.size() << ", " << static_cast<double>(bytes) / (1 << 20) << " MiB of bodies, " << took
            << " s\n"
            << "[soak] agent VmRSS " << before.agent << " KiB after the warm-up, " << after.agent
            << " KiB at the end (peak " << test::procStatus(agent, "VmHWM").value_or(-1) << " KiB)\n"
            << "[soak] devserver VmRSS " << before.devserver << " KiB after the warm-up, " << after.devserver
            << " KiB at the end (peak " << test::procStatus(dev.pid(), "VmHWM").value_or(-1) << " KiB)\n";

  // Every relay went through the one agent, which logged no failure.
  EXPECT_EQ(machine.agentPid(), agent);
  EXPECT_EQ(machine.agentLog(), "");
  EXPECT_EQ(app.received(), warmUp.size() + count);
  EXPECT_EQ(dev.err().find("Sanitizer"), std::string::npos) << dev.err();
  if (!kCheckMemory) return;
  EXPECT_LE(after.agent - before.agent, kAgentGrowthLimitKiB);
  EXPECT_LE(after.devserver - before.devserver, kDevServerGrowthLimitKiB);
}

}  // namespace
}  // namespace ravesk

int main(int argc, char** argv) {
  ravesk::gNetworkProblem = ravesk::test::enterPrivateNetwork();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
