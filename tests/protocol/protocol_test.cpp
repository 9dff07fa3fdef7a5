// The byte form of the envelopes the agent writes, and what the decoder accepts and rejects.

#include <gtest/gtest.h>

#include "protocol/protocol.hpp"
#include "protocol/records.hpp"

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
// For envelopes with no payload at all: only Type is set, and each optional record stays absent.
Envelope env(std::string type) {
  return env(std::move(type), [](Envelope&) {});
}

// Decodes `message` fed in parts of `part` bytes.
Result<Envelope> decodeInParts(std::string_view message, std::size_t part) {
  Decoder d;
  // An empty message makes no call to feed, so finish alone has to report that the input ended too
  // early.
  for (std::size_t at = 0; at < message.size(); at += part) {
    // Stops at the first failing part, as the error must be the one that decoding the whole text
    // gives. Input that is merely cut short can pass here and fail only in finish.
    if (auto st = d.feed(message.substr(at, part)); !st) return fail(std::move(st.error()));
  }
  return d.finish();
}

// Whole and in parts of 1, 2 and 7 bytes, the same envelope or the same error.
Result<Envelope> decodeEveryWay(std::string_view message) {
  auto whole = Decode(message);
  // Parts of one byte put a boundary inside every key, number, escape and base64 group, so any
  // state the decoder fails to carry between calls shows up as a difference.
  for (const std::size_t part : {1, 2, 7}) {
    const auto parts = decodeInParts(message, part);
    EXPECT_EQ(parts.has_value(), whole.has_value()) << "parts of " << part << ": " << message;
    // Values or errors are compared only when both ways agree on the outcome; a disagreement has
    // already been reported above, and reading the wrong side of a Result must be avoided.
    if (whole && parts) {
      EXPECT_EQ(*parts, *whole) << "parts of " << part;
    } else if (!whole && !parts) {
      EXPECT_EQ(parts.error().message(), whole.error().message()) << "parts of " << part;
    }
  }
  // The callers check this one result against their tables; the comparisons above extend that
  // check to the split forms.
  return whole;
}

TEST(ProtocolEncode, ExactBytes) {
  struct Case {
    const char* name;
    Envelope env;
    std::string wire;
  };
  const HTTPResponse bare{"r1", 204, {}, {}};
  // The length 5 is needed because the body starts with a zero byte, which would otherwise end the
  // literal. Its bytes 00 ff 20 68 69 become "AP8gaGk=". The header names are sorted by byte
  // value, so "A" and "X-Zed" come before "a".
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
  // Decoding ends with the first complete value, so what follows it is not even checked for
  // syntax. Keys match without regard to case, and among several that match, the last one sets the
  // field; values keep their case.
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
    const auto got = decodeEveryWay(c.message);
    // Must be an ASSERT: the comparison below reads the value, which a failed result does not
    // have.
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
  // The rows go from input that is no JSON, through JSON of the wrong kind at the top, to a wrong
  // kind inside a record. For the last group the expected part is the path of the field, such as
  // headers.X for a bad value under the header X.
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
    const auto got = decodeEveryWay(c.message);
    ASSERT_FALSE(got) << c.name;
    // Looks for a part of the text, so the wording around it may change as long as the problem or
    // field is still named.
    EXPECT_NE(got.error().message().find(c.error), std::string::npos)
        << c.name << ": " << got.error().message();
  }
}

// Every field of a record as "path = value" in wire order, so that a mismatch names its field; notes
// whether any field of a present record was left empty.
struct Flatten {
  std::vector<std::string> lines;
  // Once set it stays set, as add only ever combines it with "or".
  bool sawEmpty = false;
  // The dotted path of the records being visited, ending in a dot; empty at the envelope itself.
  std::string prefix;

