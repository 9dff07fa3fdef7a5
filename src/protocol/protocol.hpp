#pragma once

// The messages exchanged with the agent server over WebSocket. Every message is one JSON object,
// the envelope, naming its kind in `type` and carrying at most one payload under a key of its own.
// The keys of each record and how its fields are written are listed once, in protocol/records.hpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/headers.hpp"

namespace ravesk::protocol {

using MessageType = std::string;
using HeaderMap = http::HeaderMap;

namespace type {
inline constexpr std::string_view AgentHello = "agent_hello";
inline constexpr std::string_view Ping = "ping";
inline constexpr std::string_view Pong = "pong";
inline constexpr std::string_view TunnelAdd = "tunnel_add";
inline constexpr std::string_view TunnelRemove = "tunnel_remove";
inline constexpr std::string_view HTTPRequest = "http_request";
inline constexpr std::string_view HTTPResponse = "http_response";
inline constexpr std::string_view Error = "error";
}  // namespace type

/// The close code with which the agent server refuses the credentials of an agent's hello (an
/// unknown machine, a wrong or replaced token, a revoked machine): retrying with the same
/// configuration cannot succeed.
inline constexpr int kCloseCredentialsRefused = 4401;

struct AgentHello {
  std::string MachineID;
  std::string Token;
  std::vector<std::string> Hosts;  ///< always written, an empty list as []
  bool operator==(const AgentHello&) const = default;
};

struct AgentAck {
  std::vector<std::string> Hosts;
  bool operator==(const AgentAck&) const = default;
};

struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};

struct TunnelUpdate {
  std::string Host;
  std::string Target;  ///< omitted when empty
  bool operator==(const TunnelUpdate&) const = default;
};

struct HTTPRequest {
  std::string RequestID;
  std::string Host;  ///< omitted when empty
  std::string Method;
  std::string Path;   ///< decoded path, without the query
  std::string Query;  ///< raw query without "?", omitted when empty
  HeaderMap Headers;  ///< omitted when empty
  std::string Body;   ///< bytes (base64 on the wire), omitted when empty
  bool operator==(const HTTPRequest&) const = default;
};

struct HTTPResponse {
  std::string RequestID;
  std::int64_t Status = 0;
  HeaderMap Headers;  ///< omitted when empty
  std::string Body;   ///< bytes (base64 on the wire), omitted when empty
  bool operator==(const HTTPResponse&) const = default;
};

struct ErrorMessage {
  std::string Message;
  bool operator==(const ErrorMessage&) const = default;
};

/// One message. The writer fills exactly the payload of its `Type`; absent payloads are not
/// written at all.
struct Envelope {
  MessageType Type;
  std::optional<protocol::AgentHello> AgentHello;
  std::optional<protocol::AgentAck> AgentAck;
  std::optional<protocol::Ping> Ping;
  std::optional<protocol::Pong> Pong;
  std::optional<TunnelUpdate> TunnelAdd;
  std::optional<TunnelUpdate> TunnelRemove;
  std::optional<protocol::HTTPRequest> HTTPRequest;
  std::optional<protocol::HTTPResponse> HTTPResponse;
  std::optional<ErrorMessage> Error;
  bool operator==(const Envelope&) const = default;
};

/// The wire text of `env`: compact JSON, keys in field order, followed by one line feed.
[[nodiscard]] std::string Encode(const Envelope& env);
/// Appends the wire text of `env` to `out` (lets callers reuse a buffer).
void EncodeTo(std::string& out, const Envelope& env);
/// Writes the wire text of `env` in parts, for messages too large to hold whole beside their
/// bodies: appends to `out` and calls `drain(out)` whenever `out` has grown past `at` bytes inside
/// a body; `drain` may take a prefix of `out` away. What `out` holds at the end completes the text.
void EncodeTo(std::string& out, const Envelope& env, std::size_t at,
              const std::function<void(std::string&)>& drain);

