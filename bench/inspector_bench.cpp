// The inspector's filtered list, as the page asks for it on each poll while a filter is typed, over
// 100 recorded requests whose bodies came gzipped: each body was decoded once when it was recorded,
// so a poll only searches. Reports the recorder's memory as `recorded_MiB`.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "inspector/inspector.hpp"
#include "inspector/recorder.hpp"

namespace {

using namespace ravesk::inspector;

std::string gzipped(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A JSON body of about `n` bytes: records with varied words, compressing well as JSON does.
std::string jsonBody(std::size_t n, unsigned seed) {
  static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  std::mt19937 rng(seed);
  std::string s = "{\"items\":[";
  while (s.size() < n)
    s += "{\"id\":" + std::to_string(rng() % 100000) + ",\"name\":\"" + words[rng() % 8] + "\"},";
  s += "{}]}";
  return s;
}

void BM_FilteredList(benchmark::State& state, const char* filter) {
  auto recorder = std::make_shared<Recorder>();
  // 100 gzipped POSTs of JSON (of state.range(0) bytes each, decoded): a poll searches their decoded
  // starts, as many as the recorder's memory holds.
  for (unsigned i = 0; i < 100; ++i) {
    Exchange x;
    x.host = "app.tunnel.test";
    x.method = "POST";
    x.path = "/api/items/" + std::to_string(i);
    x.status = 200;
    x.requestHeaders = {{"Content-Type", {"application/json"}}, {"Content-Encoding", {"gzip"}}};
    x.requestBody = keepBody(gzipped(jsonBody(static_cast<std::size_t>(state.range(0)), i)));
    x.responseHeaders = {{"Content-Type", {"application/json"}}, {"Content-Encoding", {"gzip"}}};
    x.responseBody = keepBody(gzipped(jsonBody(4u << 10, 1000 + i)));
    recorder->record(std::move(x));
  }
  InspectorSettings settings;
  settings.recorder = recorder;
  settings.port = 4317;
  const TargetLookup none = [](const std::string&) { return std::optional<std::string>(); };
  ApiRequest req;
  req.method = "GET";
  req.headers = {{"Host", "127.0.0.1:4317"}};
  const std::vector<std::string> segments = {"local", "requests"};
  const std::string query = std::string("?filter=") + filter;
  for (auto _ : state) {
    auto r = handleInspector(settings, none, req, segments, query);
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(recorder->list().size());
  state.counters["recorded_MiB"] = static_cast<double>(recorder->bytes()) / (1 << 20);
}

// A word in no body: every decoded start is searched to its end. Bodies of 96 KiB (all 100 kept) and
// of 1 MiB (each searched in its first 256 KiB, as many as 16 MiB holds).
BENCHMARK_CAPTURE(BM_FilteredList, missing_word, "zulu")
    ->Arg(96 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
// Plain words and a negation, as typed.
BENCHMARK_CAPTURE(BM_FilteredList, words_and_negation, "post%20foxtrot%20-zulu")
    ->Arg(96 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
