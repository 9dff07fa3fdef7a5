#include "inspector/curl_command.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "inspector/body_ring.hpp"
#include "net/url.hpp"

namespace ravesk::inspector {

namespace {

using ascii::iequals;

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

}  // namespace

Result<std::string> curlCommand(const Exchange& x, const protocol::HeaderMap& headers, std::string_view url) {
  auto whole = wholeBody(x.requestBody);
  if (!whole) return fail("the request cannot be copied as curl: " + whole.error().message());
  const std::string_view bodyBytes = *whole;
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
    if (plainText(bodyBytes)) {
      args.push_back("--data-raw " + shellQuote(bodyBytes));
    } else {
      // Base64 holds no quote or control character: the word needs no escapes, and a large body is
      // not copied once more to quote it.
      prefix = "printf %s '";
      prefix += base64::encode(bodyBytes);
      prefix += "' | base64 -d | ";
      args.emplace_back("--data-binary @-");
    }
  }
  whole->clear();
  whole->shrink_to_fit();
  std::string out = std::move(prefix);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.append(" \\\n  ");
    out.append(args[i]);
  }
  return out;
}

}  // namespace ravesk::inspector
