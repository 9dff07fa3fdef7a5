/*
 * Checks the JSON reader, the JSON writer and the base64 codec used for byte fields. Reading tests
 * go through decode(), which binds a text to a Rec by way of RecTarget and returns the record or
 * an error whose wording is compared exactly. Writing tests compare the whole output text. The
 * base64 tests hold the encoder against a plain reference, then feed the decoder in pieces,
 * because neither its bytes nor its error offsets may depend on where the input was cut.
 */
#include <gtest/gtest.h>

#include "support/matchers.hpp"

#include <array>

#include "base/base64.hpp"
#include "json/reader.hpp"
#include "json/targets.hpp"
#include "json/writer.hpp"

namespace ravesk::json {
namespace {

// A small record with the field kinds the program uses.
struct Rec {
  std::string name;
  std::string token;
  std::int64_t port = 0;
  std::vector<std::string> hosts;
  StringListMap headers;
  std::string body;
};

// The order matches the list of targets in RecTarget below; a new field has to be added at the
// same place in both.
constexpr std::array<std::string_view, 6> kKeys = {"name", "token", "port", "hosts", "headers", "body"};

// Binds a Rec's fields for the reader. Decoded values land in the Rec given to the constructor,
// which must therefore outlive the target.
struct RecTarget final : FieldsTarget {
  explicit RecTarget(Rec& r)
      : FieldsTarget(
            "a test record", kKeys,
            fields(std::make_unique<StringTarget>(r.name), std::make_unique<StringTarget>(r.token),
                   std::make_unique<Int64Target>(r.port), std::make_unique<StringListTarget>(r.hosts),
                   std::make_unique<StringListMapTarget>(r.headers), std::make_unique<BytesTarget>(r.body))) {
  }
};

Result<Rec> decode(std::string_view text, Mode mode = Mode::FirstValue) {
  // Declared before the target that writes into it, so it is destroyed after it. On an error the
  // partly filled record is dropped and only the error is returned.
  Rec r;
  RecTarget t(r);
  if (auto st = read(text, t, mode); !st) return std::unexpected(st.error());
  return r;
}

TEST(JsonRead, BindsFieldsByTheirRules) {
  struct Case {
    const char* what;
    std::string text;
    std::string name;
    std::string token;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xAAen" would read the e as part of the escape, and "\xFFb" the b. The Kelvin sign is U+212A,
  // the bytes E2 84 AA, and has to match the k of "token".
  const Case cases[] = {
      {"exact keys", R"({"name":"a","token":"t"})", "a", "t"},
      {"keys in other letter case", R"({"NAME":"a","Token":"t"})", "a", "t"},
      {"kelvin sign folds to k",
       "{\"to\xE2\x84\xAA"
       "en\":\"t\"}",
       "", "t"},
      {"last member wins", R"({"name":"a","name":"b"})", "b", ""},
      {"last member wins across case", R"({"name":"a","NAME":"b"})", "b", ""},
      {"exact then folded, in order", R"({"NAME":"b","name":"a"})", "a", ""},
      {"null leaves a string as it is", R"({"name":"a","name":null})", "a", ""},
      {"unknown members skipped", R"({"x":{"y":[1,{"z":null}]},"name":"a","w":true})", "a", ""},
      {"top-level null", "null", "", ""},
      {"white space around", " \n\t{\"name\":\"a\"}\r\n ", "a", ""},
      {"escapes decoded", R"({"name":"\u003c\n\"\u00e9"})", "<\n\"\xC3\xA9", ""},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"name\":\"a\xFF"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"surrogate pair decoded", R"({"name":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", ""},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    // Has to be an ASSERT: the lines below dereference the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->name, c.name) << c.what;
    EXPECT_EQ(r->token, c.token) << c.what;
  }
}

