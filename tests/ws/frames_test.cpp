// The client's framing byte by byte: the test plays the server on the other end of a socket pair,
// writing frames that keep or break the rules and reading the frames the client writes.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include "support/matchers.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/mask.hpp"
#include "ws/connection.hpp"
#include "ws/frame.hpp"

namespace ravesk::ws {
namespace {

using namespace std::chrono_literals;

struct Frame {
  bool fin = false;
  int opcode = -1;
  bool masked = false;
  std::array<std::uint8_t, 4> key{};
  std::string payload;  // unmasked
};

// A frame from the server: first byte `b0` as given, unmasked, the payload length in its shortest form.
std::string frame(std::uint8_t b0, std::string_view payload) {
  std::string out(1, static_cast<char>(b0));
  const std::size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += '\x7e';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += '\x7f';
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((std::uint64_t{n} >> s) & 0xff);
  }
  return out + std::string(payload);
}

std::string closeFrame(int code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return frame(0x88, p + std::string(reason));
}

// The server's end of a socket pair whose other end the client owns.
class Peer {
 public:
  Peer() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    client = Connection::FromSocket(sv[0]);
    clientFd_ = sv[0];
    fd_ = sv[1];
  }
  ~Peer() { ::close(fd_); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Fills the client's direction with filler bytes, as an answer that the server has not taken yet
  // would; returns how many.
  std::size_t fillClientSendBuffer() {
    const std::string filler(64 * 1024, 'f');
    std::size_t queued = 0;
    for (ssize_t n; (n = ::send(clientFd_, filler.data(), filler.size(), MSG_DONTWAIT)) > 0;)
      queued += static_cast<std::size_t>(n);
    return queued;
  }
  // Reads and returns `n` bytes the client sent.
  std::string drain(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    return readExact(out, n, timeout) ? out : std::string();
  }
  void endOutput() { ::shutdown(fd_, SHUT_WR); }
  void endInput() { ::shutdown(fd_, SHUT_RD); }
  // Bytes waiting in the client's socket, not read by it yet.
  int unreadByClient() {
    int n = -1;
    ::ioctl(clientFd_, FIONREAD, &n);
    return n;
  }
  bool waitReadable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  // The next frame the client wrote, or nullopt when none arrives in time.
  std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 5s) {
    std::string h;
    if (!readExact(h, 2, timeout)) return std::nullopt;
    Frame f;
    f.fin = (h[0] & 0x80) != 0;
    f.opcode = h[0] & 0x0f;
    f.masked = (h[1] & 0x80) != 0;
    std::uint64_t len = h[1] & 0x7f;
    const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (ext) {
      std::string e;
      if (!readExact(e, ext, timeout)) return std::nullopt;
      len = 0;
      for (char c : e) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    if (f.masked) {
      std::string k;
      if (!readExact(k, 4, timeout)) return std::nullopt;
      for (int i = 0; i < 4; ++i) f.key[i] = static_cast<std::uint8_t>(k[i]);
    }
    if (!readExact(f.payload, static_cast<std::size_t>(len), timeout)) return std::nullopt;
    for (std::size_t i = 0; i < f.payload.size() && f.masked; ++i)
      f.payload[i] ^= static_cast<char>(f.key[i % 4]);
    return f;
  }

  std::unique_ptr<Connection> client;

 private:
  bool readExact(std::string& out, std::size_t n, std::chrono::milliseconds timeout) {
    out.assign(n, '\0');
    for (std::size_t got = 0; got < n;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
      const ssize_t k = ::read(fd_, out.data() + got, n - got);
      if (k <= 0) return false;
      got += static_cast<std::size_t>(k);
    }
    return true;
  }

  int fd_ = -1;
  int clientFd_ = -1;  // owned by `client`; only looked at
};

// Whole, or made in parts of `part` bytes with a flush after each (0: whole), the same frames.
TEST(WsFrames, TextIsSplitIntoMaskedFramesOfAtMost4096Bytes) {
  for (const std::size_t part : {0, 1000, 4096, 70001})
    for (const std::size_t size : {0, 1, 125, 126, 4096, 4097, 8192, 8193, 70000, 69632, 69633, 140000}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", parts of " + std::to_string(part));
      Peer peer;
      std::string msg(size, '\0');
      for (std::size_t i = 0; i < size; ++i) msg[i] = static_cast<char>('a' + i % 26);
      if (part == 0) {
        ASSERT_TRUE(peer.client->WriteText(msg));
      } else {
        ws::TextMessage m(*peer.client);
        for (std::size_t at = 0; at < size; at += part) {
          m.buffer().append(msg, at, part);
          ASSERT_TRUE(m.flush());
        }
        ASSERT_TRUE(m.finish());
      }

      const std::size_t frames = size == 0 ? 1 : (size + 4095) / 4096;
      std::string joined;
      std::vector<std::array<std::uint8_t, 4>> keys;
      for (std::size_t i = 0; i < frames; ++i) {
        const auto f = peer.readFrame();
        ASSERT_TRUE(f) << size << " frame " << i;
        EXPECT_EQ(f->opcode, i == 0 ? 1 : 0);
        EXPECT_EQ(f->fin, i + 1 == frames);
        EXPECT_TRUE(f->masked);
        EXPECT_LE(f->payload.size(), 4096u);
        joined += f->payload;
        keys.push_back(f->key);
      }
      EXPECT_EQ(joined, msg) << size;
      EXPECT_FALSE(peer.readFrame(50ms)) << "more frames than expected for " << size;
      // Fresh keys per frame (two equal random keys would be a 1 in 2^32 event).
      for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_NE(keys[i], keys[i - 1]);
    }
}

