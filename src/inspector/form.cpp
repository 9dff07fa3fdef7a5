/*
 * Splits a kept body into form fields for the page, by the media type and boundary in its
 * Content-Type header. URL-encoded pairs are decoded into values, while multipart parts are
 * located by their delimiters and their header lines read. A file part carries only its position
 * and size in the body, not its bytes. A multipart body that breaks the expected layout gives no
 * fields at all rather than the parts read so far.
 */
#include "inspector/form.hpp"

#include <cstdint>
#include <string_view>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "json/writer.hpp"

namespace ravesk::inspector {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `name` among the ";"-separated parameters of a header value (unquoted).
std::optional<std::string> param(std::string_view value, std::string_view name) {
  // Each turn drops the text up to the next ";", so the media type or disposition in front is
  // never taken for a parameter. The first parameter of that name wins.
  for (auto semi = value.find(';'); semi != std::string_view::npos; semi = value.find(';')) {
    value.remove_prefix(semi + 1);
    auto p = value;
    const auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii::iequals(trim(p.substr(0, eq)), name)) continue;
    auto v = trim(p.substr(eq + 1));
    // A quoted value runs to its closing quote and may hold a ";": filename="a;b.txt" gives
    // a;b.txt.
    if (v.starts_with('"')) {
      std::string out;
      for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out.push_back(v[i]);
      }
      return out;
    }
    return std::string(trim(v.substr(0, v.find(';'))));
  }
  return std::nullopt;
}

std::string formDecode(std::string_view s) {
  std::string plus(s);
  // Must come before percent-decoding, or a plus sign sent as "%2B" would turn into a space:
  // "a%2Bb+c" has to give "a+b c".
  for (auto& c : plus) c = c == '+' ? ' ' : c;
  return text::percentDecodeLenient(plus);
}

// Keeps the fields in body order, repeated names included. "a=1&&b" gives a with "1" and b with an
// empty value; the empty pair is skipped.
std::vector<FormField> urlencoded(std::string_view body) {
  std::vector<FormField> out;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const auto pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    FormField f;
    f.name = formDecode(pair.substr(0, eq));
    if (eq != std::string_view::npos) f.value = formDecode(pair.substr(eq + 1));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::vector<FormField>> multipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + std::string(boundary);
  auto at = body.find(delimiter);
  // Text ahead of the first delimiter is accepted only if it contains a line break.
  if (at == std::string_view::npos || (at != 0 && body.substr(0, at).find("\r\n") == std::string_view::npos))
    return std::nullopt;
  std::vector<FormField> out;
  for (;;) {
    // At the top of each turn `at` stands on the first dash of a delimiter. What follows it must
    // be "--" for the end or a line break for another part.
    at += delimiter.size();
    if (body.substr(at).starts_with("--")) return out;  // the closing delimiter
    if (!body.substr(at).starts_with("\r\n")) return std::nullopt;
    const auto headStart = at + 2;
    const auto headEnd = body.find("\r\n\r\n", headStart);
    if (headEnd == std::string_view::npos) return std::nullopt;
    const auto bytesStart = headEnd + 4;
    // The search starts at the line break that ends the head, so a delimiter directly after the
    // blank line is found as well.
    const auto next = body.find("\r\n" + delimiter, headEnd + 2);
    if (next == std::string_view::npos) return std::nullopt;
    FormField f;
    for (auto head = body.substr(headStart, headEnd - headStart); !head.empty();) {
      const auto eol = head.find("\r\n");
      const auto line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto name = trim(line.substr(0, colon));
      const auto value = trim(line.substr(colon + 1));
      if (ascii::iequals(name, "Content-Disposition")) {
        f.name = param(value, "name").value_or("");
        // The mere presence of a filename, even an empty one, makes the part a file.
        if (auto file = param(value, "filename")) {
          f.file = true;
          f.fileName = std::move(*file);
        }
      } else if (ascii::iequals(name, "Content-Type")) {
        f.contentType = std::string(value);
      }
    }
    // With `headEnd` at 50, `bytesStart` is 54 but `next` can be 52; taking the smaller gives size
    // 0, where 52 - 54 would wrap around in unsigned arithmetic.
    f.offset = bytesStart > next ? next : bytesStart;
    f.size = next - f.offset;
    if (!f.file) f.value = std::string(body.substr(f.offset, f.size));
    out.push_back(std::move(f));
    // Skips the line break before the delimiter, restoring the position that the next turn
    // expects.
    at = next + 2;
  }
}

}  // namespace

std::optional<std::vector<FormField>> formFields(const KeptBody& body, const protocol::HeaderMap& headers) {
  // A cut body could end inside a field, and the parsers see only the bytes in memory.
  if (body.cut()) return std::nullopt;
  const auto* type = firstHeader(headers, "Content-Type");
  if (type == nullptr) return std::nullopt;
  const auto media = ascii::lower(trim(std::string_view(*type).substr(0, type->find(';'))));
  try {
    if (media == "application/x-www-form-urlencoded") return urlencoded(body.bytes);
    // The boundary comes from the original header, not from the lower-cased `media`, because it
    // must match the body's bytes exactly. A missing one becomes empty, which `multipart` refuses.
    if (media == "multipart/form-data") return multipart(body.bytes, param(*type, "boundary").value_or(""));
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

// With `placement` a file also gets its offset and size, which let the reader cut its bytes out of
// the body sent alongside.
void writeFormField(json::Writer& w, const FormField& f, bool placement) {
  w.beginObject();
  w.key("name");
  w.string(f.name);
  if (f.file) {
    w.key("fileName");
    w.string(f.fileName);
    w.key("contentType");
    w.string(f.contentType);
    if (placement) {
      w.key("offset");
      w.integer(static_cast<std::int64_t>(f.offset));
      w.key("size");
      w.integer(static_cast<std::int64_t>(f.size));
    }
  } else {
    w.key("value");
    w.string(f.value);
  }
  w.endObject();
}

}  // namespace ravesk::inspector