  // These methods carry the names that Record<T>::fields calls on its visitor. The Empty argument
  // is ignored on purpose: a field that the encoder would leave out still gets a line here, so its
  // loss can be seen.
  void string(std::string_view key, const std::string& s, Empty = Empty::Write) { add(key, s, s.empty()); }
  // Zero counts as empty for a number, which is why the filled response further down has a status
  // other than 0.
  void integer(std::string_view key, std::int64_t n) { add(key, n, n == 0); }
  void strings(std::string_view key, const std::vector<std::string>& l) { add(key, l, l.empty()); }
  void headers(std::string_view key, const HeaderMap& h, Empty = Empty::Write) { add(key, h, h.empty()); }
  void bytes(std::string_view key, const std::string& b, Empty = Empty::Write) { add(key, b, b.empty()); }
  template <class T>
  void record(std::string_view key, const std::optional<T>& r) {
    // An absent record adds no line and does not count as an empty field, since an envelope
    // normally carries one payload and lacks the others.
    if (!r) return;
    // Without this line a record with no fields of its own, such as ping, would look the same
    // present or absent.
    lines.push_back(prefix + std::string(key) + " present");
    // The prefix grows for the nested fields and is put back afterwards, so the next member of the
    // outer record gets its own path: http_request.body, then error and not http_request.error.
    const auto outer = prefix;
    prefix += std::string(key) + ".";
    Record<T>::fields(*this, *r);
    prefix = outer;
  }
  template <class V>
  void add(std::string_view key, const V& value, bool empty) {
    lines.push_back(prefix + std::string(key) + " = " + ::testing::PrintToString(value));
    sawEmpty = sawEmpty || empty;
  }
};

Flatten flatten(const Envelope& e) {
  Flatten f;
  Record<Envelope>::fields(f, e);
  return f;
}

TEST(ProtocolRoundTrip, EveryMessageTypeFullyFilled) {
  // The values hold characters that JSON or the encoder must escape, or that take several bytes in
  // UTF-8.
  const HeaderMap headers{{"Content-Type", {"text/html; charset=<utf-8>"}}, {"X-Two", {"1", "\u00e9\\"}}};
  // 13 counts the zero byte at the front, which would otherwise end the text, and the CR and LF at
  // the end.
  const std::string body("\x00\xff\x7f binary \r\n", 13);
  // A field added to one of these records must be filled here as well, or the check for empty
  // fields below fails.
  const Envelope cases[] = {
      env("agent_hello",
          [](auto& e) {
            e.AgentHello = AgentHello{"machine-1", "tok\"en", {"a.example", "b"}};
          }),
      env("agent_ack",
          [](auto& e) {
            e.AgentAck = AgentAck{{"a.example", "b.example"}};
          }),
      env("ping", [](auto& e) { e.Ping = Ping{}; }),
      env("pong", [](auto& e) { e.Pong = Pong{}; }),
      env("tunnel_add",
          [](auto& e) {
            e.TunnelAdd = TunnelUpdate{"h.example", "http://127.0.0.1:3000/"};
          }),
      env("tunnel_remove",
          [](auto& e) {
            e.TunnelRemove = TunnelUpdate{"h.example", "http://[::1]:8/"};
          }),
      env("http_request",
          [&](auto& e) {
            e.HTTPRequest =
                HTTPRequest{"r-1", "h.example", "PATCH", "/a b/\u2028", "q=1&r=<2>", headers, body};
          }),
      env("http_response",
          [&](auto& e) {
            e.HTTPResponse = HTTPResponse{"r-2", 503, headers, body};
          }),
      env("error", [](auto& e) { e.Error = ErrorMessage{"unknown host target: a&b"}; }),
  };
  for (const auto& original : cases) {
    const auto want = flatten(original);
    // An empty field would prove nothing: if the encoder or the decoder forgot it, it would come
    // out empty and still compare equal.
    EXPECT_FALSE(want.sawEmpty) << original.Type << ": the case leaves a field empty";
    const auto wire = Encode(original);
    const auto got = Decode(wire);
    ASSERT_TRUE(got) << original.Type << ": " << got.error().message() << "\n" << wire;
    // The flattened lines come first because a mismatch there shows the field by its path. The
    // whole comparison and the second encoding then confirm the same result without relying on
    // Flatten.
    EXPECT_EQ(flatten(*got).lines, want.lines) << original.Type << "\n" << wire;
    EXPECT_EQ(*got, original) << original.Type;
    EXPECT_EQ(Encode(*got), wire) << original.Type;
  }
}

