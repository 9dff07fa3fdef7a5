#pragma once

// What one exchange collects through libcurl's callbacks: the final answer's status line and
// headers, and its body (a redirect's body read only to keep the connection, gzip undone when the
// client asked for it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "http/gzip.hpp"
#include "http/internal/exchange.hpp"

namespace ravesk::http::internal {

struct Collector {
  bool isHead = false;                   ///< the request was HEAD: no body follows whatever the headers say
  bool askedGzip = false;                ///< the client added `Accept-Encoding: gzip`
  bool followRedirects = true;           ///< a redirect answer is one to follow, its body unwanted
  std::uint64_t maxBody = 0;             ///< the most body bytes to take; 0: no limit
  bool connected = false;                ///< the connection is ready for the request (TLS done or reused)
  const StreamedBody* stream = nullptr;  ///< where a body with a declared length may stream; may be null
  const BodySource* source = nullptr;    ///< where the request's body comes from; may be null

  Answer answer;
  bool final = false;            ///< the final answer's status line and headers are complete
  bool stopped = false;          ///< we ended the transfer on purpose (101, a redirect's body)
  std::optional<Error> failure;  ///< our own reason to fail the exchange
  std::optional<GzipDecoder> gunzip;
  bool streaming = false;                             ///< the final answer's body goes to `stream`
  bool held = false;                                  ///< ... by its `hold`: timed as a collected body
  std::chrono::steady_clock::time_point lastPiece{};  ///< when the streaming body last grew (or began)
  std::chrono::steady_clock::time_point lastSent{};   ///< when the source last gave bytes (or its end)

  /// CURLOPT_PREREQFUNCTION, with the collector as its data.
  static int onConnected(void* user, char*, char*, int, int) noexcept;
  /// CURLOPT_HEADERFUNCTION: every header line, of interim answers and trailers too.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) noexcept;
  /// CURLOPT_WRITEFUNCTION: the body as it arrives.
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) noexcept;
  /// CURLOPT_READFUNCTION: the request's body from the source.
  static std::size_t onRead(char* data, std::size_t size, std::size_t n, void* user) noexcept;

 private:
  void endOfHeaders();
  [[nodiscard]] bool overLimit(std::uint64_t size);

  std::string lastName_;
  bool inBlock_ = false;
  std::size_t discarded_ = 0;
};

}  // namespace ravesk::http::internal