// A message read in parts: its fragments' payloads arrive in pieces of at most 64 KiB, a ping
// between fragments is answered, and a failing part ends this read and every later one.
TEST(WsFrames, MessageReadInParts) {
  Peer peer;
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  peer.send(frame(0x01, big.substr(0, 150000)) + frame(0x89, "p") + frame(0x80, big.substr(150000)));
  std::string joined;
  std::size_t largest = 0;
  ASSERT_TRUE(
      peer.client->ReadMessage([&](std::string_view part, std::optional<std::uint64_t> rest) -> Result<void> {
        // Only the last frame tells how much is still to come, and then exactly.
        EXPECT_EQ(rest.has_value(), joined.size() >= 150000) << joined.size();
        if (rest) {
          EXPECT_EQ(joined.size() + part.size() + *rest, big.size());
        }
        joined += part;
        largest = std::max(largest, part.size());
        return {};
      }));
  EXPECT_EQ(joined, big);
  EXPECT_LE(largest, 64u * 1024);
  const auto pong = peer.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);

  peer.send(frame(0x81, "refused") + frame(0x81, "next"));
  EXPECT_THAT(peer.client->ReadMessage([](std::string_view, std::optional<std::uint64_t>) -> Result<void> {
    return fail("bad part");
  }),
              test::FailsWith("bad part"));
  EXPECT_THAT(peer.client->ReadMessage(), test::FailsWith("bad part"));
}

// A message given up after some of its frames went out cannot be followed by another one.
TEST(WsFrames, MessageLeftUnfinishedEndsWriting) {
  Peer peer;
  {
    TextMessage m(*peer.client);
    m.buffer().assign(100000, 'x');
    ASSERT_TRUE(m.flush());
  }
  EXPECT_THAT(peer.client->WriteText("next"), test::FailsWith("write: message left unfinished"));
}

TEST(WsFrames, FragmentsPingsAndPongsAroundData) {
  Peer peer;
  const std::string ping125(125, 'p');
  peer.send(frame(0x01, "frag") + frame(0x89, ping125) + frame(0x00, "men") + frame(0x8A, "unsolicited") +
            frame(0x80, "ted") + frame(0x82, std::string("\x00\xff", 2)));
  auto msg = peer.client->ReadMessage();
  ASSERT_THAT(msg, test::Succeeds());
  EXPECT_EQ(*msg, "fragmented");
  const auto pong = peer.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_TRUE(pong->fin && pong->masked);
  EXPECT_EQ(pong->payload, ping125);
  EXPECT_EQ(peer.client->ReadMessage().value_or("?"), std::string("\x00\xff", 2));
}

// A read may take the bytes that follow its message off the socket, but the frames in them wait
// for the next read: the ping is answered only then.
TEST(WsFrames, FramesAfterTheMessageWaitForTheNextRead) {
  Peer peer;
  const std::string next = frame(0x89, "ping") + frame(0x81, std::string(300, 'n'));
  peer.send(frame(0x01, "fir") + frame(0x80, "st") + next);
  EXPECT_EQ(peer.client->ReadMessage().value_or("?"), "first");
  EXPECT_FALSE(peer.readFrame(100ms));  // the ping waits for the next read
  EXPECT_EQ(peer.client->ReadMessage().value_or("?"), std::string(300, 'n'));
  EXPECT_EQ(peer.unreadByClient(), 0);
  const auto pong = peer.readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "ping");
}