// Written in parts, with a drain that takes away a different share of the text each time, the
// text is the same as written whole, for bodies around the part size.
TEST(ProtocolEncode, InPartsGivesTheSameText) {
  // The part size below is 1024 characters of base64, which hold 1024 / 4 * 3 = 768 bytes, hence
  // the sizes on both sides of 768.
  for (const std::size_t size : {0, 1, 767, 768, 769, 3000, 100000}) {
    std::string body(size, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 256 shifts each block, so blocks that are
    // swapped or written twice change the text.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + i / 256);
    const auto e = env("http_response", [&](auto& x) { x.HTTPResponse = HTTPResponse{"r", 200, {}, body}; });
    std::string joined, out;
    std::size_t drains = 0;
    EncodeTo(out, e, 1024, [&](std::string& text) {
      EXPECT_GT(text.size(), 1024u);
      // Takes the whole text, then half, then a third, and starts over. The encoder must therefore
      // cope with a drain that leaves text behind and append after what remains.
      const std::size_t take = text.size() / (1 + drains++ % 3);
      joined.append(text, 0, take);
      text.erase(0, take);
    });
    // Whatever the last drain left, and all text written since, is still in out and belongs at the
    // end.
    joined += out;
    EXPECT_EQ(joined, Encode(e)) << size;
    // One slice of the body (768 bytes here) is never drained inside the value; more always are.
    EXPECT_EQ(drains > 0, size > 768) << size;
  }
}

// An answer written as its body arrives, in pieces of every size around the 3-byte groups of
// base64, gives the text of the whole message; with headers or without, with no body at all.
TEST(ProtocolEncode, ResponseWrittenAsItsBodyArrivesGivesTheSameText) {
  // The encoder writes the headers as given: Content-Length stays 5000 for the smaller bodies too.
  const HeaderMap headers{{"Content-Length", {"5000"}}, {"X-A", {"1", "2"}}};
  for (const auto& h : {HeaderMap{}, headers}) {
    for (const std::size_t size : {0, 1, 2, 3, 4, 5000}) {
      std::string body(size, '\0');
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 13 + i / 256);
      for (const std::size_t piece : {1, 2, 3, 4, 7, 4096}) {
        const HTTPResponse whole{"req-1", 206, h, body};
        std::string out;
        // The head is passed with an empty body, since the body follows in pieces. For size 0 no
        // piece follows, and the result must then lack the body field altogether, as the whole
        // message does.
        ResponseEncoder enc(out, HTTPResponse{"req-1", 206, h, {}});
        for (std::size_t at = 0; at < size; at += piece) {
          enc.body(out, std::string_view(body).substr(at, piece));
          // An empty piece must change nothing, even while one or two bytes wait for their group
          // to fill. With pieces of 4, the first leaves one byte over, which has to join two bytes
          // of the next.
          enc.body(out, {});
        }
        // Only here is it known that no more bytes come, so the last short group and its padding
        // are written now: 5000 is 3 * 1666 + 2, which leaves two bytes and one "=".
        enc.end(out);
        EXPECT_EQ(out, Encode(env("http_response", [&](auto& x) { x.HTTPResponse = whole; })))
            << size << " in pieces of " << piece;
      }
    }
  }
}

// A body of several MiB read in parts, told how much text is still to come, comes out whole.
TEST(ProtocolDecode, LargeBodyInPartsWithABoundOnTheRest) {
  // 3 MiB of bytes make exactly 4 MiB of base64, so the body spans many of the 64 KiB parts fed
  // below.
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 4096);
  const auto e = env("http_response", [&](auto& x) { x.HTTPResponse = HTTPResponse{"r", 200, {}, body}; });
  const auto wire = Encode(e);
  Decoder d;
  for (std::size_t at = 0; at < wire.size(); at += 65536) {
    // The bound counts the text from this part to the end, so it is given before the part is fed
    // and shrinks with each round.
    d.textBound(wire.size() - at);
    ASSERT_TRUE(d.feed(std::string_view(wire).substr(at, 65536)));
  }
  const auto got = d.finish();
  ASSERT_TRUE(got) << got.error().message();
  // A plain truth check, as EXPECT_EQ would print both bodies on a mismatch.
  EXPECT_TRUE(*got == e);
}

