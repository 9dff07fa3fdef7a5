/*
 * Formats a stamped line in memory and hands it to standard error directly, without stdio
 * buffering.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace ravesk::log {

void line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const auto n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out.append(text);
  if (out.back() != '\n') out.push_back('\n');
  // One write, so that lines of several threads never interleave.
  std::size_t off = 0;
  // A short write resumes at the first unsent byte; an error drops the rest.
  while (off < out.size()) {
    const auto w = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

void fatal(std::string_view text, int status) {
  // `_Exit` need not flush stdio buffers, so pending standard output goes out here.
  std::fflush(stdout);
  line(text);
  std::_Exit(status);
}

}  // namespace ravesk::log
