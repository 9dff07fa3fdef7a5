// Any bytes as the messages of one agent connection to the development service, one message per
// line: the first must be an authenticated hello, the others announce or withdraw hosts and
// answer relayed requests. An answer must turn into a response the ingress can write, and a message
// decoded in parts with its answer's body passed on as it decodes must say what the whole does.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ascii.hpp"
#include "check.hpp"
#include "devserver/relay/relay.hpp"
#include "devserver/state/registry.hpp"

using namespace ravesk;
using namespace ravesk::devserver;

namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void checkResponse(std::string_view method, const protocol::HTTPResponse& res) {
  const auto out = responseFor(method, res);
  if (!out) {
    fuzz::check(res.Status < 200 || res.Status > 999, "a final status is answered");
    return;
  }
  fuzz::check(out->status == res.Status, "the status is the agent's");
  fuzz::check(out->hasBody == (method != "HEAD" && out->status != 204 && out->status != 304), "body rule");
  if (out->contentLength) {
    fuzz::check(out->status != 204, "no length on a 204");
    // Every Content-Length line of the agent spells the kept length.
    for (const auto& [name, values] : res.Headers) {
      if (!ascii::iequals(name, "Content-Length")) continue;
      for (std::string_view v : values) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
        fuzz::check(v == std::to_string(*out->contentLength), "the kept length is the agent's");
      }
    }
  }
  for (const auto& [name, value] : out->headers) {
    fuzz::check(isToken(name), "header names are tokens");
    fuzz::check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, "values are clean");
    fuzz::check(!ascii::iequals(name, "Content-Length") && !ascii::iequals(name, "Transfer-Encoding"),
                "the framing is the ingress's own");
  }
}

// What a decoder passes on of an answer's body: the last value it was given.
struct Sink final : protocol::BodySink {
  int starts = 0;
  std::string body;
  void bodyStart(const protocol::HTTPResponse& head) override {
    fuzz::check(head.Body.empty(), "a head comes without its body");
    ++starts;
    body.clear();
  }
  void bodyPart(std::string_view bytes) override { body += bytes; }
  void bodyEnd() override {}
};

// `line` decoded in parts of `part` bytes with bodies passed on must give what the whole gives.
void checkStreamed(std::string_view line, std::size_t part, const Result<protocol::Envelope>& whole) {
  Sink sink;
  protocol::Decoder d;
  d.streamBody(sink);
  Result<void> fed;
  for (std::size_t at = 0; fed && at < line.size(); at += part) fed = d.feed(line.substr(at, part));
  auto env = fed ? d.finish() : Result<protocol::Envelope>(std::unexpected(fed.error()));
  fuzz::check(env.has_value() == whole.has_value(), "streamed decoding succeeds where the whole does");
  if (!env) return;
  if (sink.starts > 0) {
    // A response replaced by null left the sink an empty body.
    fuzz::check(env->HTTPResponse.has_value() || sink.body.empty(), "a streamed body belongs to a response");
    if (env->HTTPResponse && env->HTTPResponse->Body.empty()) env->HTTPResponse->Body = sink.body;
  } else {
    fuzz::check(d.streamedText() == 0, "no text counted without a body passed on");
  }
  fuzz::check(*env == *whole, "streamed decoding gives the whole's envelope");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Registry registry({{"m1", "token-one"}, {"m2", "token-two"}}, "tunnel.test", 80);
  (void)registry.create("m1", 3000, "app");
  (void)registry.create("m1", 3001, "web");
  (void)registry.create("m2", 4000, "other");
  constexpr AgentId kAgent = 7;

  auto input = fuzz::bytes(data, size);
  bool ready = false;
  std::string machine;
  for (int n = 0; !input.empty(); ++n) {
    const auto eol = input.find('\n');
    const auto line = input.substr(0, eol);
    input.remove_prefix(eol == std::string_view::npos ? input.size() : eol + 1);
    auto env = protocol::Decode(line);
    if (ready) checkStreamed(line, 1 + static_cast<std::size_t>(n) % 7, env);
    if (!env) return 0;  // the service closes the connection
    if (!ready) {
      if (env->Type != protocol::type::AgentHello || !env->AgentHello) return 0;
      if (!registry.authenticate(env->AgentHello->MachineID, env->AgentHello->Token)) return 0;
      ready = true;
      machine = env->AgentHello->MachineID;
      for (const auto& host : env->AgentHello->Hosts) (void)registry.announce(kAgent, machine, host);
      for (const auto* t : registry.adoptUnserved(kAgent, machine)) {
        fuzz::check(t->machineId == machine && t->agent == kAgent, "only the machine's tunnels are adopted");
      }
      continue;
    }
    if (env->Type == protocol::type::HTTPResponse && env->HTTPResponse) {
      checkResponse(n % 2 ? "GET" : "HEAD", *env->HTTPResponse);
    } else if (env->Type == protocol::type::TunnelAdd && env->TunnelAdd) {
      const auto& host = env->TunnelAdd->Host;
      if (registry.announce(kAgent, machine, host)) {
        const auto* t = registry.byHost(host);
        fuzz::check(t != nullptr && t->machineId == machine && t->agent == kAgent,
                    "an announced host is ours");
      }
    } else if (env->Type == protocol::type::TunnelRemove && env->TunnelRemove) {
      registry.withdraw(kAgent, env->TunnelRemove->Host);
    }
  }
  for (const auto& m : registry.machines()) {
    if (m.id == machine) continue;
    for (const auto* t : registry.tunnelsOf(m.id)) fuzz::check(t->agent != kAgent, "no other machine's host");
  }
  return 0;
}
