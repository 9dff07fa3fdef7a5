// Every content encoding the inspector decodes, through the whole way a body goes: recorded (its
// decoded start kept for the filter), found by the filter, shown by the page and written to HAR.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "inspector/exchange_json.hpp"
#include "inspector/exchange_view.hpp"
#include "inspector/har.hpp"
#include "inspector/recorder.hpp"
#include "support/http_helpers.hpp"

namespace ravesk::inspector {
namespace {

std::string brotli(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

std::string zstd(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const auto n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(Encodings, AreDecodedWhenRecordedSearchedShownAndExported) {
  // Repetitive, so that each encoding saves bytes; the word searched for is only in the decoded text.
  std::string text = "{\"items\":[";
  for (int i = 0; i < 200; ++i) text += "{\"name\":\"widget\",\"n\":" + std::to_string(i) + "},";
  text += "{\"name\":\"needle-word\"}]}";
  const struct {
    const char* encoding;
    std::string body;
    bool decodes;
  } cases[] = {
      {"gzip", test::gzipped(text), true},
      {"deflate", test::deflated(text, 15), true},
      {"br", brotli(text), true},
      {"zstd", zstd(text), true},
      // Cut short in transit (kept whole, so not cut by the recorder): shown raw, with a note.
      {"br", brotli(text).substr(0, 40), false},
      {"zstd", zstd(text).substr(0, 40), false},
      {"gzip", test::gzipped(text).substr(0, 40), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + (c.decodes ? "" : ", truncated"));
    ASSERT_EQ(c.body.find("needle-word"), std::string::npos);
    Recorder rec;
    Exchange x;
    x.method = "GET";
    x.path = "/items";
    x.status = 200;
    x.responseHeaders = {{"Content-Type", {"application/json"}}, {"Content-Encoding", {c.encoding}}};
    x.responseBody = keepBody(std::string_view(c.body));
    const auto seq = rec.record(std::move(x));
    const auto kept = rec.find(seq);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->responseDecoded, c.decodes ? text : "");
    EXPECT_GE(rec.bytes(), kept->responseDecoded.size() + c.body.size());  // counted against the limit

    EXPECT_EQ(matchesFilter(*kept, "needle-word"), c.decodes);
    EXPECT_EQ(matchesFilter(*kept, "-needle-word"), !c.decodes);

    const auto page = boost::json::parse(exchangeJson(*kept, "https", false));
    const auto& decoded = page.at("response").at("decoded");
    EXPECT_EQ(decoded.at("encoding").as_string(), c.encoding);
    if (c.decodes) {
      EXPECT_EQ(base64::decode(std::string(decoded.at("body").as_string())).value_or(""), text);
    } else {
      EXPECT_TRUE(decoded.at("error").as_string().ends_with("data ends early")) << decoded;
    }

    const auto har = boost::json::parse(harLog(rec.list(), "https"));
    const auto& content = har.at("log").at("entries").at(0).at("response").at("content");
    if (c.decodes) {
      EXPECT_EQ(content.at("text").as_string(), text);
      EXPECT_EQ(content.at("size").as_int64(), static_cast<std::int64_t>(text.size()));
      EXPECT_EQ(content.at("compression").as_int64(), static_cast<std::int64_t>(text.size() - c.body.size()));
    } else {
      // The bytes as they came, in base64, and why they are not decoded.
      const std::string shown(content.at("text").as_string());
      EXPECT_EQ(content.as_object().contains("encoding") ? base64::decode(shown).value_or("") : shown,
                c.body);
      EXPECT_FALSE(content.as_object().contains("compression"));
      EXPECT_TRUE(content.at("_decodeError").as_string().ends_with("data ends early"));
    }
  }
}

TEST(Encodings, DecodedSearchTextIsBounded) {
  // A small compressed body that expands far: the filter's copy stops at its bound.
  Recorder rec;
  Exchange x;
  x.status = 200;
  x.responseHeaders = {{"Content-Encoding", {"zstd"}}};
  x.responseBody = keepBody(zstd(std::string(8u << 20, 'a')));
  const auto kept = rec.find(rec.record(std::move(x)));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->responseDecoded.size(), kSearchedLimit);
  EXPECT_LT(rec.bytes(), 2 * kSearchedLimit);
}

}  // namespace
}  // namespace ravesk::inspector
