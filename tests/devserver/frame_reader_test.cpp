/*
 * Feeds hand-made WebSocket frames to FrameReader and compares a short text log of the events it
 * gives. frame() encodes one frame, and read() plays the part of a session: it adds bytes to a
 * buffer, takes events until the reader wants more, and drops what was used. Each case of the
 * table runs with several step sizes, so the result must not depend on where the stream is cut.
 */
#include "devserver/relay/frame_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ravesk::devserver {
namespace {

// A frame as a client sends it: masked with `key` unless `masked` is false.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = true,
                  std::array<std::uint8_t, 4> key = {0x12, 0x34, 0x56, 0x78}) {
  // The first byte holds the final-frame bit and the opcode: 0x81 is a whole text message, 0x01
  // starts one in fragments, 0x80 ends it.
  std::string out(1, static_cast<char>(first));
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 16-bit or 64-bit
  // length, highest byte first. A payload of 300 gives 126, 0x01, 0x2C.
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  if (masked) out.append(reinterpret_cast<const char*>(key.data()), 4);
  // The key starts over at its first byte with each frame, even within one message.
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return out;
}

// What the reader makes of `bytes` given `step` at a time (0: all at once), kept the way a session
// keeps them: the bytes it left are given again with the next ones. Messages are shown whole.
std::string read(const std::string& bytes, std::size_t step) {
  // One reader for the whole input, as it has to remember an unfinished message between calls.
  FrameReader reader;
  std::string log, message, buf;
  std::size_t given = 0;
  while (true) {
    const auto n = step == 0 ? bytes.size() - given : std::min(step, bytes.size() - given);
    buf += bytes.substr(given, n);
    given += n;
    // Taken anew after each append, which may move the buffer. next() advances both past the bytes
    // it has used.
    char* at = buf.data();
    std::size_t size = buf.size();
    using Kind = FrameReader::Event::Kind;
    for (auto e = reader.next(at, size); e.kind != Kind::More; e = reader.next(at, size)) {
      switch (e.kind) {
        case Kind::Data:
          // A message may come in several pieces; joining them here keeps the cuts out of the log.
          if (e.first) message.clear();
          message += e.bytes;
          break;
        case Kind::End: log += "M:" + message + "|"; break;
        case Kind::Ping: log += "P:" + std::string(e.bytes) + "|"; break;
        case Kind::Pong: log += "O|"; break;
        case Kind::Close: log += "C" + std::to_string(e.code) + ":" + std::string(e.bytes) + "|"; break;
        // Nothing is read after a failure, so frames that follow it leave no trace in the log.
        case Kind::Failure: return log + "F" + std::to_string(e.code);
        case Kind::More: break;
      }
    }
    // `size` is now what the reader left unread, so this drops just the bytes it used.
    buf.erase(0, buf.size() - size);
    if (given == bytes.size()) return log + (buf.empty() ? "" : "left " + std::to_string(buf.size()));
  }
}

TEST(FrameReaderTest, FramesAndRuleBreaks) {
  const std::string big(70000, 'x');  // a 64-bit length
  const std::string mid(300, 'y');    // a 16-bit length
  struct Case {
    std::string name, bytes, want;
  };
  // In `want`, M is a message, P a ping, O a pong, C a close with code and reason, F a failure
  // with its close code: 1002 for a broken protocol rule, 1007 for bad UTF-8. The close bytes 0x03
  // 0xE8 are code 1000; 0x03 0xED is 1005, which may not appear in a frame.
  const std::vector<Case> cases = {
      {"fragments with a ping between them",
       frame(0x01, "hel") + frame(0x89, "p") + frame(0x80, "lo") + frame(0x8A, ""), "P:p|M:hello|O|"},
      {"lengths of every size, binary too", frame(0x81, big) + frame(0x82, mid) + frame(0x81, ""),
       "M:" + big + "|M:" + mid + "|M:|"},
      {"UTF-8 cut between frames", frame(0x01, "caf\xC3") + frame(0x80, "\xA9!"), "M:caf\xC3\xA9!|"},
      {"close with a code and reason", frame(0x88, std::string("\x03\xE8", 2) + "bye"), "C1000:bye|"},
      {"close without a code", frame(0x88, ""), "C0:|"},
      {"binary need not be UTF-8", frame(0x82, "\xFF\xFE"), "M:\xFF\xFE|"},
      {"unmasked", frame(0x81, "a", false), "F1002"},
      {"reserved bit", frame(0xC1, "a"), "F1002"},
      {"unknown opcode", frame(0x83, "a"), "F1002"},
      {"continuation without a message", frame(0x80, "a"), "F1002"},
      {"new message during one", frame(0x01, "a") + frame(0x81, "b"), "F1002"},
      {"fragmented ping", frame(0x09, "a"), "F1002"},
      {"long ping", frame(0x89, std::string(126, 'p')), "F1002"},
      {"close of one byte", frame(0x88, "\x03"), "F1002"},
      {"close code never sent", frame(0x88, std::string("\x03\xED", 2)), "F1002"},
      {"invalid UTF-8", frame(0x81, "a\xC3(b"), "F1007"},
      {"a sequence broken in its second frame", frame(0x01, "a\xE3") + frame(0x00, "?") + frame(0x80, "b"),
       "F1007"},
      {"text ending inside a sequence", frame(0x01, "a") + frame(0x80, "\xE2\x82"), "F1007"},
      {"a message after a bad one is not read", frame(0x81, "\xFF") + frame(0x81, "ok"), "F1007"},
  };
  for (const auto& c : cases) {
    // One byte at a time cuts inside every header and UTF-8 sequence; 4096 cuts just the case with
    // the 70000-byte message.
    for (const std::size_t step : {0, 1, 5, 4096}) {
      EXPECT_EQ(read(c.bytes, step), c.want) << c.name << ", " << step << " bytes at a time";
    }
  }
  // A header cut off waits for the rest.
  EXPECT_EQ(read(frame(0x81, mid).substr(0, 3), 0), "left 3");
}

}  // namespace
}  // namespace ravesk::devserver
