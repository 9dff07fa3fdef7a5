#include "protocol/protocol.hpp"

#include <array>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ravesk::protocol {

namespace {

using json::FieldsTarget;
using std::make_unique;

constexpr std::array<std::string_view, 3> kHelloKeys = {"machine_id", "token", "hosts"};
struct AgentHelloTarget final : FieldsTarget {
  explicit AgentHelloTarget(AgentHello& v)
      : FieldsTarget("agent_hello", kHelloKeys,
                     json::fields(make_unique<json::StringTarget>(v.MachineID),
                                  make_unique<json::StringTarget>(v.Token),
                                  make_unique<json::StringListTarget>(v.Hosts))) {}
};

constexpr std::array<std::string_view, 1> kAckKeys = {"hosts"};
struct AgentAckTarget final : FieldsTarget {
  explicit AgentAckTarget(AgentAck& v)
      : FieldsTarget("agent_ack", kAckKeys, json::fields(make_unique<json::StringListTarget>(v.Hosts))) {}
};

struct PingTarget final : FieldsTarget {
  explicit PingTarget(Ping&) : FieldsTarget("ping", {}, {}) {}
};
struct PongTarget final : FieldsTarget {
  explicit PongTarget(Pong&) : FieldsTarget("pong", {}, {}) {}
};

constexpr std::array<std::string_view, 2> kUpdateKeys = {"host", "target"};
struct TunnelUpdateTarget final : FieldsTarget {
  explicit TunnelUpdateTarget(TunnelUpdate& v)
      : FieldsTarget("a tunnel update", kUpdateKeys,
                     json::fields(make_unique<json::StringTarget>(v.Host),
                                  make_unique<json::StringTarget>(v.Target))) {}
};

constexpr std::array<std::string_view, 7> kRequestKeys = {"request_id", "host",    "method", "path",
                                                          "query",      "headers", "body"};
struct HTTPRequestTarget final : FieldsTarget {
  explicit HTTPRequestTarget(HTTPRequest& v)
      : FieldsTarget(
            "http_request", kRequestKeys,
            json::fields(make_unique<json::StringTarget>(v.RequestID),
                         make_unique<json::StringTarget>(v.Host), make_unique<json::StringTarget>(v.Method),
                         make_unique<json::StringTarget>(v.Path), make_unique<json::StringTarget>(v.Query),
                         make_unique<json::HeaderMapTarget>(v.Headers),
                         make_unique<json::BytesTarget>(v.Body))) {}
};

constexpr std::array<std::string_view, 4> kResponseKeys = {"request_id", "status", "headers", "body"};
struct HTTPResponseTarget final : FieldsTarget {
  explicit HTTPResponseTarget(HTTPResponse& v)
      : FieldsTarget("http_response", kResponseKeys,
                     json::fields(make_unique<json::StringTarget>(v.RequestID),
                                  make_unique<json::Int64Target>(v.Status),
                                  make_unique<json::HeaderMapTarget>(v.Headers),
                                  make_unique<json::BytesTarget>(v.Body))) {}
};

constexpr std::array<std::string_view, 1> kErrorKeys = {"message"};
struct ErrorMessageTarget final : FieldsTarget {
  explicit ErrorMessageTarget(ErrorMessage& v)
      : FieldsTarget("error", kErrorKeys, json::fields(make_unique<json::StringTarget>(v.Message))) {}
};

constexpr std::array<std::string_view, 10> kEnvelopeKeys = {
    "type",       "agent_hello",   "agent_ack",    "ping",          "pong",
    "tunnel_add", "tunnel_remove", "http_request", "http_response", "error"};
struct EnvelopeTarget final : FieldsTarget {
  explicit EnvelopeTarget(Envelope& e)
      : FieldsTarget(
            "an envelope object", kEnvelopeKeys,
            json::fields(make_unique<json::StringTarget>(e.Type),
                         make_unique<json::OptionalTarget<AgentHello, AgentHelloTarget>>(e.AgentHello),
                         make_unique<json::OptionalTarget<AgentAck, AgentAckTarget>>(e.AgentAck),
                         make_unique<json::OptionalTarget<Ping, PingTarget>>(e.Ping),
                         make_unique<json::OptionalTarget<Pong, PongTarget>>(e.Pong),
                         make_unique<json::OptionalTarget<TunnelUpdate, TunnelUpdateTarget>>(e.TunnelAdd),
                         make_unique<json::OptionalTarget<TunnelUpdate, TunnelUpdateTarget>>(e.TunnelRemove),
                         make_unique<json::OptionalTarget<HTTPRequest, HTTPRequestTarget>>(e.HTTPRequest),
                         make_unique<json::OptionalTarget<HTTPResponse, HTTPResponseTarget>>(e.HTTPResponse),
                         make_unique<json::OptionalTarget<ErrorMessage, ErrorMessageTarget>>(e.Error))) {}
};

void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

void writeHeaders(json::Writer& w, const HeaderMap& headers) {
  w.beginObject();
  for (const auto& [name, values] : headers) {  // std::map: ascending byte order
    w.key(name);
    writeStrings(w, values);
  }
  w.endObject();
}

// Writes "key": value only when the string is not empty.
void optionalString(json::Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.key(key);
  w.string(value);
}

}  // namespace

