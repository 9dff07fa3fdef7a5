// Any bytes as what an agent sends over its WebSocket connection once the opening is done, read by
// the development service's frame reader until it finds a broken rule. The first input byte says
// how many bytes each read brings (0: all at once); the rest must give the same messages, control
// frames and failure as when read all at once.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "devserver/relay/frame_reader.hpp"

using namespace ravesk;
using devserver::FrameReader;

namespace {

// The events of `bytes` read `step` at a time (0: all at once), messages shown whole.
std::string readAll(std::string_view bytes, std::size_t step) {
  FrameReader reader;
  std::string log, message, buf;
  std::size_t given = 0;
  while (true) {
    const auto n = step == 0 ? bytes.size() - given : std::min(step, bytes.size() - given);
    buf.append(bytes.substr(given, n));
    given += n;
    char* at = buf.data();
    std::size_t size = buf.size();
    using Kind = FrameReader::Event::Kind;
    for (auto e = reader.next(at, size); e.kind != Kind::More; e = reader.next(at, size)) {
      fuzz::check(at >= buf.data() && size <= buf.size() && at + size == buf.data() + buf.size(),
                  "the bytes left are the end of those given");
      switch (e.kind) {
        case Kind::Data:
          if (e.first) message.clear();
          message += e.bytes;
          break;
        case Kind::End: log += "M" + std::to_string(message.size()) + ":" + message + "|"; break;
        case Kind::Ping: log += "P:" + std::string(e.bytes) + "|"; break;
        case Kind::Pong: log += "O:" + std::string(e.bytes) + "|"; break;
        case Kind::Close: log += "C" + std::to_string(e.code) + ":" + std::string(e.bytes) + "|"; break;
        case Kind::Failure: return log + "F" + std::to_string(e.code) + ":" + e.why;
        case Kind::More: break;
      }
    }
    // Nothing is left but a frame header or a control frame that is not whole yet.
    fuzz::check(size <= FrameReader::kMaxHeader + 125, "only a small rest is left for the next read");
    buf.erase(0, buf.size() - size);
    if (given == bytes.size()) return log;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto step = static_cast<std::size_t>(data[0]);
  const auto bytes = fuzz::bytes(data + 1, size - 1);
  fuzz::check(readAll(bytes, step) == readAll(bytes, 0), "the same frames however the bytes arrive");
  return 0;
}