TEST(WsFrames, ValidCloseIsEchoedWithItsCodeOnly) {
  struct Case {
    std::string wire;
    std::string error;
    std::string echo;
  };
  const Case cases[] = {
      {closeFrame(1000), "websocket: close 1000 (normal)", "\x03\xe8"},
      {closeFrame(1001, "restart"), "websocket: close 1001 (going away): restart", "\x03\xe9"},
      {closeFrame(1003), "websocket: close 1003 (unsupported data)", "\x03\xeb"},
      {closeFrame(1007), "websocket: close 1007 (invalid payload data)", "\x03\xef"},
      {closeFrame(1011, "oops"), "websocket: close 1011 (internal server error): oops", "\x03\xf3"},
      {closeFrame(1012), "websocket: close 1012", "\x03\xf4"},
      {closeFrame(1013), "websocket: close 1013", "\x03\xf5"},
      {closeFrame(3000, "x"), "websocket: close 3000: x", "\x0b\xb8"},
      {closeFrame(4999, "gr\xc3\xbc\xc3\x9f"), "websocket: close 4999: gr\xc3\xbc\xc3\x9f", "\x13\x87"},
      {frame(0x88, ""), "websocket: close 1005 (no status)", ""},
  };
  for (const auto& c : cases) {
    Peer peer;
    peer.send(c.wire);
    const auto read = peer.client->ReadMessage();
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error().message(), c.error);
    const auto echo = peer.readFrame();
    ASSERT_TRUE(echo) << c.error;
    EXPECT_EQ(echo->opcode, 8);
    EXPECT_EQ(echo->payload, c.echo) << c.error;
    EXPECT_EQ(peer.client->ReadMessage().error().message(), c.error);
    EXPECT_EQ(peer.client->WriteText("x").error().message(), "websocket: close sent");
  }
}

TEST(WsFrames, ViolationsAreAnsweredWith1002NamingThem) {
  struct Case {
    std::string wire;
    std::string what;
  };
  const std::string masked = std::string("\x81\x82", 2) + std::string("\x01\x02\x03\x04", 4) + "ab";
  const Case cases[] = {
      {frame(0xC1, "a"), "reserved bit RSV1 set"},
      {frame(0xB1, "a"), "reserved bit RSV2 set, reserved bit RSV3 set"},
      {masked, "masked frame from server"},
      {frame(0x83, ""), "unknown opcode 3"},
      {frame(0x8B, ""), "unknown opcode 11"},
      {frame(0x89, std::string(200, 'p')), "control frame longer than 125 bytes"},
      {frame(0x09, "p"), "fragmented control frame"},
      {frame(0x08, std::string(126, 'c')), "control frame longer than 125 bytes, fragmented control frame"},
      {frame(0x80, "x"), "continuation frame without a message to continue"},
      {frame(0x01, "a") + frame(0x81, "b"), "new data frame while a continuation frame is due"},
      {frame(0x01, "a") + frame(0x82, "b"), "new data frame while a continuation frame is due"},
      {closeFrame(1005), "invalid close code 1005"},
      {closeFrame(1006), "invalid close code 1006"},
      {closeFrame(1004), "invalid close code 1004"},
      {closeFrame(1014), "invalid close code 1014"},
      {closeFrame(1015), "invalid close code 1015"},
      {closeFrame(999), "invalid close code 999"},
      {closeFrame(2999), "invalid close code 2999"},
      {closeFrame(5000), "invalid close code 5000"},
      {closeFrame(1000, "\xc3\x28"), "close reason is not valid UTF-8"},
      {closeFrame(1005, "\xff"), "invalid close code 1005, close reason is not valid UTF-8"},
      {frame(0x88, "\x03"), "close frame with a 1-byte payload"},
      {std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10), "payload length out of range"},
  };
  for (const auto& c : cases) {
    Peer peer;
    peer.send(c.wire);
    const auto read = peer.client->ReadMessage();
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().message(), "websocket: " + c.what);
    const auto reply = peer.readFrame();
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->opcode, 8);
    EXPECT_EQ(reply->payload, "\x03\xea" + c.what);
    EXPECT_EQ(peer.client->ReadMessage().error().message(), "websocket: " + c.what);
  }
}

TEST(WsFrames, CloseReasonOfALongViolationListIsCutToFit) {
  Peer peer;
  // Every reserved bit, an unknown opcode, masked and too long for a control frame.
  peer.send(std::string("\x7f\xfe\x00\xc8", 4) + "abcd" + std::string(200, 'x'));
  const auto read = peer.client->ReadMessage();
  ASSERT_FALSE(read);
  const std::string what =
      "reserved bit RSV1 set, reserved bit RSV2 set, reserved bit RSV3 set, unknown opcode 15, masked frame "
      "from server";
  EXPECT_EQ(read.error().message(), "websocket: " + what);
  const auto reply = peer.readFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload.size(), 2 + std::min<std::size_t>(what.size(), 123));
}