TEST(JsonRead, RejectsWhatDoesNotFit) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Syntax offsets count from the start of the document: in {"name":"a",} the closing brace is
  // byte 12. Base64 offsets count within the string value instead, so "YQ" fails at 2, its own
  // length, for want of padding. In "ab=c" the '=' is taken as the first of two padding
  // characters, which makes the c at 3 the wrong one. The integer 9223372036854775808 is one above
  // the 64-bit maximum.
  const Case cases[] = {
      {"", "unexpected EOF"},
      {" \n ", "unexpected EOF"},
      {R"({"name":)", "unexpected EOF"},
      {R"({"name":"a",})", "invalid JSON at offset 12: syntax error"},
      {R"({"token":5})", "field \"token\": cannot decode a number into a string"},
      {R"({"name":"a","token":{}})", "field \"token\": cannot decode an object into a string"},
      {R"({"port":"80"})", "field \"port\": cannot decode a string into an integer"},
      {R"({"port":1.5})", "field \"port\": number is not a 64-bit integer"},
      {R"({"port":9223372036854775808})", "field \"port\": number is not a 64-bit integer"},
      {R"({"hosts":"a"})", "field \"hosts\": cannot decode a string into an array of strings"},
      {R"({"hosts":[1]})", "field \"hosts\": cannot decode a number into a string"},
      {R"({"headers":"x"})", "field \"headers\": cannot decode a string into a header map"},
      {R"({"headers":{"A":"x"}})", "field \"headers.A\": cannot decode a string into an array of strings"},
      {R"({"body":"abc"})", "field \"body\": illegal base64 data at input byte 3"},
      {R"({"body":"ab=c"})", "field \"body\": illegal base64 data at input byte 3"},
      {R"({"body":"YQ"})", "field \"body\": illegal base64 data at input byte 2"},
      {R"({"body":"a-=="})", "field \"body\": illegal base64 data at input byte 1"},
      {"[]", "cannot decode an array into a test record"},
      {"\"x\"", "cannot decode a string into a test record"},
      {"\xEF\xBB\xBF{}", "invalid JSON at offset 0: syntax error"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(JsonRead, FirstValueIgnoresWhatFollowsWholeDocumentDoesNot) {
  // The first object takes bytes 0 to 11. A second object directly after it is reported at 12; in
  // the other text the space at 12 is allowed and the t at 13 is reported.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"a"}{"name":"b"})", "invalid JSON at offset 12: text after the value"},
      {R"({"name":"a"} trailing garbage)", "invalid JSON at offset 13: text after the value"},
  };
  for (const auto& [text, error] : cases) {
    auto first = decode(text, Mode::FirstValue);
    ASSERT_THAT(first, test::Succeeds());
    EXPECT_EQ(first->name, "a");
    auto whole = decode(text, Mode::WholeDocument);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), error);
  }
}

TEST(JsonRead, DeepNestingUnderAnUnknownKeyIsSkipped) {
  // The enclosing object makes it 9991 levels. The name comes after the nested value, so it is
  // bound only if the skipping ends at exactly the right bracket.
  const std::size_t depth = 9990;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto r = decode(R"({"x":)" + deep + R"(,"name":"a"})");
  ASSERT_THAT(r, test::Succeeds());
  EXPECT_EQ(r->name, "a");

  // Far deeper nesting is refused instead of exhausting the stack.
  const std::string tooDeep = std::string(100000, '[');
  EXPECT_FALSE(decode(R"({"x":)" + tooDeep));
}

TEST(JsonRead, BindsListsMapsAndBytes) {
  // In this raw string the \n inside the body is a JSON escape, so the base64 decoder receives a
  // real line break and must pass over it. The null list still leaves its header name "N" in the
  // map, with an empty list.
  auto r = decode(R"({"hosts":["a","b"],"port":-42,
    "headers":{"X-A":["1","2"],"x-a":["3"],"N":null,"X-A":["4"]},"body":"aGVs\nbG8="})");
  ASSERT_THAT(r, test::Succeeds());
  EXPECT_EQ(r->hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->port, -42);
  // Header names are data: kept exactly, no folding; a repeated name keeps its last list.
  EXPECT_EQ(r->headers, (StringListMap{{"N", {}}, {"X-A", {"4"}}, {"x-a", {"3"}}}));
  EXPECT_EQ(r->body, "hello");

  // null empties a list that already has values, unlike a string, which keeps what it had.
  auto nulls = decode(R"({"hosts":["a"],"hosts":null,"body":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->hosts.empty());
}