// A cap on bodies: a body past it is dropped as it decodes and reported; one at the cap, and the
// rest of the envelope, come out whole; a bad base64 body past the cap is still an error.
TEST(ProtocolDecode, BodyPastTheCapIsDroppedAndReported) {
  const protocol::HeaderMap headers = {{"Content-Type", {"text/plain"}}};
  const auto request = [&](std::string body) {
    return env("http_request", [&](auto& x) {
      x.HTTPRequest = HTTPRequest{"r", "h.example", "POST", "/up", "q=1", headers, std::move(body)};
    });
  };
  const std::size_t cap = 100000;
  // The cap counts decoded bytes and not base64 text. cap itself must still pass whole, and cap +
  // 1 is the first size to be dropped.
  for (const std::size_t size : {std::size_t{0}, cap - 1, cap, cap + 1, 5 * cap}) {
    SCOPED_TRACE(size);
    const auto sent = request(std::string(size, 'x'));
    const auto wire = Encode(sent);
    Decoder d;
    // Set before the first feed, so that it holds for the whole body.
    d.bodyCap(cap);
    for (std::size_t at = 0; at < wire.size(); at += 4096) {
      d.textBound(wire.size() - at);
      ASSERT_TRUE(d.feed(std::string_view(wire).substr(at, 4096)));
    }
    auto got = d.finish();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(d.bodyOverCap(), size > cap);
    // Over the cap only the body is lost: the envelope must equal the same request with an empty
    // body, its headers and other fields intact.
    EXPECT_TRUE(*got == (size > cap ? request("") : sent));
  }
  Decoder bad;
  // The text decodes to nine bytes before its last group, well past a cap of 4, and that group has
  // a character after its padding. Dropping bytes must not stop the check of the text.
  bad.bodyCap(4);
  const bool read =
      bad.feed(R"({"type":"http_request","http_request":{"body":"QUJDREVGR0hJSg=*"}})") && bad.finish();
  EXPECT_FALSE(read);
}

// Records what a decoder passes on of response bodies: every head, the last body.
struct RecordingSink final : BodySink {
  std::vector<HTTPResponse> heads;
  std::string body;
  int ends = 0;
  void bodyStart(const HTTPResponse& head) override {
    heads.push_back(head);
    // Each start begins a new body, so what an earlier response passed on does not remain in front
    // of it.
    body.clear();
  }
  void bodyPart(std::string_view bytes) override { body += bytes; }
  void bodyEnd() override { ++ends; }
};

