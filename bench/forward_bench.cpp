// Forwarding a GET to a local keep-alive service, against a direct libcurl call of the same URL.
//
// The service runs in a child process (forked before any thread starts), so that the peak memory of
// this process is the client side's alone; each case reports it as `peak_rss_MiB`. Run one case on
// its own to read it for that case, e.g. bench_forward --benchmark_filter='BM_Forward/67108864$'
// (`/usr/bin/time -v` shows the larger of this process and the service).
// Every request goes to 127.0.0.1; the number of requests is bounded by Google Benchmark's timing.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "embeddedagent/forward.hpp"

namespace {

int g_port = 0;
pid_t g_child = -1;

// The service: answers "GET /<n>" with n bytes and keeps the connection open.
[[noreturn]] void serve(int listenFd) {
  for (;;) {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string in;
      std::string body;
      char buf[8192];
      for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(fd);
            return;
          }
          in.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t slash = in.find('/');
        const std::size_t size = std::strtoull(in.c_str() + slash + 1, nullptr, 10);
        in.erase(0, end + 4);
        if (body.size() != size) body.assign(size, 'x');
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(size) + "\r\n\r\n";
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE) < 0) break;
        std::size_t off = 0;
        while (off < body.size()) {
          const ssize_t n = ::send(fd, body.data() + off, body.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    }).detach();
  }
}

void startService() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  g_port = ntohs(addr.sin_port);
  g_child = ::fork();
  if (g_child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
    serve(fd);
  }
  ::close(fd);
}

// This process's peak resident memory so far, in MiB (the service's child process not included).
double peakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string urlFor(std::int64_t size) {
  return "http://127.0.0.1:" + std::to_string(g_port) + "/" + std::to_string(size);
}

void BM_Forward(benchmark::State& state) {
  const auto size = state.range(0);
  const std::string target = "http://127.0.0.1:" + std::to_string(g_port);
  ravesk::protocol::HTTPRequest req;
  req.RequestID = "bench";
  req.Method = "GET";
  req.Path = "/" + std::to_string(size);
  req.Headers = {{"Accept", {"*/*"}}, {"User-Agent", {"bench"}}};
  const auto ctx = ravesk::Context::background();
  for (auto _ : state) {
    auto resp = ravesk::embeddedagent::forwardRequest(ctx, target, req);
    if (!resp || resp->Body.size() != static_cast<std::size_t>(size)) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::DoNotOptimize(resp->Body.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

std::size_t append(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The best a program calling libcurl directly could do: one handle, kept alive, default options,
// the body appended to a buffer of the right size.
void BM_DirectCurl(benchmark::State& state) {
  const auto size = state.range(0);
  const std::string url = urlFor(size);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  for (auto _ : state) {
    std::string body;
    body.reserve(static_cast<std::size_t>(size));  // the best case: the size known in advance
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != static_cast<std::size_t>(size)) {
      state.SkipWithError("curl failed");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

BENCHMARK(BM_Forward)->Arg(64)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectCurl)->Arg(64)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  startService();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(g_child, SIGKILL);
  ::waitpid(g_child, nullptr, 0);
  return 0;
}
