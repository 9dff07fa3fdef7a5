#include "base/base64.hpp"

#include <array>

namespace ravesk::base64 {

namespace {

constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kChars[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

void append(std::string& out, std::string_view bytes) {
  const auto start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = kChars[v >> 18];
    *o++ = kChars[(v >> 12) & 63];
    *o++ = kChars[(v >> 6) & 63];
    *o++ = kChars[v & 63];
  }
  if (const auto rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    if (rest == 2) v |= std::uint32_t(p[i + 1]) << 8;
    *o++ = kChars[v >> 18];
    *o++ = kChars[(v >> 12) & 63];
    *o++ = rest == 2 ? kChars[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

Result<std::string> decode(std::string_view text) {
  std::string out;
  Decoder d;
  d.feed(text, out);
  if (auto st = d.finish(); !st) return fail(std::move(st.error()));
  return out;
}

void Decoder::feed(std::string_view s, std::string& out) {
  if (failed_) return;
  if (out.capacity() < out.size() + s.size() * 3 / 4 + 3) out.reserve(out.size() + s.size() * 3 / 4 + 3);
  for (std::size_t i = 0; i < s.size(); ++i, ++pos_) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r' || c == '\n') continue;  // line breaks inside base64 are tolerated
    if (c == '=') {
      // Padding may only complete a group of two or three characters.
      if (have_ < 2 || have_ + padding_ >= 4) {
        failed_ = true;
        failedAt_ = pos_;
        return;
      }
      ++padding_;
      if (have_ + padding_ == 4) {
        if (have_ == 2) {
          out.push_back(static_cast<char>(quad_ >> 4));
        } else {
          out.push_back(static_cast<char>(quad_ >> 10));
          out.push_back(static_cast<char>((quad_ >> 2) & 0xFF));
        }
        have_ = 4;  // group closed: nothing may follow
      }
      continue;
    }
    const auto v = kValues[c];
    if (v < 0 || padding_ > 0 || have_ == 4) {
      failed_ = true;
      failedAt_ = pos_;
      return;
    }
    quad_ = (quad_ << 6) | static_cast<std::uint32_t>(v);
    if (++have_ == 4) {
      out.push_back(static_cast<char>(quad_ >> 16));
      out.push_back(static_cast<char>((quad_ >> 8) & 0xFF));
      out.push_back(static_cast<char>(quad_ & 0xFF));
      quad_ = 0;
      have_ = 0;
    }
  }
}

Result<void> Decoder::finish() {
  if (!failed_ && have_ != 0 && !(have_ == 4 && padding_ > 0)) {
    failed_ = true;
    failedAt_ = pos_;
  }
  if (failed_) return fail("illegal base64 data at input byte " + std::to_string(failedAt_));
  return {};
}

}  // namespace ravesk::base64
