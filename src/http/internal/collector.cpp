/*
 * Turns libcurl's callbacks for one exchange into an Answer. onHeader starts afresh at each status
 * line, so only the last answer's headers remain, and the blank line after them runs endOfHeaders,
 * which settles where the body goes: dropped for a redirect, decoded, streamed to the caller or
 * gathered in answer.body. onBody then acts on that choice for each piece. A callback ends the
 * transfer by returning a value libcurl takes as an error; `stopped` and `failure` record whether
 * that end was intended.
 */
#include "http/internal/collector.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string_view>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "http/client.hpp"
#include "http/redirect.hpp"

namespace ravesk::http::internal {

namespace {

using ascii::iequals;

constexpr std::size_t kRedirectBodySlurp = 2048;  // read this much of a redirect's body, then drop it
constexpr std::size_t kMaxReserve = std::size_t{1} << 30;  // trust a Content-Length this far when reserving

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// The order of the tests matters. A redirect to follow returns before the gzip and stream steps,
// so its body is neither decoded nor offered to the caller, and gzip comes before the length test
// because the declared length counts encoded bytes.
void Collector::endOfHeaders() {
  auto& headers = answer.headers;
  final = true;
  if (answer.status == 101) {  // what follows is another protocol: drop the connection at once
    stopped = true;
    return;
  }
  if (auto it = headers.find("Transfer-Encoding"); it != headers.end()) {
    if (it->second.size() != 1 || !iequals(it->second.front(), "chunked")) {
      failure = Error("unsupported transfer encoding: " +
                      text::quote(it->second.empty() ? std::string() : it->second.front()));
      final = false;  // no answer came: an error of the exchange, not of the body
      return;
    }
    // libcurl removes the chunk framing before onBody sees the data, so the header no longer
    // describes the body. Content-Length does not count beside chunked; without it the answer is
    // treated below as one of unknown length.
    headers.erase(it);
    headers.erase("Content-Length");
  }
  if (auto loc = headers.find("Location"); followRedirects && loc != headers.end() && !loc->second.empty() &&
                                           isRedirect(answer.status, loc->second.front())) {
    answer.redirect = true;
    return;
  }
  if (askedGzip) {
    auto ce = headers.find("Content-Encoding");
    if (ce != headers.end() && !ce->second.empty() && iequals(ce->second.front(), "gzip")) {
      headers.erase(ce);
      headers.erase("Content-Length");
      gunzip.emplace();
      // The decoded body has no length: a caller that holds such bodies holds this one too, as it
      // decodes, rather than it being collected whole in memory.
      const bool bodyless = isHead || answer.status == 204 || answer.status == 304;
      if (!bodyless && stream != nullptr && stream->hold && stream->hold(answer.status, headers))
        streaming = held = answer.streamed = true;
      return;
    }
  }
  const bool bodyless = isHead || answer.status == 204 || answer.status == 304;
  const auto cl = headers.find("Content-Length");
  if (cl == headers.end() && !bodyless && stream != nullptr && stream->hold &&
      stream->hold(answer.status, headers)) {
    streaming = held = answer.streamed = true;
    return;
  }
  if (cl != headers.end() && !cl->second.empty() && !bodyless) {
    const auto& v = cl->second.front();
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    // The whole value must be a number: "5, 5" stops at the comma, so such a body is neither
    // streamed by `start` nor reserved for, just collected.
    if (end != v.c_str() && *end == '\0') {
      if (n > 0 && stream != nullptr && stream->start(answer.status, headers)) {
        streaming = answer.streamed = true;
        // The wait for the first piece is timed from here, since no piece has set lastPiece yet.
        lastPiece = std::chrono::steady_clock::now();
        return;
      }
      // The failure set here makes onHeader return 0, so a body declared too large is given up
      // before any of it is collected.
      if (overLimit(n)) return;
      // A declared length only sizes the first allocation: with no limit and 5 GiB announced, 1
      // GiB is reserved and the string grows as bytes really arrive.
      const std::uint64_t room = maxBody == 0 ? kMaxReserve : std::min<std::uint64_t>(kMaxReserve, maxBody);
      answer.body.reserve(static_cast<std::size_t>(std::min<unsigned long long>(n, room)));
    }
  }
}

// Past the limit the body is read no further: the exchange fails with a body error.
bool Collector::overLimit(std::uint64_t size) {
  // The limit itself is allowed: with maxBody 100, 100 bytes pass and 101 fail.
  if (maxBody == 0 || size <= maxBody) return false;
  failure = Error("answer body larger than " + std::to_string(maxBody) + " bytes", ErrorKind::TooLarge);
  return true;
}

int Collector::onConnected(void* user, char*, char*, int, int) noexcept {
  static_cast<Collector*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

std::size_t Collector::onHeader(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto& c = *static_cast<Collector*>(user);
  const std::size_t len = size * n;
  // Exceptions must not leave a noexcept callback called from C code, so running out of memory
  // becomes a failure of the exchange.
  try {
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      const auto sp = line.find(' ');
      int code = 0;
      if (sp != std::string_view::npos) {
        // Takes at most three digits after the first space: "HTTP/1.1 200 OK" gives 200, and a
        // line without a code gives 0.
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && ascii::isDigit(line[i]); ++i) {
          code = code * 10 + (line[i] - '0');
        }
      }
      c.answer.status = code;
      c.answer.headers.clear();
      c.lastName_.clear();
      c.inBlock_ = true;
      return len;
    }
    if (!c.inBlock_) return len;  // trailers of a chunked body
    if (line == "\r\n" || line == "\n") {
      c.inBlock_ = false;
      const int status = c.answer.status;
      // The block is closed but `final` stays false; the next status line clears what the interim
      // answer brought.
      if (status >= 100 && status < 200 && status != 101) return len;  // interim answer
      c.endOfHeaders();
      // Returning a count other than len makes libcurl abort the transfer.
      return c.stopped || c.failure ? 0 : len;
    }
    // A line that starts with a blank continues the previous value: "X-A: one" followed by "  two"
    // gives "one two".
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !c.lastName_.empty()) {
      auto& values = c.answer.headers[c.lastName_];
      const auto more = trimBlanks(line);
      if (!values.empty() && !more.empty()) values.back().append(" ").append(more);
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    // The canonical name gathers "set-cookie" and "Set-Cookie" in one entry and lets endOfHeaders
    // look names up exactly.
    c.lastName_ = canonicalHeaderName(line.substr(0, colon));
    c.answer.headers[c.lastName_].emplace_back(trimBlanks(line.substr(colon + 1)));
    return len;
  } catch (const std::bad_alloc&) {
    c.failure = Error("out of memory");
    return 0;
  }
}

std::size_t Collector::onBody(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto& c = *static_cast<Collector*>(user);
  const std::size_t len = size * n;
  try {
    if (c.answer.redirect) {
      c.discarded_ += len;
      // A body of up to 2048 bytes is read to its end, which keeps the connection usable; a longer
      // one costs more than a new connection is worth, so the transfer stops.
      if (c.discarded_ > kRedirectBodySlurp) {
        c.stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    if (c.streaming && c.gunzip) {
      c.lastPiece = std::chrono::steady_clock::now();
      // feed reports an error both for corrupt data and for a sink that refuses; `taken` tells the
      // two apart for the message.
      bool taken = true;
      const auto give = [&](std::string_view bytes) { return taken = c.stream->part(bytes); };
      if (auto err = c.gunzip->feed(std::string_view(data, len), give)) {
        c.failure = Error(taken ? *err : "answer body not taken");
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    if (c.streaming) {
      c.lastPiece = std::chrono::steady_clock::now();
      if (!c.stream->part(std::string_view(data, len))) {
        c.failure = Error("answer body not taken");
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    if (c.gunzip) {
      if (auto err = c.gunzip->feed(std::string_view(data, len), c.answer.body)) {
        c.failure = Error(*err);
        return CURL_WRITEFUNC_ERROR;
      }
      // The limit applies to decoded bytes, so it can only be tested once the piece has been
      // decoded.
      return c.overLimit(c.answer.body.size()) ? CURL_WRITEFUNC_ERROR : len;
    }
    if (c.overLimit(c.answer.body.size() + len)) return CURL_WRITEFUNC_ERROR;
    c.answer.body.append(data, len);
    return len;
  } catch (const std::bad_alloc&) {
    c.failure = Error("out of memory");
    return CURL_WRITEFUNC_ERROR;
  }
}

std::size_t Collector::onRead(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto& c = *static_cast<Collector*>(user);
  try {
    // A result of 0 tells libcurl that the body has ended. It updates lastSent too, so the wait
    // for the answer is timed from the end of the body.
    auto got = c.source->read(data, size * n);
    if (!got) {
      c.failure = std::move(got.error());
      return CURL_READFUNC_ABORT;
    }
    c.lastSent = std::chrono::steady_clock::now();
    return *got;
  } catch (const std::bad_alloc&) {
    c.failure = Error("out of memory");
    return CURL_READFUNC_ABORT;
  }
}

}  // namespace ravesk::http::internal
