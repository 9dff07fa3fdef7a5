// Form bodies read as fields, for the page and for HAR's postData.params.
#include "inspector/form.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "inspector/har.hpp"

namespace ravesk::inspector {
namespace {

using namespace std::string_literals;

// Reads form bodies, urlencoded or multipart, into fields and checks the same multipart body again
// as HAR params. The body holds a text field, a file and an empty field; the file has a NUL byte,
// so the s suffix is needed to keep the whole length. The file also contains CRLF--X, the start of
// a delimiter that must not end the part. Its data begins at byte 170 and is 11 bytes long.
const std::string kMultipart =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
    "Hello, world\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"a b.png\"\r\n"
    "Content-Type: image/png\r\n\r\n"
    "\x89PNG\r\n--X\0\xff"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
    "\r\n"
    "--XyZ--\r\n"s;

TEST(FormFields, ReadsUrlencodedAndMultipartBodies) {
  // The length is passed along because a copy made from the pointer alone would end at the NUL
  // inside the file.
  const std::string multipart(kMultipart.data(), kMultipart.size());
  const struct {
    const char* what;
    std::string type;
    std::string body;
    bool cut;
    std::vector<FormField> fields;  // empty with `none`
    bool none;
  } cases[] = {
      {"urlencoded",
       "application/x-www-form-urlencoded; charset=UTF-8",
       "a=1&b=x+y%21&&flag",
       false,
       {{"a", "1", false, "", "", 0, 0},
        {"b", "x y!", false, "", "", 0, 0},
        {"flag", "", false, "", "", 0, 0}},
       false},
      {"multipart",
       "multipart/form-data; boundary=\"XyZ\"",
       multipart,
       false,
       {{"title", "Hello, world", false, "", "", 0, 0},
        {"upload", "", true, "a b.png", "image/png", 170, 11},
        {"empty", "", false, "", "", 237, 0}},
       false},
      {"cut", "application/x-www-form-urlencoded", "a=1", true, {}, true},
      {"no closing delimiter",
       "multipart/form-data; boundary=XyZ",
       multipart.substr(0, 120),
       false,
       {},
       true},
      {"other boundary", "multipart/form-data; boundary=Other", multipart, false, {}, true},
      {"not a form", "application/json", "{\"a\":1}", false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A total size above the kept bytes marks the body as cut: a=1 is kept as 3 bytes of 13, and
    // no fields are read from it.
    KeptBody body{c.body, c.body.size() + (c.cut ? 10 : 0)};
    const auto fields = formFields(body, {{"Content-Type", {c.type}}});
    // A failed assertion here leaves the test, so fields is not dereferenced when it has no value.
    ASSERT_EQ(fields.has_value(), !c.none);
    if (c.none) continue;
    ASSERT_EQ(fields->size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      const auto &got = (*fields)[i], &want = c.fields[i];
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.value, want.value);
      EXPECT_EQ(got.file, want.file);
      EXPECT_EQ(got.fileName, want.fileName);
      EXPECT_EQ(got.contentType, want.contentType);
      if (c.type.starts_with("multipart") && want.file) {
        // A file is given by its place in the body, not by a copied value: cutting 11 bytes at
        // offset 170 has to return the file, NUL included.
        EXPECT_EQ(c.body.substr(got.offset, got.size), std::string("\x89PNG\r\n--X\0\xff", 11));
      }
    }
  }
}

TEST(FormFields, AreHarParams) {
  auto x = std::make_shared<Exchange>();
  x->method = "POST";
  x->path = "/upload";
  x->requestHeaders = {{"Content-Type", {"multipart/form-data; boundary=XyZ"}}};
  x->requestBody = keepBody(std::string_view(kMultipart.data(), kMultipart.size()));
  const auto har = boost::json::parse(harLog({x}, "https"));
  const auto& params = har.at("log").at("entries").at(0).at("request").at("postData").at("params").as_array();
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0], boost::json::parse(R"({"name":"title","value":"Hello, world"})"));
  // The file's param has its name and type but no value, so its bytes do not appear here.
  EXPECT_EQ(params[1],
            boost::json::parse(R"({"name":"upload","fileName":"a b.png","contentType":"image/png"})"));
}

}  // namespace
}  // namespace ravesk::inspector