/// Writes an http_response whose body arrives in parts, for an answer passed on as it comes: the
/// text is that of `Encode` on the whole message (the body is the response's last field and the
/// response the envelope's last member). Appends to the caller's buffer, which it may drain freely
/// between calls.
class ResponseEncoder {
 public:
  /// Appends the message's text up to its body: `head` without its `Body`.
  ResponseEncoder(std::string& out, const HTTPResponse& head);
  /// Appends the base64 form of the next body bytes (whole 3-byte groups; up to two bytes wait
  /// for the next part or the end).
  void body(std::string& out, std::string_view bytes);
  /// Appends the rest of the text, ending the message. An answer that brought no body bytes has
  /// no `body` key, as `Encode` omits an empty one.
  void end(std::string& out);

 private:
  char carry_[2] = {};
  std::size_t carried_ = 0;
  bool bodyOpen_ = false;
};

/// Decodes the first JSON value of `message`; whatever follows it is ignored. A message that holds
/// no value fails with "unexpected EOF"; a null value gives an envelope with an empty type.
[[nodiscard]] Result<Envelope> Decode(std::string_view message);

/// Takes the body of an http_response as it decodes, so that a large answer can be passed on as it
/// arrives instead of being held whole. A decoder hands a body to its sink when the message names
/// its type http_response first and the response's request_id and status come before its body (the
/// order in which messages are written); any other body is bound into the envelope as usual.
class BodySink {
 public:
  virtual ~BodySink() = default;
  /// A body starts; `head` holds the response's fields read so far, its Body empty.
  virtual void bodyStart(const HTTPResponse& head) = 0;
  /// The next decoded bytes of that body.
  virtual void bodyPart(std::string_view bytes) = 0;
  /// That body's text ended and was valid base64 (invalid text fails the decoding instead).
  virtual void bodyEnd() = 0;
};

/// Takes the body of an http_request as it decodes, so that a large upload can be passed on as it
/// arrives. A decoder offers a body to its sink when the message names its type http_request first
/// and the request's request_id and method come before its body (the order in which messages are
/// written, every field before the body); any other body is bound into the envelope as usual.
class RequestBodySink {
 public:
  virtual ~RequestBodySink() = default;
  /// A body starts; `head` holds the request's fields read so far, its Body empty. True: its bytes
  /// go to this sink and are missing from the envelope; false: the body is bound as usual.
  virtual bool bodyStart(const HTTPRequest& head) = 0;
  /// The next decoded bytes of that body.
  virtual void bodyPart(std::string_view bytes) = 0;
  /// That body's text ended and was valid base64 (invalid text fails the decoding instead).
  virtual void bodyEnd() = 0;
};

/// Decodes a message that arrives in parts, binding each part as it comes (a body's base64 form
/// straight into the body), with the result of `Decode` on the whole message.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  /// The next part of the message; fails at the first error, and from then on.
  [[nodiscard]] Result<void> feed(std::string_view part);
  /// The end of the message: the envelope, or the error `Decode` gives.
  [[nodiscard]] Result<Envelope> finish();
  /// A bound on the bytes of the message still to come from here on, when the caller knows one: a
  /// large body then gets its room at once instead of growing step by step.
  void textBound(std::size_t bytes);
  /// Keeps at most `bytes` of a body: a body that decodes past that is still read to its end, but
  /// its bytes are dropped as they come (the body ends empty) and `bodyOverCap` tells. The message's
  /// byte form and the rest of the envelope are not affected.
  void bodyCap(std::size_t bytes);
  /// Whether a body went past the cap of `bodyCap`.
  [[nodiscard]] bool bodyOverCap() const;
  /// Passes the body of an http_response to `sink` as it decodes (see `BodySink`); such a body is
  /// then missing from the envelope that `finish` returns. Call before the first `feed`; `sink`
  /// must outlive the decoder.
  void streamBody(BodySink& sink);
  /// The bytes of message text, so far, that were body text passed to the sink.
  [[nodiscard]] std::uint64_t streamedText() const;
  /// Offers the body of an http_request to `sink` as it decodes (see `RequestBodySink`). Call
  /// before the first `feed`; `sink` must outlive the decoder.
  void streamRequestBody(RequestBodySink& sink);
  /// Whether anything came after a body that went to the request sink: a field of the request, a
  /// second body, or any member of the envelope (its type included, and one that is otherwise
  /// ignored). The request the sink was given may then not be the one the message holds.
  [[nodiscard]] bool requestChangedAfterBody() const;

 private:
  void rebind();  // the reader anew, over targets that know the sinks
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravesk::protocol