TEST(JsonRead, LargeBase64BodyDecodesExactly) {
  // 3 MiB divides by three, so the one extra byte makes the text end in a quad with two padding
  // characters.
  std::string body(3 * 1024 * 1024 + 1, '\0');
  // 131 is odd, so any 256 bytes in a row take on all 256 values.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + 7);
  std::string text = R"({"body":")";
  // Appended without escaping, which works because no character of the base64 alphabet needs it in
  // JSON.
  base64::append(text, body);
  text += "\"}";
  auto r = decode(text);
  ASSERT_THAT(r, test::Succeeds());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 3 MiB each.
  EXPECT_TRUE(r->body == body);
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\\ \b\f\n\r\t", R"("\\ \b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // truncated
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, CompactAndIndentedForms) {
  // Makes the same calls for either layout, so only the indent differs. Inside an object each
  // value follows its key() call; commas are left to the Writer.
  auto build = [](int indent) {
    std::string out;
    Writer w(out, indent);
    w.beginObject();
    w.key("a");
    w.string("x");
    w.key("n");
    // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
    // fit a signed 64-bit literal, even with a minus in front.
    w.integer(-9223372036854775807 - 1);
    w.key("e");
    w.beginObject();
    w.endObject();
    w.key("l");
    w.beginArray();
    w.boolean(true);
    w.null();
    w.endArray();
    w.key("b");
    w.base64("hi!?");
    w.endObject();
    return out;
  };
  EXPECT_EQ(build(0), R"({"a":"x","n":-9223372036854775808,"e":{},"l":[true,null],"b":"aGkhPw=="})");
  // With an indent, an empty object still stays {} on one line, array elements get a line each,
  // and no line break follows the last brace.
  EXPECT_EQ(
      build(2),
      "{\n  \"a\": \"x\",\n  \"n\": -9223372036854775808,\n  \"e\": {},\n  \"l\": [\n    true,\n    null\n"
      "  ],\n  \"b\": \"aGkhPw==\"\n}");
}

// The alphabet's characters of `bytes`, six bits at a time, the plainest way.
std::string referenceBase64(std::string_view bytes) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = 0;
    const std::size_t k = std::min<std::size_t>(3, bytes.size() - i);
    // Bytes missing from the last group count as zero. Without the cast, a byte above 0x7f would
    // be sign-extended where char is signed and spoil the bits already in v.
    for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < k ? static_cast<std::uint8_t>(bytes[i + j]) : 0);
    // k bytes give k + 1 characters and '=' fills the rest. For the bytes fb ff, v is 0xfbff00 and
    // the six-bit values are 62, 63 and 60, which gives "+/8=".
    for (std::size_t j = 0; j < 4; ++j) out.push_back(j <= k ? kChars[(v >> (18 - 6 * j)) & 63] : '=');
  }
  return out;
}

// Every length through several blocks of the vector path and its scalar tail, bytes of every value.
TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    // The text starts non-empty to show that append() adds to what is there. The prefix is taken
    // off again before decoding.
    std::string text = "prefix";
    base64::append(text, bytes);
    ASSERT_EQ(text, "prefix" + referenceBase64(bytes)) << n;
    text.erase(0, 6);
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
    // Growing by one byte a round covers the lengths 0 to 299, and so each of the three possible
    // endings of a group many times.
    bytes.push_back(static_cast<char>(n * 37));
  }
  EXPECT_EQ(
      [] {
        std::string s;
        base64::append(s, "\xfb\xff");
        return s;
      }(),
      "+/8=");
}

TEST(Base64, DecoderGivesTheSameBytesAndErrorsForAnySplit) {
  // The JSON reader hands a string over in pieces wherever the parser breaks it.
  const std::pair<std::string, std::string> cases[] = {
      {"aGVs\nbG8hPw==", ""},
      {"aGVsbG8=", ""},
      {"aGVsbG8", "illegal base64 data at input byte 7"},
      {"aGV=bG8=", "illegal base64 data at input byte 4"},
      {"aGVsbG8=x", "illegal base64 data at input byte 8"},
  };
  for (const auto& [text, error] : cases) {
    const auto whole = base64::decode(text);
    // Runs up to and including the size, so each piece is empty once.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      std::string out;
      base64::Decoder d;
      d.feed(std::string_view(text).substr(0, cut), out);
      d.feed(std::string_view(text).substr(cut), out);
      // Errors are read from finish() alone, and their offsets must count across both pieces: the
      // x in "aGVsbG8=x" is at 8 even when it arrives as a piece of its own.
      const auto st = d.finish();
      if (error.empty()) {
        ASSERT_TRUE(st) << text << " cut at " << cut << ": " << st.error().message();
        ASSERT_TRUE(whole);
        EXPECT_EQ(out, *whole) << text << " cut at " << cut;
      } else {
        ASSERT_FALSE(st) << text << " cut at " << cut;
        EXPECT_EQ(st.error().message(), error) << text << " cut at " << cut;
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().message(), error) << text;
      }
    }
  }
}

