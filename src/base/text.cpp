/*
 * Rewrites strings for messages, log lines and addresses, each function building a new string in
 * one pass over its input with no state shared between calls. The two escapers differ in reach:
 * one judges single bytes and lets those from 0x80 up through, the other decodes UTF-8 to find
 * broken bytes and C1 controls. The two percent decoders share one escape reader and part only
 * where it reports a malformed escape.
 */
#include "base/text.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace ravesk::text {

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      // High digit first, so the escape byte 0x1b comes out as \x1b.
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      // Bytes from 0x80 up also land here, so UTF-8 text stays readable, but its validity is not
      // checked.
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string escapeForLog(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hexByte = [&](std::string& out, unsigned c) {
    out.push_back(kHex[(c >> 4) & 0xF]);
    out.push_back(kHex[c & 0xF]);
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      out.push_back('\\');
      out.push_back(c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
      ++i;
      continue;
    }
    char32_t cp = 0;
    // A byte below 0x80 here is a control or DEL. `sequenceLength` would count it as a valid
    // one-byte sequence and it would be copied raw, so 0 is forced to send it to the \x branch.
    const std::size_t n = c < 0x80 ? 0 : utf8::sequenceLength(s.substr(i), &cp);
    if (n == 0) {  // another C0 control, DEL, or a byte that starts no valid sequence
      out.append("\\x");
      hexByte(out, c);
      // Only the one bad byte is consumed, so whatever follows is judged afresh: 0xC3 followed by
      // "A" gives \xc3 and then a plain A.
      ++i;
    } else if (cp >= 0x80 && cp <= 0x9f) {  // C1 controls: some terminals act on them
      out.append("\\u00");
      hexByte(out, static_cast<unsigned>(cp));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Decodes the escape at s[i] ("%XY"), or -1 when it is not one.
int escapeAt(std::string_view s, std::size_t i) {
  // Both digits must lie inside `s` before they are read: "%41" passes at i = 0 since 2 < 3, while
  // a final "%4" gives -1.
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  const int hi = ascii::hexValue(s[i + 1]), lo = ascii::hexValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

// Decoded bytes are not scanned again, so "%2541" gives "%41", not "A".
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int b = escapeAt(s, i);
    if (b < 0) return std::nullopt;
    out.push_back(static_cast<char>(b));
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return out;
}

std::string percentDecodeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int b = escapeAt(s, i);
    if (b < 0) {
      // Only the current byte is kept and the scan resumes right after it, so "%%41" becomes "%A".
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(b));
    i += 2;
  }
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The host is expected without brackets, since a colon alone decides that they are added.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace ravesk::text
