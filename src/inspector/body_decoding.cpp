#include "inspector/body_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>

#include "base/ascii.hpp"

namespace ravesk::inspector {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// How a decoding ended.
enum class Ending {
  Complete,  // the stream ended
  Early,     // the input ended before the stream did
  AtLimit,   // the output reached the limit
  Invalid,   // the input is not data of the encoding
};

// Appends `made` bytes of `chunk` to `out`, up to `limit` in all; false once the limit is reached.
bool take(std::string& out, const char* chunk, std::size_t made, std::size_t limit) {
  if (out.size() + made > limit) {
    out.append(chunk, limit - out.size());
    return false;
  }
  out.append(chunk, made);
  return true;
}

// Inflates `in` into `out` (at most `limit` bytes) with zlib's `windowBits`.
Ending inflateInto(std::string_view in, int windowBits, std::string& out, std::size_t limit) {
  out.clear();
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return Ending::Invalid;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::array<char, 16384> buf{};
  Ending ending = Ending::Complete;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const auto made = buf.size() - zs.avail_out;
    if (!take(out, buf.data(), made, limit)) {
      ending = Ending::AtLimit;
      break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK && !(zs.avail_in == 0 && made == 0)) continue;
    ending = rc == Z_OK || rc == Z_BUF_ERROR ? Ending::Early : Ending::Invalid;
    break;
  }
  inflateEnd(&zs);
  return ending;
}

Ending brotliInto(std::string_view in, std::string& out, std::size_t limit) {
  out.clear();
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return Ending::Invalid;
  auto next = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t left = in.size();
  std::array<char, 16384> buf{};
  Ending ending = Ending::Complete;
  for (;;) {
    auto* o = reinterpret_cast<std::uint8_t*>(buf.data());
    std::size_t room = buf.size();
    const auto rc = BrotliDecoderDecompressStream(st, &left, &next, &room, &o, nullptr);
    if (!take(out, buf.data(), buf.size() - room, limit)) {
      ending = Ending::AtLimit;
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    ending = rc == BROTLI_DECODER_RESULT_SUCCESS            ? Ending::Complete
             : rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT ? Ending::Early
                                                            : Ending::Invalid;
    break;
  }
  BrotliDecoderDestroyInstance(st);
  return ending;
}

Ending zstdInto(std::string_view in, std::string& out, std::size_t limit) {
  out.clear();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return Ending::Invalid;
  // A frame may ask for a window of up to 128 MiB; the decoded bytes are bounded anyway, but the
  // window is memory the decoder takes at once, so a larger one is refused.
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 23);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::array<char, 16384> buf{};
  Ending ending = Ending::Complete;
  for (;;) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    const auto rc = ZSTD_decompressStream(dctx, &output, &input);
    if (ZSTD_isError(rc)) {
      ending = Ending::Invalid;
      break;
    }
    if (!take(out, buf.data(), output.pos, limit)) {
      ending = Ending::AtLimit;
      break;
    }
    if (rc == 0 && input.pos == input.size) break;  // every frame ended
    if (output.pos < output.size && input.pos == input.size) {
      ending = Ending::Early;
      break;
    }
  }
  ZSTD_freeDCtx(dctx);
  return ending;
}

}  // namespace

DecodedBody decodeBody(const KeptBody& body, const protocol::HeaderMap& headers, std::size_t limit) {
  DecodedBody d;
  const auto* coding = firstHeader(headers, "Content-Encoding");
  if (coding == nullptr) return d;
  const auto name = ascii::lower(trim(*coding));
  if (name.empty() || name == "identity") return d;
  d.encoding = name;
  Ending ending;
  try {
    if (name == "gzip" || name == "x-gzip") {
      ending = inflateInto(body.bytes, 15 + 16, d.bytes, limit);
    } else if (name == "deflate") {
      // Meant as a zlib stream, but some servers send the bare deflate data.
      ending = inflateInto(body.bytes, 15, d.bytes, limit);
      if (ending == Ending::Invalid) ending = inflateInto(body.bytes, -15, d.bytes, limit);
    } else if (name == "br") {
      ending = brotliInto(body.bytes, d.bytes, limit);
    } else if (name == "zstd") {
      ending = zstdInto(body.bytes, d.bytes, limit);
    } else {
      d.error = "the agent does not decode " + name;
      return d;
    }
  } catch (const std::bad_alloc&) {
    d.bytes = std::string();
    d.error = "there was no memory to decode it";
    return d;
  }
  if (ending == Ending::Complete) return d;
  if (ending == Ending::AtLimit || (ending == Ending::Early && body.cut())) {
    d.cut = true;  // the kept start decodes as far as it goes
    return d;
  }
  d.bytes = std::string();
  d.error = ending == Ending::Early ? "the " + name + " data ends early"
                                    : "the body is not valid " + name + " data";
  if (body.cut()) d.error += " (only its first " + std::to_string(body.bytes.size()) + " bytes were kept)";
  return d;
}

void decodeForSearch(Exchange& x) {
  auto request = decodeBody(x.requestBody, x.requestHeaders, kSearchedLimit);
  auto response = decodeBody(x.responseBody, x.responseHeaders, kSearchedLimit);
  // Only the bytes are kept: the decoder's string may have grown past what it holds.
  const auto keep = [](std::string& to, DecodedBody& d) {
    if (d.encoding.empty() || !d.error.empty()) return;
    d.bytes.shrink_to_fit();
    to = std::move(d.bytes);
  };
  try {
    keep(x.requestDecoded, request);
    keep(x.responseDecoded, response);
  } catch (const std::bad_alloc&) {
    // Searched as sent, then.
  }
}

}  // namespace ravesk::inspector
