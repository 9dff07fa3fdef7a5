// Throughput of the envelope codec on relayed requests and responses, beside memcpy of the same
// body in the same run, and of base64 alone. Compare the bytes/s of one run: the codec's share of
// the physical limit is Encode (or Decode) bytes/s over Memcpy bytes/s at the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "base/base64.hpp"
#include "protocol/protocol.hpp"

namespace {

using ravesk::protocol::Envelope;

// The fixed seed gives the same bytes for the same n in every run, so the cases work on equal
// data. Whole 8-byte words are copied in first and the tail is drawn byte by byte: for n = 13 the
// first loop fills 0 to 7, the second starts at 13 / 8 * 8 = 8 and fills 8 to 12.
std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (std::size_t i = n / 8 * 8; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

Envelope request(std::string body) {
  Envelope env;
  env.Type = ravesk::protocol::type::HTTPRequest;
  auto& r = env.HTTPRequest.emplace();
  r.RequestID = "req-0123456789abcdef";
  r.Host = "demo.localhost:8080";
  r.Method = "POST";
  r.Path = "/upload/file.bin";
  r.Headers = {{"Content-Type", {"application/octet-stream"}}, {"User-Agent", {"curl/7.88.1"}}};
  // The body is taken by value and moved in, so the 64 MiB temporary from make is not copied on
  // its way into the envelope.
  r.Body = std::move(body);
  return env;
}

Envelope response(std::string body) {
  Envelope env;
  env.Type = ravesk::protocol::type::HTTPResponse;
  auto& r = env.HTTPResponse.emplace();
  r.RequestID = "req-0123456789abcdef";
  r.Status = 200;
  r.Headers = {{"Content-Type", {"application/octet-stream"}}, {"Server", {"nginx"}}};
  r.Body = std::move(body);
  return env;
}

Envelope make(bool isRequest, std::size_t n) {
  return isRequest ? request(randomBytes(n)) : response(randomBytes(n));
}

// Arguments: body size, 1 for http_request or 0 for http_response.
void sizes(benchmark::internal::Benchmark* b) {
  // Sizes of 1 KiB, 64 KiB, 1 MiB and 64 MiB, each registered once per direction: eight cases per
  // benchmark.
  for (const long n : {1L << 10, 64L << 10, 1L << 20, 64L << 20}) {
    b->Args({n, 1});
    b->Args({n, 0});
  }
  b->ArgNames({"body", "request"});
}

void BM_Memcpy(benchmark::State& state) {
  const auto src = randomBytes(static_cast<std::size_t>(state.range(0)));
  // Allocated before the loop so that the timed part is the copy alone.
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the written bytes as read; without it the copy could be dropped as
    // having no effect.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20);

void BM_EnvelopeEncode(benchmark::State& state) {
  const auto env = make(state.range(1) != 0, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = ravesk::protocol::Encode(env);
    benchmark::DoNotOptimize(text.data());
  }
  // Counts body bytes, not the length of the encoded text, so that the rate can be set against
  // BM_Memcpy at the same size.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnvelopeEncode)->Apply(sizes);

void BM_EnvelopeDecode(benchmark::State& state) {
  // Encoded once outside the loop, which leaves Decode as the timed work.
  const auto text =
      ravesk::protocol::Encode(make(state.range(1) != 0, static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto env = ravesk::protocol::Decode(text);
    if (!env) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnvelopeDecode)->Apply(sizes);

void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A new string per iteration, so the growth of its buffer is timed along with the encoding.
    std::string out;
    ravesk::base64::append(out, bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20);

void BM_Base64Decode(benchmark::State& state) {
  const auto text = ravesk::base64::encode(randomBytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto out = ravesk::base64::decode(text);
    benchmark::DoNotOptimize(out);
  }
  // The rate is in decoded bytes; the base64 text read is about a third longer.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20);

}  // namespace

BENCHMARK_MAIN();