// A body passes to the sink only when the head came first; any split of the text gives the same.
TEST(ProtocolDecode, ResponseBodyStreamsToTheSink) {
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  // Gets the base64 of the body from the encoder: it cuts off everything up to the opening quote
  // of the body, measured by the literal below. That literal must match what Encode writes for id
  // "r", status 0 and no headers. The next statement then cuts at the closing quote, as base64
  // contains none.
  const auto b64 =
      Encode(env("http_response",
                 [&](auto& x) {
                   x.HTTPResponse = HTTPResponse{"r", 0, {}, body};
                 }))
          .substr(std::string_view(
                      R"({"type":"http_response","http_response":{"request_id":"r","status":0,"body":")")
                      .size());
  const std::string text = b64.substr(0, b64.find('"'));
  struct Case {
    std::string name, wire;
    bool streams;
  };
  // Each row decodes to the same status and body and differs only in order. When the type or the
  // status comes after the body, the head is not complete as the body begins, so the body has to
  // stay in the envelope.
  const std::vector<Case> cases = {
      {"the order messages are written in",
       R"({"type":"http_response","http_response":{"request_id":"r","status":200,"headers":{"A":["1"]},"body":")" +
           text + "\"}}\n",
       true},
      {"the status after the body",
       R"({"type":"http_response","http_response":{"request_id":"r","body":")" + text + R"(","status":200}})",
       false},
      {"the type after the payload",
       R"({"http_response":{"request_id":"r","status":200,"body":")" + text + R"("},"type":"http_response"})",
       false},
  };
  for (const auto& c : cases) {
    for (const std::size_t part : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      RecordingSink sink;
      Decoder d;
      d.streamBody(sink);
      for (std::size_t at = 0; at < c.wire.size(); at += part) {
        ASSERT_TRUE(d.feed(std::string_view(c.wire).substr(at, part))) << c.name;
      }
      const auto got = d.finish();
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      ASSERT_TRUE(got->HTTPResponse) << c.name;
      EXPECT_EQ(got->HTTPResponse->Status, 200) << c.name;
      if (c.streams) {
        // One head means that bodyStart ran once, however many parts the text came in.
        ASSERT_EQ(sink.heads.size(), 1u) << c.name;
        EXPECT_EQ(sink.heads[0], (HTTPResponse{"r", 200, {{"A", {"1"}}}, ""})) << c.name;
        EXPECT_TRUE(sink.body == body) << c.name << " in parts of " << part;
        EXPECT_EQ(sink.ends, 1) << c.name;
        EXPECT_TRUE(got->HTTPResponse->Body.empty()) << c.name;
        // Counts characters of base64 and not decoded bytes: 100000 bytes make 33334 groups, or
        // 133336 characters.
        EXPECT_EQ(d.streamedText(), text.size()) << c.name;
      } else {
        EXPECT_TRUE(sink.heads.empty()) << c.name;
        EXPECT_TRUE(got->HTTPResponse->Body == body) << c.name;
        EXPECT_EQ(d.streamedText(), 0u) << c.name;
      }
    }
  }
  // Text that is not base64 fails the message, and the body is never said to have ended.
  RecordingSink sink;
  Decoder d;
  d.streamBody(sink);
  const auto fed =
      d.feed(R"({"type":"http_response","http_response":{"request_id":"r","status":200,"body":"QUJD*"}})");
  // Either call may report the bad character. The head had already been passed on by then, so a
  // sink must treat a body without bodyEnd as incomplete.
  EXPECT_FALSE(fed && d.finish());
  EXPECT_EQ(sink.heads.size(), 1u);
  EXPECT_EQ(sink.ends, 0);

  // A second response, or null, in place of one whose body went to the sink leaves the sink an
  // empty body, as the envelope has none.
  for (const std::string second : {R"({"request_id":"q"})", "null"}) {
    RecordingSink replaced;
    Decoder r;
    r.streamBody(replaced);
    ASSERT_TRUE(
        r.feed(R"({"type":"http_response","http_response":{"request_id":"r","status":200,"body":"b2s="},)"
               R"("http_response":)" +
               second + "}"));
    const auto got = r.finish();
    ASSERT_TRUE(got) << second;
    // The replacement calls bodyStart a second time, even when it is null; this is what clears the
    // two bytes "ok" that the first body had delivered.
    EXPECT_EQ(replaced.heads.size(), 2u) << second;
    EXPECT_EQ(replaced.body, "") << second;
    EXPECT_TRUE(!got->HTTPResponse || got->HTTPResponse->Body.empty()) << second;
  }
}

// Records what a decoder passes on of request bodies; it takes only those it is told to.
struct RequestSink final : RequestBodySink {
  // Tells the decoder, through the result of bodyStart, whether this sink wants the body.
  bool take = true;
  std::vector<HTTPRequest> heads;
  std::string body;
  int ends = 0;
  bool bodyStart(const HTTPRequest& head) override {
    // The head is recorded before the answer, so a declined offer is counted as well.
    heads.push_back(head);
    return take;
  }
  void bodyPart(std::string_view bytes) override { body += bytes; }
  void bodyEnd() override { ++ends; }
};