TEST(WsFrames, EndOfStreamInsideOrBetweenFramesIsAbnormalClosure) {
  for (const std::string& wire :
       {std::string(), frame(0x81, "hello").substr(0, 4), std::string("\x81", 1), frame(0x01, "par")}) {
    Peer peer;
    peer.send(wire);
    peer.endOutput();
    const auto read = peer.client->ReadMessage();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
}

TEST(WsFrames, PongThatFailsForGoodEndsTheRead) {
  Peer peer;
  peer.send(frame(0x89, "ping") + frame(0x81, "never read"));
  peer.endInput();
  const auto read = peer.client->ReadMessage();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "write: broken pipe");
  EXPECT_EQ(peer.client->WriteText("x").error().message(), "write: broken pipe");
  EXPECT_EQ(peer.client->ReadMessage().error().message(), "write: broken pipe");
}

// A pong that cannot get onto the wire within a second (a writer holds the connection, stuck on a
// peer that does not read) is given up, and the read goes on.
TEST(WsFrames, PongThatCannotBeWrittenInTimeIsGivenUp) {
  Peer peer;
  std::optional<Result<void>> written;
  const std::string big(32 << 20, 'w');
  std::thread writer([&] { written = peer.client->WriteText(big); });
  // Once the first bytes arrive the writer is stuck: the socket holds less than one batch of frames.
  ASSERT_TRUE(peer.waitReadable(5s));
  std::this_thread::sleep_for(100ms);
  peer.send(frame(0x89, "ping") + frame(0x81, "next"));
  const auto start = std::chrono::steady_clock::now();
  const auto msg = peer.client->ReadMessage();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_THAT(msg, test::Succeeds());
  EXPECT_EQ(*msg, "next");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  peer.client->Close();
  writer.join();
  ASSERT_TRUE(written && !*written);
  EXPECT_EQ(written->error().message(), "write: use of closed network connection");
}

// The same time-out with no writer at all, only a send buffer still full of an earlier answer: not
// one byte of the pong went out, so the connection is as good as before. Once the server drains
// the buffer the next message goes out, with no trace of the pong before it.
TEST(WsFrames, PongThatCannotStartLeavesTheConnectionWritable) {
  Peer peer;
  const std::size_t queued = peer.fillClientSendBuffer();
  ASSERT_GT(queued, 0u);
  peer.send(frame(0x89, "ping") + frame(0x81, "next"));
  EXPECT_EQ(peer.client->ReadMessage().value_or("?"), "next");

  std::string drained;
  std::optional<Frame> after;
  std::thread server([&] {
    drained = peer.drain(queued);
    after = peer.readFrame();
  });
  const auto wrote = peer.client->WriteText("answer");
  EXPECT_THAT(wrote, test::Succeeds());
  if (!wrote) peer.client->Close();  // the server then sees the end instead of waiting for a frame
  server.join();
  EXPECT_EQ(drained, std::string(queued, 'f'));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->opcode, 1);
  EXPECT_EQ(after->payload, "answer");
}

TEST(WsFrames, MaskingAWordAtATimeMatchesTheKeyBytewiseAtEveryOffsetAndSize) {
  const std::array<std::uint8_t, 4> key{0x12, 0x9a, 0x00, 0xff};
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t size = 0; size <= 40; ++size) {
      std::string data;
      for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(i * 7 + 3));
      std::string want = data;
      for (std::size_t i = 0; i < size; ++i) want[i] = static_cast<char>(want[i] ^ key[(offset + i) % 4]);
      const bool ascii = mask::apply(data.data(), data.size(), key, offset);
      EXPECT_EQ(data, want) << "offset " << offset << " size " << size;
      EXPECT_EQ(ascii, std::ranges::all_of(want, [](char c) { return (c & 0x80) == 0; }))
          << "offset " << offset << " size " << size;
    }
  }
}

TEST(WsFrames, MaskKeysKeepComingFreshAcrossRefills) {
  // 600 keys span three fills of the buffer; repeats among 32-bit random keys would be a fault.
  detail::MaskKeys keys;
  std::set<std::array<std::uint8_t, 4>> seen;
  for (int i = 0; i < 600; ++i) seen.insert(keys.next());
  EXPECT_GE(seen.size(), 599u);
}

}  // namespace
}  // namespace ravesk::ws
