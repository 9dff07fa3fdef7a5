#include "embeddedagent/exchange_view.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace ravesk::embeddedagent {

namespace {

using ascii::iequals;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "name=value" with the value hidden; a part without "=" is hidden whole.
void redactPair(std::string& out, std::string_view pair) {
  pair = trim(pair);
  const auto eq = pair.find('=');
  if (eq != std::string_view::npos) out.append(trim(pair.substr(0, eq))).append("=");
  out.append(kRedacted);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// `s` as one word of a POSIX shell: in single quotes, a quote as '\'' and a control character
// other than tab or line feed made by printf, so that the text pasted into a terminal holds no
// byte that the terminal itself would act on.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\'') {
      out.append("'\\''");
    } else if (isControl(c) && ch != '\t' && ch != '\n') {
      char esc[32];
      std::snprintf(esc, sizeof esc, "'\"$(printf '\\%03o')\"'", c);
      out.append(esc);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('\'');
  return out;
}

// Whether `body` can go on the command line as it is: UTF-8 text without control characters
// other than tab and line feed (a carriage return would not survive a paste into a terminal).
bool plainText(std::string_view body) {
  for (const char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (isControl(c) && ch != '\t' && ch != '\n') return false;
  }
  return utf8::isValid(body);
}

bool hasDotSegment(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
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

bool isCredentialHeader(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") || iequals(name, "Cookie") ||
         iequals(name, "Set-Cookie");
}

std::string redactedValue(std::string_view name, std::string_view value) {
  std::string out;
  if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization")) {
    const auto v = trim(value);
    const auto sp = v.find(' ');
    if (sp != std::string_view::npos) out.append(v.substr(0, sp)).append(" ");
    out.append(kRedacted);
  } else if (iequals(name, "Cookie")) {
    for (std::string_view rest = value; !rest.empty();) {
      const auto semi = rest.find(';');
      if (!out.empty()) out.append("; ");
      redactPair(out, rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
  } else if (iequals(name, "Set-Cookie")) {
    // The first pair is the cookie; the attributes after it say nothing secret.
    const auto semi = value.find(';');
    redactPair(out, value.substr(0, semi));
    if (semi != std::string_view::npos) out.append(value.substr(semi));
  } else {
    out.assign(value);
  }
  return out;
}

protocol::HeaderMap shownHeaders(const protocol::HeaderMap& headers, bool reveal) {
  if (reveal) return headers;
  protocol::HeaderMap out = headers;
  for (auto& [name, values] : out) {
    if (!isCredentialHeader(name)) continue;
    for (auto& v : values) v = redactedValue(name, v);
  }
  return out;
}

std::string escapedTarget(const Exchange& x) {
  auto out = net::escapePath(x.path);
  if (!x.query.empty()) out.append("?").append(x.query);
  return out;
}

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

namespace {

bool contains(std::string_view haystack, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), lowerNeedle.begin(), lowerNeedle.end(),
                     [](char a, char b) {
                       return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                     }) != haystack.end();
}

bool headersContain(const protocol::HeaderMap& headers, std::string_view term) {
  for (const auto& [name, values] : headers) {
    if (contains(name, term)) return true;
    for (const auto& v : values) {
      if (contains(isCredentialHeader(name) ? redactedValue(name, v) : v, term)) return true;
    }
  }
  return false;
}

bool bodyContains(const KeptBody& body, const protocol::HeaderMap& headers, std::string_view term) {
  if (contains(body.bytes, term)) return true;
  const auto d = decodeBody(body, headers);
  return !d.encoding.empty() && d.error.empty() && contains(d.bytes, term);
}

bool matchesTerm(const Exchange& x, std::string_view term) {
  if (ascii::iequals(term, x.method) || term == std::to_string(x.status)) return true;
  if (term.size() == 3 && term[0] >= '1' && term[0] <= '5' && term.substr(1) == "xx")
    return x.status / 100 == term[0] - '0';
  return contains(x.host, term) || contains(escapedTarget(x), term) || contains(x.path, term) ||
         headersContain(x.requestHeaders, term) || headersContain(x.responseHeaders, term) ||
         bodyContains(x.requestBody, x.requestHeaders, term) ||
         bodyContains(x.responseBody, x.responseHeaders, term);
}

}  // namespace

bool matchesFilter(const Exchange& x, std::string_view filter) {
  for (std::string_view rest = filter; !rest.empty();) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const auto term = ascii::lower(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (!matchesTerm(x, term)) return false;
  }
  return true;
}

std::string curlCommand(const Exchange& x, const protocol::HeaderMap& headers, std::string_view url) {
  std::vector<std::string> args = {"curl"};
  const bool head = x.method == "HEAD";
  const bool body = x.requestBody.size > 0 && !head;
  if (head) {
    args.emplace_back("-I");
  } else if (!(x.method == "GET" && !body) && !(x.method == "POST" && body)) {
    args.push_back("-X " + shellQuote(x.method));
  }
  // URL globbing and the squashing of "." and ".." segments would change the URL.
  if (url.find_first_of("[]{}") != std::string_view::npos) args.emplace_back("-g");
  if (hasDotSegment(net::escapePath(x.path))) args.emplace_back("--path-as-is");
  args.push_back(shellQuote(url));
  bool compressed = false;
  bool typed = false;
  for (const auto& [name, values] : headers) {
    if (iequals(name, "Host") || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
        iequals(name, "Connection")) {
      continue;
    }
    // curl asks for the encodings it can decode and decodes the answer.
    if (iequals(name, "Accept-Encoding")) {
      compressed = true;
      continue;
    }
    if (iequals(name, "Content-Type")) typed = true;
    for (const auto& v : values) {
      // "Name:" alone would make curl leave the header out; "Name;" sends it empty.
      args.push_back("-H " + shellQuote(v.empty() ? name + ";" : name + ": " + v));
    }
  }
  if (compressed) args.emplace_back("--compressed");
  std::string prefix;
  if (body) {
    // A body sent without a type of its own must not get curl's form type.
    if (!typed) args.emplace_back("-H 'Content-Type:'");
    if (plainText(x.requestBody.bytes)) {
      args.push_back("--data-raw " + shellQuote(x.requestBody.bytes));
    } else {
      prefix = "printf %s " + shellQuote(base64::encode(x.requestBody.bytes)) + " | base64 -d | ";
      args.emplace_back("--data-binary @-");
    }
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.append(" \\\n  ");
    out.append(args[i]);
  }
  return out;
}

}  // namespace ravesk::embeddedagent