// A request body is offered once its head came first; a declined body is bound whole, a taken one
// replaces a body bound before it, and anything after a taken body is reported (a field of the
// request, or any member of the envelope), since the request already passed on may lack it.
TEST(ProtocolDecode, RequestBodyStreamsToTheSink) {
  std::string body(70000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 257);
  HTTPRequest whole{"r", "h.example", "PUT", "/up", "a=1", {{"Content-Length", {"70000"}}}, body};
  const auto wire = Encode(env("http_request", [&](auto& x) { x.HTTPRequest = whole; }));
  // 8 is the length of the key, the colon and the opening quote, so text begins at the first
  // base64 character.
  const std::string text = wire.substr(wire.find("\"body\":\"") + 8);
  const std::string b64 = text.substr(0, text.find('"'));
  // The message as written, with `member` in its envelope after the request.
  const auto trailing = [&](const std::string& member) {
    // The last brace closes the envelope, and the one kept before it closes the request, so the
    // new member lands beside the request and not inside it. The line feed after the brace is
    // dropped too.
    return wire.substr(0, wire.rfind('}')) + "," + member + "}";
  };
  struct Case {
    std::string name, wire;
    // offered is whether bodyStart is called at all, take is the sink's answer, and changed is
    // whether the decoder reports something after a taken body.
    bool take, offered, changed;
  };
  // A member after the body is reported even if it repeats the value already set, as the row with
  // the type in capitals shows. After a declined body nothing is reported, because the request has
  // not been passed on. In the row with two bodies, the first comes before the method and is
  // bound; the second is offered and, once taken, empties it.
  const std::vector<Case> cases = {
      {"as written", wire, true, true, false},
      {"declined", wire, false, true, false},
      {"the type after the body", trailing(R"("type":"ping")"), true, true, true},
      {"the type in capitals after the body", trailing(R"("TYPE":"http_request")"), true, true, true},
      {"another record after the body", trailing(R"("ping":{})"), true, true, true},
      {"an unknown member after the body", trailing(R"("x":1)"), true, true, true},
      {"a member after a declined body", trailing(R"("type":"ping")"), false, true, false},
      {"the method after the body",
       R"({"type":"http_request","http_request":{"request_id":"r","body":")" + b64 + R"(","method":"PUT"}})",
       true, false, false},
      {"a body before the method, replaced by one after it",
       R"({"type":"http_request","http_request":{"request_id":"r","body":"AAAA","method":"PUT","body":")" +
           b64 + R"("}})",
       true, true, false},
      {"a header after the body",
       R"({"type":"http_request","http_request":{"request_id":"r","method":"PUT","body":")" + b64 +
           R"(","headers":{"X":["1"]}}})",
       true, true, true},
  };
  for (const auto& c : cases) {
    for (const std::size_t part : {std::size_t{5}, std::size_t{65536}}) {
      RequestSink sink;
      sink.take = c.take;
      Decoder d;
      // Set before the first part, as the decoder has to ask the sink when the body begins.
      d.streamRequestBody(sink);
      for (std::size_t at = 0; at < c.wire.size(); at += part) {
        ASSERT_TRUE(d.feed(std::string_view(c.wire).substr(at, part))) << c.name;
      }
      const auto got = d.finish();
      ASSERT_TRUE(got && got->HTTPRequest) << c.name;
      EXPECT_EQ(sink.heads.size(), c.offered ? 1u : 0u) << c.name;
      // The body ends up in exactly one place: in the sink when it was offered and taken,
      // otherwise in the envelope. The checks below test both sides.
      const bool taken = c.offered && c.take;
      EXPECT_TRUE(sink.body == (taken ? body : "")) << c.name << " in parts of " << part;
      EXPECT_EQ(sink.ends, taken ? 1 : 0) << c.name;
      EXPECT_TRUE(got->HTTPRequest->Body == (taken ? "" : body)) << c.name;
      EXPECT_EQ(d.requestChangedAfterBody(), c.changed) << c.name;
      // The full head is compared for this row only, since the hand-written requests leave out
      // fields that whole has.
      if (c.name == "as written") {
        HTTPRequest head = whole;
        // The sink gets the request without its body, so the expected head must have an empty one.
        head.Body.clear();
        EXPECT_EQ(sink.heads[0], head);
      }
    }
  }
}

}  // namespace
}  // namespace ravesk::protocol
