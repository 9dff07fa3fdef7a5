#pragma once

// Each record of the protocol as one list of fields: the JSON key, the member, and whether an empty
// value is left out of the wire text. The decoder binds members from these lists and the encoder
// writes them in list order, so a field is added in one place.

#include <string_view>

#include "protocol/protocol.hpp"

namespace ravesk::protocol {

/// Whether a field whose value is empty is written or left out of the wire text.
enum class Empty { Write, Omit };

/// `Record<T>::name` names a `T` in decoding errors. `Record<T>::fields(v, r)` calls on the visitor
/// `v`, in wire order, one of these per field of `r` (a `T` or a `const T`):
///   string(key, std::string), integer(key, std::int64_t), strings(key, std::vector<std::string>),
///   headers(key, HeaderMap), bytes(key, std::string) (base64 on the wire), each with an optional
///   `Empty`; and record(key, std::optional<U>) for a nested record, written only when present.
template <class T>
struct Record;

template <>
struct Record<AgentHello> {
  static constexpr std::string_view name = "agent_hello";
  static void fields(auto& v, auto& r) {
    v.string("machine_id", r.MachineID);
    v.string("token", r.Token);
    v.strings("hosts", r.Hosts);
  }
};

template <>
struct Record<AgentAck> {
  static constexpr std::string_view name = "agent_ack";
  static void fields(auto& v, auto& r) { v.strings("hosts", r.Hosts); }
};

template <>
struct Record<Ping> {
  static constexpr std::string_view name = "ping";
  static void fields(auto&, auto&) {}
};

template <>
struct Record<Pong> {
  static constexpr std::string_view name = "pong";
  static void fields(auto&, auto&) {}
};

template <>
struct Record<TunnelUpdate> {
  static constexpr std::string_view name = "a tunnel update";
  static void fields(auto& v, auto& r) {
    v.string("host", r.Host);
    v.string("target", r.Target, Empty::Omit);
  }
};

template <>
struct Record<HTTPRequest> {
  static constexpr std::string_view name = "http_request";
  static void fields(auto& v, auto& r) {
    v.string("request_id", r.RequestID);
    v.string("host", r.Host, Empty::Omit);
    v.string("method", r.Method);
    v.string("path", r.Path);
    v.string("query", r.Query, Empty::Omit);
    v.headers("headers", r.Headers, Empty::Omit);
    v.bytes("body", r.Body, Empty::Omit);
  }
};

template <>
struct Record<HTTPResponse> {
  static constexpr std::string_view name = "http_response";
  static void fields(auto& v, auto& r) {
    v.string("request_id", r.RequestID);
    v.integer("status", r.Status);
    v.headers("headers", r.Headers, Empty::Omit);
    v.bytes("body", r.Body, Empty::Omit);
  }
};

template <>
struct Record<ErrorMessage> {
  static constexpr std::string_view name = "error";
  static void fields(auto& v, auto& r) { v.string("message", r.Message); }
};

template <>
struct Record<Envelope> {
  static constexpr std::string_view name = "an envelope object";
  static void fields(auto& v, auto& e) {
    v.string("type", e.Type);
    v.record("agent_hello", e.AgentHello);
    v.record("agent_ack", e.AgentAck);
    v.record("ping", e.Ping);
    v.record("pong", e.Pong);
    v.record("tunnel_add", e.TunnelAdd);
    v.record("tunnel_remove", e.TunnelRemove);
    v.record("http_request", e.HTTPRequest);
    v.record("http_response", e.HTTPResponse);
    v.record("error", e.Error);
  }
};

}  // namespace ravesk::protocol
