#pragma once

// The byte stream under a WebSocket connection: a TCP (or any stream) socket, optionally with TLS
// on top. Callers block until their operation completes; at most one read and one write may be
// outstanding at a time.
//
// A plain socket is read and written straight from the calling threads (the kernel lets one
// reader and one writer share it). Name resolution, connecting and every TLS operation run on a
// private Asio I/O thread, so that one read beside one write is safe also for TLS, whose state
// the two directions share.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ravesk::ws::detail {

/// How a connected TCP socket notices a dead network path (see `Stream::connect`).
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;
inline constexpr std::chrono::milliseconds kUnacknowledgedLimit{60'000};

class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  /// A stream that is not connected yet (see `connect`).
  Stream();
  /// A stream over the connected stream socket `fd`, which it then owns.
  explicit Stream(int fd);
  /// Stops the I/O thread and closes the socket. No operation may be outstanding.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /// Resolves `host` and connects to the first of its addresses that accepts, on `port`.
  /// Errors read "dial tcp ADDRESS:PORT: reason" (or "dial tcp: lookup HOST: reason").
  /// The connected socket sends small writes at once (no Nagle delay), sends keep-alive probes
  /// after `kKeepAliveIdle` of silence, every `kKeepAliveInterval`, and fails once probes or data
  /// stay unacknowledged for `kUnacknowledgedLimit` (at most `kKeepAliveProbes` probes): a read or
  /// write on a connection whose path died then fails in bounded time.
  [[nodiscard]] Result<void> connect(const std::string& host, const std::string& port);
  /// Runs the TLS client handshake: the system's trust store, SNI with `host` when it is a name,
  /// certificate and host-name (or IP address) verification. Errors read "tls handshake: reason".
  [[nodiscard]] Result<void> startTls(const std::string& host);

  /// Whether TLS runs on the stream (after a successful `startTls`). A TLS read takes no more bytes
  /// off the network than one record, and returns at once what that record still holds.
  [[nodiscard]] bool tls() const;
  /// The socket's descriptor, -1 before it is connected (for inspecting socket options).
  [[nodiscard]] int nativeHandle() const;

  /// Reads at least one byte into `data`; 0 when the peer ended the stream.
  [[nodiscard]] Result<std::size_t> readSome(char* data, std::size_t size);
  /// Writes all of `data`. With a `deadline`, a write still running then is aborted with an error
  /// of kind Timeout. `sent`, when given, receives the number of bytes of `data` that the stream
  /// committed to the connection, also when the write fails: after a failed write that committed
  /// nothing (the socket took no byte before the deadline; over TLS, the socket never became
  /// writable, so nothing was encrypted) the stream is as it was and may be written again; after
  /// any other failure it must not be written any more, as the peer may hold part of `data`.
  [[nodiscard]] Result<void> write(std::string_view data,
                                   std::optional<Clock::time_point> deadline = std::nullopt,
                                   std::size_t* sent = nullptr);

  /// Once the opening is done: on a plain socket, reads and writes without a deadline block in the
  /// kernel from now on rather than waiting in `poll` (one system call instead of three when the
  /// peer is not ready yet). Nothing but the caller's reads and writes may use the socket after it.
  void blockInKernel();

  /// Aborts every operation still running after `limit`, and every later one: they fail with an
  /// error of kind Timeout. For the opening of a connection; `disarm` ends it.
  void arm(std::chrono::milliseconds limit);
  void disarm();

  /// Shuts the socket down in both directions: blocked reads and writes fail with
  /// "use of closed network connection". Thread-safe, idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravesk::ws::detail
