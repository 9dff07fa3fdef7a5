// Throughput of the JSON string escaping and base64 paths that carry relayed bodies.
#include <benchmark/benchmark.h>

#include <random>

#include "base/base64.hpp"
#include "json/writer.hpp"

namespace {

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_AppendStringAscii(benchmark::State& state) {
  // A run of one letter that needs no JSON escape, so this measures plain text and says nothing of
  // the cost of escaping.
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    std::string out;
    ravesk::json::appendString(out, text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Range runs both ends and the powers of 8 between them: 1024, 4096, 32768, 262144, 2097152,
// 16777216 and 67108864.
BENCHMARK(BM_AppendStringAscii)->Range(1 << 10, 64 << 20);

void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    ravesk::base64::append(out, bytes);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Range(1 << 10, 64 << 20);

void BM_Base64Decode(benchmark::State& state) {
  std::string text;
  // Prepared before the loop, so the encoding is not part of the decoding time.
  ravesk::base64::append(text, randomBytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto out = ravesk::base64::decode(text);
    benchmark::DoNotOptimize(out);
  }
  // Counts the decoded size, which makes the figure comparable with BM_Base64Encode.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Range(1 << 10, 64 << 20);

}  // namespace
