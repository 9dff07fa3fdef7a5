// Any bytes as the messages of one agent connection to the development service, one message per
// line: the first must be an authenticated hello, the others announce or withdraw hosts and
// answer relayed requests. An answer must turn into a response the ingress can write.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ascii.hpp"
#include "check.hpp"
#include "devserver/registry.hpp"
#include "devserver/relay.hpp"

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
  if (out->hasBody) fuzz::check(out->contentLength == std::to_string(res.Body.size()), "own length");
  if (out->contentLength) {
    fuzz::check(!out->contentLength->empty() &&
                    out->contentLength->find_first_not_of("0123456789") == std::string::npos,
                "the length is a number");
  }
  for (const auto& [name, value] : out->headers) {
    fuzz::check(isToken(name), "header names are tokens");
    fuzz::check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, "values are clean");
    fuzz::check(!ascii::iequals(name, "Content-Length") && !ascii::iequals(name, "Transfer-Encoding"),
                "the framing is the ingress's own");
  }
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