void EncodeTo(std::string& out, const Envelope& env) {
  // Bodies dominate the size of large messages: reserve for their base64 form up front.
  std::size_t bodies = 0;
  if (env.HTTPRequest) bodies += env.HTTPRequest->Body.size();
  if (env.HTTPResponse) bodies += env.HTTPResponse->Body.size();
  out.reserve(out.size() + 256 + (bodies + 2) / 3 * 4);

  json::Writer w(out);
  w.beginObject();
  w.key("type");
  w.string(env.Type);
  if (const auto& h = env.AgentHello) {
    w.key("agent_hello");
    w.beginObject();
    w.key("machine_id");
    w.string(h->MachineID);
    w.key("token");
    w.string(h->Token);
    w.key("hosts");
    writeStrings(w, h->Hosts);
    w.endObject();
  }
  if (const auto& a = env.AgentAck) {
    w.key("agent_ack");
    w.beginObject();
    w.key("hosts");
    writeStrings(w, a->Hosts);
    w.endObject();
  }
  if (env.Ping) {
    w.key("ping");
    w.beginObject();
    w.endObject();
  }
  if (env.Pong) {
    w.key("pong");
    w.beginObject();
    w.endObject();
  }
  for (const auto& [key, update] :
       {std::pair{"tunnel_add", &env.TunnelAdd}, std::pair{"tunnel_remove", &env.TunnelRemove}}) {
    if (!*update) continue;
    w.key(key);
    w.beginObject();
    w.key("host");
    w.string((*update)->Host);
    optionalString(w, "target", (*update)->Target);
    w.endObject();
  }
  if (const auto& r = env.HTTPRequest) {
    w.key("http_request");
    w.beginObject();
    w.key("request_id");
    w.string(r->RequestID);
    optionalString(w, "host", r->Host);
    w.key("method");
    w.string(r->Method);
    w.key("path");
    w.string(r->Path);
    optionalString(w, "query", r->Query);
    if (!r->Headers.empty()) {
      w.key("headers");
      writeHeaders(w, r->Headers);
    }
    if (!r->Body.empty()) {
      w.key("body");
      w.base64(r->Body);
    }
    w.endObject();
  }
  if (const auto& r = env.HTTPResponse) {
    w.key("http_response");
    w.beginObject();
    w.key("request_id");
    w.string(r->RequestID);
    w.key("status");
    w.integer(r->Status);
    if (!r->Headers.empty()) {
      w.key("headers");
      writeHeaders(w, r->Headers);
    }
    if (!r->Body.empty()) {
      w.key("body");
      w.base64(r->Body);
    }
    w.endObject();
  }
  if (const auto& e = env.Error) {
    w.key("error");
    w.beginObject();
    w.key("message");
    w.string(e->Message);
    w.endObject();
  }
  w.endObject();
  out.push_back('\n');
}

std::string Encode(const Envelope& env) {
  std::string out;
  EncodeTo(out, env);
  return out;
}

Result<Envelope> Decode(std::string_view message) {
  Envelope env;
  EnvelopeTarget target(env);
  if (auto st = json::read(message, target, json::Mode::FirstValue); !st) return fail(std::move(st.error()));
  return env;
}

}  // namespace ravesk::protocol
