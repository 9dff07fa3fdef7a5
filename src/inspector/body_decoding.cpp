#include "inspector/body_decoding.hpp"

#include <zlib.h>

#include <array>

#include "base/ascii.hpp"

namespace ravesk::inspector {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Inflates `in` into `out` (at most `kDecodedLimit` bytes) with zlib's `windowBits`. Returns
// Z_STREAM_END when the stream was complete, Z_BUF_ERROR when the input ended first, Z_MEM_ERROR
// at the size limit, or zlib's error.
int inflateInto(std::string_view in, int windowBits, std::string& out) {
  out.clear();
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return Z_MEM_ERROR;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::array<char, 16384> buf{};
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const auto made = buf.size() - zs.avail_out;
    if (out.size() + made > kDecodedLimit) {
      out.append(buf.data(), kDecodedLimit - out.size());
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(buf.data(), made);
    if (rc == Z_OK && zs.avail_in == 0 && made == 0) rc = Z_BUF_ERROR;
  }
  inflateEnd(&zs);
  return rc;
}

}  // namespace

DecodedBody decodeBody(const KeptBody& body, const protocol::HeaderMap& headers) {
  DecodedBody d;
  const auto* coding = firstHeader(headers, "Content-Encoding");
  if (coding == nullptr) return d;
  const auto name = ascii::lower(trim(*coding));
  if (name.empty() || name == "identity") return d;
  d.encoding = name;
  int rc;
  if (name == "gzip" || name == "x-gzip") {
    rc = inflateInto(body.bytes, 15 + 16, d.bytes);
  } else if (name == "deflate") {
    // Meant as a zlib stream, but some servers send the bare deflate data.
    rc = inflateInto(body.bytes, 15, d.bytes);
    if (rc == Z_DATA_ERROR) rc = inflateInto(body.bytes, -15, d.bytes);
  } else {
    d.error = "the agent does not decode " + name;
    return d;
  }
  if (rc == Z_STREAM_END) return d;
  if (rc == Z_MEM_ERROR && d.bytes.size() == kDecodedLimit) {
    d.cut = true;
    return d;
  }
  if (rc == Z_BUF_ERROR && body.cut()) {
    d.cut = true;  // the kept start decodes as far as it goes
    return d;
  }
  d.bytes.clear();
  d.error =
      rc == Z_BUF_ERROR ? "the " + name + " data ends early" : "the body is not valid " + name + " data";
  if (body.cut()) d.error += " (only its first " + std::to_string(body.bytes.size()) + " bytes were kept)";
  return d;
}

}  // namespace ravesk::inspector