TEST(Base64, LongTextsGiveExactErrorsAndBytesAcrossEveryPlaceAndSplit) {
  // Long enough for whole quads to be decoded in bulk before and after the place that matters, so
  // that leaving and re-entering the bulk path is exercised at every offset within a quad.
  std::string bytes;
  for (int n = 0; n < 45; ++n) bytes.push_back(static_cast<char>(n * 59 + 7));
  const auto text = base64::encode(bytes);  // 60 characters, no padding
  // Needs a <= b <= t.size(): b - a is unsigned and would wrap, and substr throws when it starts
  // past the end. The caller clamps both cuts to keep this.
  const auto decodeSplit = [](std::string_view t, std::size_t a, std::size_t b, std::string& out) {
    base64::Decoder d;
    d.feed(t.substr(0, a), out);
    d.feed(t.substr(a, b - a), out);
    d.feed(t.substr(b), out);
    return d.finish();
  };
  // Includes the position after the last character, where the extra character follows a text that
  // is already complete.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    // A wrong character, a stray '=' and a line break, each put in at `at`.
    for (const char c : {'-', '=', '\n'}) {
      std::string t = text;
      t.insert(at, 1, c);
      // The cuts give, in order: the whole text in the last piece, a cut just before the inserted
      // character, that character alone in a piece, a cut just after it, and two fixed cuts that
      // fall inside quads.
      for (const auto& [a, b] : {std::pair<std::size_t, std::size_t>{0, 0},
                                 {at / 2, at},
                                 {at, at + 1},
                                 {at + 1, t.size()},
                                 {5, 31}}) {
        std::string out;
        const auto st = decodeSplit(t, std::min(a, t.size()), std::min(std::max(a, b), t.size()), out);
        if (c == '\n') {
          ASSERT_TRUE(st) << "line break at " << at;
          EXPECT_EQ(out, bytes) << "line break at " << at;
        } else {
          ASSERT_FALSE(st) << c << " at " << at;
          // A stray '=' inside a quad of two or three characters is read as padding, and the next
          // character is then the wrong one.
          const bool asPadding = c == '=' && at % 4 >= 2;
          // With '=' at 6, the quad holds two characters, the '=' passes as padding and the error
          // is at 7. With '=' at 5, only one character precedes it in the quad, so the '=' itself
          // is reported.
          EXPECT_EQ(st.error().message(),
                    "illegal base64 data at input byte " + std::to_string(asPadding ? at + 1 : at))
              << c << " at " << at << " split " << a << "," << b;
          // Only a quad closed by that padding (three characters and '=') gives its bytes.
          const std::size_t closed = c == '=' && at % 4 == 3 ? 2 : 0;
          // Bytes decoded before the error stay in out, and their number must not depend on the
          // cuts. For '=' at 7 that is 7 / 4 * 3 + 2 = 5 bytes; for '-' at 7 it is 3.
          EXPECT_EQ(out, bytes.substr(0, at / 4 * 3 + closed)) << c << " at " << at;
        }
      }
    }
  }
}

TEST(Base64, EveryByteValueIsTakenOrRefusedAsTheAlphabetSaysInsideLongTexts) {
  // Bulk paths classify characters by tables or vector look-ups: each of the 256 values is put in
  // the middle of a text long enough to be decoded in blocks on both sides of it.
  std::string bytes;
  for (int n = 0; n < 96; ++n) bytes.push_back(static_cast<char>(n * 89 + 1));
  const auto text = base64::encode(bytes);  // 128 characters
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
  // not end.
  for (int v = 0; v < 256; ++v) {
    const char c = static_cast<char>(v);
    std::string t = text;
    t[69] = c;  // second character of quad 17
    const auto got = base64::decode(t);
    if (alphabet.find(c) != std::string_view::npos) {
      ASSERT_TRUE(got) << v;
      // Encoding again must give the same text: all 32 quads are full, so no bits are left unused
      // and each text stands for exactly one run of bytes.
      EXPECT_EQ(base64::encode(*got), t) << v;
    } else if (c == '\n' || c == '\r') {
      EXPECT_FALSE(got) << v;  // the text is now one character short of whole quads
      // The offset is the length of the text with the skipped line break counted in: 127
      // characters of the alphabet remain, yet the error is at 128.
      EXPECT_EQ(got.error().message(), "illegal base64 data at input byte 128") << v;
    } else {
      ASSERT_FALSE(got) << v;
      // '=' ends up here too, since a quad with a single character before it cannot be closed by
      // padding.
      EXPECT_EQ(got.error().message(), "illegal base64 data at input byte 69") << v;
    }
  }
}

}  // namespace
}  // namespace ravesk::json
