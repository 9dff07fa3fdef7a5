// Compressed bodies decoded as far as what was kept allows, and never past a size limit.
#include "inspector/body_decoding.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/ascii.hpp"
#include "inspector/recorder.hpp"
#include "support/http_helpers.hpp"

namespace ravesk::inspector {
namespace {

// Text that compresses only a little, so that its compressed form is longer than the kept part.
std::string noisyText(std::size_t n) {
  // The fixed seed gives the same text on every run.
  std::mt19937 rng(7);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

TEST(DecodeBody, UndoesTheContentEncodingOfWhatWasKept) {
  const std::string text = "{\"hello\":\"world\"}\n";
  // A random letter out of 26 holds about 4.7 bits, so gzip can save only some 40 percent; three
  // times the limit therefore still compresses to more than the limit.
  const auto bigText = noisyText(3 * Recorder::kBodyLimit);
  const auto bigGzip = test::gzipped(bigText);
  // Without this the "cut while kept" row would hold a complete body and test nothing about
  // cutting.
  ASSERT_GT(bigGzip.size(), Recorder::kBodyLimit);
  const struct {
    const char* what;
    std::string encoding;
    std::string body;
    std::string decoded;  // the start of it when `cut`
    bool cut;
    std::string error;  // its start
  } cases[] = {
      {"gzip", "gzip", test::gzipped(text), text, false, ""},
      {"x-gzip, any case", " X-Gzip", test::gzipped(text), text, false, ""},
      {"deflate as zlib", "deflate", test::deflated(text, 15), text, false, ""},
      {"bare deflate", "deflate", test::deflated(text, -15), text, false, ""},
      {"cut while kept", "gzip", bigGzip, bigText, true, ""},
      {"a bomb stops at the limit", "gzip", test::gzipped(std::string(kDecodedLimit + 10, '0')),
       std::string(kDecodedLimit, '0'), true, ""},
      {"not gzip", "gzip", "plain text", "", false, "the body is not valid gzip data"},
      {"ends early", "gzip", test::gzipped(text).substr(0, 12), "", false, "the gzip data ends early"},
      {"unknown coding", "compress", "\x1f\x9d", "", false, "the agent does not decode compress"},
  };
  for (const auto& c : cases) {
    const auto d = decodeBody(keepBody(std::string_view(c.body)), {{"Content-Encoding", {c.encoding}}});
    EXPECT_EQ(d.encoding, ascii::lower(c.encoding.substr(c.encoding.find_first_not_of(' ')))) << c.what;
    // Every string starts with an empty prefix, so the second half is needed to catch an
    // unexpected error.
    EXPECT_TRUE(d.error.starts_with(c.error) && (d.error.empty() == c.error.empty()))
        << c.what << ": " << d.error;
    EXPECT_EQ(d.cut, c.cut) << c.what;
    if (c.cut) {
      EXPECT_GT(d.bytes.size(), 0u) << c.what;
      // How much of a cut body can be decoded is not fixed, so any nonempty prefix passes. Output
      // longer than `decoded` cannot match, which holds the bomb row to kDecodedLimit.
      EXPECT_EQ(d.bytes, c.decoded.substr(0, d.bytes.size())) << c.what;
    } else {
      EXPECT_EQ(d.bytes, c.decoded) << c.what;
    }
  }
  // A missing header and "identity" are treated alike: no encoding is reported and no error.
  for (const protocol::HeaderMap& none : {protocol::HeaderMap{}, {{"Content-Encoding", {"identity"}}}}) {
    const auto d = decodeBody(keepBody(std::string_view("abc")), none);
    EXPECT_TRUE(d.encoding.empty());
    EXPECT_TRUE(d.error.empty());
  }
}

}  // namespace
}  // namespace ravesk::inspector
