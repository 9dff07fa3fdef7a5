// Any bytes as one request to the agent's local control API: Beast's parser with the server's
// limits, then the router. The answer must be one the API gives, and written as the server writes
// it, it must read back as the same status and body.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "check.hpp"
#include "embeddedagent/local_api.hpp"
#include "http_parse.hpp"

using namespace ravesk;
namespace bhttp = boost::beast::http;

namespace {

bool validFieldValue(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(1 << 20);
  if (!fuzz::parseAll(parser, fuzz::bytes(data, size))) return 0;
  auto& req = parser.get();
  embeddedagent::ApiRequest ar;
  ar.method = std::string(req.method_string());
  ar.target = std::string(req.target());
  for (const auto& f : req) ar.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  ar.body = req.body();

  // The inspector's routes over two recorded exchanges, the second with a cut body; replays are
  // answered by a stand-in for the local service.
  auto table = embeddedagent::newTargets();
  table->set("app.test", "http://127.0.0.1:3000");
  auto inspector = std::make_shared<inspector::InspectorSettings>();
  inspector->recorder = std::make_shared<inspector::Recorder>();
  inspector->port = 4317;
  inspector->forward = [](const std::string&, const protocol::HTTPRequest& r) -> inspector::Replayed {
    inspector::Replayed out;
    out.response.Status = r.Body.empty() ? 204 : 200;
    out.response.Body = r.Body;
    return out;
  };
  for (const std::size_t bodySize : {std::size_t(3), inspector::Recorder::kBodyLimit + 1}) {
    protocol::HTTPRequest r;
    r.Host = "app.test";
    r.Method = "POST";
    r.Path = "/hook";
    r.Query = "a=1";
    r.Headers = {{"Content-Type", {"application/json"}}};
    r.Body.assign(bodySize, 'b');
    auto x = inspector::requestRecord(std::move(r), std::chrono::system_clock::now());
    inspector::completeRecord(x, protocol::HTTPResponse{"", 200, {}, "\xff"}, {}, {});
    inspector->recorder->record(std::move(x));
  }

  int sent = 0;
  const auto api = embeddedagent::LocalAPI(
      table,
      [&](const protocol::Envelope& env) {
        ++sent;
        fuzz::checkSendable(env);
        return Result<void>{};
      },
      4317, inspector);
  const auto answer = api.handle(ar);

  static const std::set<int> kStatuses = {200, 201, 204, 301, 400, 403, 404, 405, 409, 502};
  fuzz::check(kStatuses.contains(answer.status), "the status is one the API gives");
  fuzz::check(answer.contentLength == (answer.status != 204), "only 204 goes without a length");
  fuzz::check(answer.status != 204 || answer.body.empty(), "a 204 has no body");
  fuzz::check(sent == ((answer.status == 201 || answer.status == 204) ? 1 : 0), "changes are announced once");
  for (const auto& [name, value] : answer.headers) {
    fuzz::check(!name.empty() && validFieldValue(name) && validFieldValue(value), "header lines are clean");
  }

  // The server's writing of the answer, read back.
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(answer.status));
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  if (answer.contentLength) res.content_length(answer.body.size());
  res.body() = answer.body;
  std::ostringstream wire;
  wire << res;
  bhttp::response_parser<bhttp::string_body> back;
  // A redirect's Location repeats the request's target, escaped: its head may be larger than the
  // request's (at most 8 KiB) and than the parser's default limit, which no client imposes.
  back.header_limit(64 * 1024);
  fuzz::check(fuzz::parseAll(back, wire.str()), "the answer parses");
  fuzz::check(back.get().result_int() == static_cast<unsigned>(answer.status), "the status reads back");
  fuzz::check(back.get().body() == answer.body, "the body matches its length");
  return 0;
}
