// The byte form of the envelopes the agent writes, and what the decoder accepts and rejects.

#include <gtest/gtest.h>

#include "protocol/protocol.hpp"

namespace ravesk::protocol {
namespace {

// An envelope of `type` with what `fill` sets.
template <class F>
Envelope env(std::string type, F fill) {
  Envelope e;
  e.Type = std::move(type);
  fill(e);
  return e;
}
Envelope env(std::string type) {
  return env(std::move(type), [](Envelope&) {});
}

TEST(ProtocolEncode, ExactBytes) {
  struct Case {
    const char* name;
    Envelope env;
    std::string wire;
  };
  const HTTPResponse bare{"r1", 204, {}, {}};
  const HTTPResponse full{
      "r2", -1, {{"X-Zed", {"<b>&c"}}, {"A", {"1", "2"}}, {"a", {}}}, std::string("\x00\xff hi", 5)};
  const Case cases[] = {
      {"pong has exactly type and an empty object", env("pong", [](auto& e) { e.Pong = Pong{}; }),
       "{\"type\":\"pong\",\"pong\":{}}\n"},
      {"hello with an empty table",
       env("agent_hello",
           [](auto& e) {
             e.AgentHello = AgentHello{"m", "t", {}};
           }),
       "{\"type\":\"agent_hello\",\"agent_hello\":{\"machine_id\":\"m\",\"token\":\"t\",\"hosts\":[]}}\n"},
      {"response with only id and status", env("http_response", [&](auto& e) { e.HTTPResponse = bare; }),
       "{\"type\":\"http_response\",\"http_response\":{\"request_id\":\"r1\",\"status\":204}}\n"},
      {"response with sorted headers, escapes and base64 body",
       env("http_response", [&](auto& e) { e.HTTPResponse = full; }),
       "{\"type\":\"http_response\",\"http_response\":{\"request_id\":\"r2\",\"status\":-1,\"headers\":{"
       "\"A\":[\"1\","
       "\"2\"],\"X-Zed\":[\"\\u003cb\\u003e\\u0026c\"],\"a\":[]},\"body\":\"AP8gaGk=\"}}\n"},
      {"tunnel_remove with only host",
       env("tunnel_remove",
           [](auto& e) {
             e.TunnelRemove = TunnelUpdate{"h", ""};
           }),
       "{\"type\":\"tunnel_remove\",\"tunnel_remove\":{\"host\":\"h\"}}\n"},
      {"tunnel_add without target",
       env("tunnel_add",
           [](auto& e) {
             e.TunnelAdd = TunnelUpdate{"h", ""};
           }),
       "{\"type\":\"tunnel_add\",\"tunnel_add\":{\"host\":\"h\"}}\n"},
      {"tunnel_add with target",
       env("tunnel_add",
           [](auto& e) {
             e.TunnelAdd = TunnelUpdate{"h", "http://127.0.0.1:3000/"};
           }),
       "{\"type\":\"tunnel_add\",\"tunnel_add\":{\"host\":\"h\",\"target\":\"http://127.0.0.1:3000/\"}}\n"},
      {"error message", env("error", [](auto& e) { e.Error = ErrorMessage{"unknown host target: a<b"}; }),
       "{\"type\":\"error\",\"error\":{\"message\":\"unknown host target: a\\u003cb\"}}\n"},
      {"empty type is still written", Envelope{}, "{\"type\":\"\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.env), c.wire) << c.name;
}

TEST(ProtocolDecode, AcceptedForms) {
  struct Case {
    const char* name;
    std::string message;
    Envelope want;
  };
  const Case cases[] = {
      {"trailing line feed", "{\"type\":\"ping\"}\n", env("ping")},
      {"ping with its object", "{\"type\":\"ping\",\"ping\":{}}",
       env("ping", [](auto& e) { e.Ping = Ping{}; })},
      {"only the first of two objects", "{\"type\":\"ping\"}{\"type\":\"pong\"} trailing garbage [",
       env("ping")},
      {"null message", "null", Envelope{}},
      {"object without type", "{\"other\":1}", Envelope{}},
      {"key in capitals, value kept as sent", "{\"TYPE\":\"PING\"}", env("PING")},
      {"the last member setting a field wins, folded or not", "{\"type\":\"a\",\"Type\":\"b\"}", env("b")},
      {"a folded key then the exact one", "{\"TyPe\":\"b\",\"type\":\"a\"}", env("a")},
      {"null payload is absent", "{\"type\":\"tunnel_add\",\"tunnel_add\":null}", env("tunnel_add")},
      {"unknown members at any depth",
       "{\"x\":[[[{\"y\":{}}]]],\"type\":\"tunnel_add\",\"tunnel_add\":{\"host\":\"h\",\"deep\":{\"z\":[1,{}]"
       "}}}",
       env("tunnel_add",
           [](auto& e) {
             e.TunnelAdd = TunnelUpdate{"h", ""};
           })},
      {"request with body and headers",
       "{\"type\":\"http_request\",\"http_request\":{\"request_id\":\"r\",\"host\":\"h\",\"method\":\"POST\","
       "\"path\":\"/a b\",\"query\":\"q=1\",\"headers\":{\"X\":[\"1\",\"2\"]},\"body\":\"aGk=\"}}",
       env("http_request",
           [](auto& e) {
             e.HTTPRequest = HTTPRequest{"r", "h", "POST", "/a b", "q=1", {{"X", {"1", "2"}}}, "hi"};
           })},
  };
  for (const auto& c : cases) {
    const auto got = Decode(c.message);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ProtocolDecode, RejectedFormsNameTheProblem) {
  struct Case {
    const char* name;
    std::string message;
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {"empty", "", "unexpected EOF"},
      {"white space only", " \r\n\t", "unexpected EOF"},
      {"cut short", "{\"type\":", "unexpected EOF"},
      {"not JSON", "hello", "invalid JSON"},
      {"number value", "42", "cannot decode a number"},
      {"string value", "\"ping\"", "cannot decode a string"},
      {"array value", "[{\"type\":\"ping\"}]", "cannot decode an array"},
      {"number for type", "{\"type\":1}", "\"type\""},
      {"string for headers", "{\"type\":\"http_request\",\"http_request\":{\"headers\":\"x\"}}", "headers"},
      {"header value not an array",
       "{\"type\":\"http_request\",\"http_request\":{\"headers\":{\"X\":\"1\"}}}", "headers.X"},
      {"header value with a number", "{\"type\":\"http_request\",\"http_request\":{\"headers\":{\"X\":[1]}}}",
       "headers.X"},
      {"body not base64", "{\"type\":\"http_request\",\"http_request\":{\"body\":\"not base64!\"}}",
       "http_request.body"},
      {"body without padding", "{\"type\":\"http_response\",\"http_response\":{\"body\":\"aGk\"}}",
       "http_response.body"},
      {"payload not an object", "{\"type\":\"tunnel_add\",\"tunnel_add\":\"h\"}", "tunnel_add"},
  };
  for (const auto& c : cases) {
    const auto got = Decode(c.message);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos)
        << c.name << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace ravesk::protocol
