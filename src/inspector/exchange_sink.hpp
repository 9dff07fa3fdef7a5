#pragma once

// What the relay loop records through: the one narrow interface between relaying and the
// inspector's memory.

#include <cstdint>
#include <string_view>

#include "inspector/exchange.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::inspector {

/// Takes the exchanges the relay loop forwards. Every ticket that `begin` gives is handed back
/// exactly once, to `record` when the exchange completes or to `end` when it fails before that.
class ExchangeSink {
 public:
  virtual ~ExchangeSink() = default;
  /// Lists `req` as in progress; returns its ticket (0 when nothing is listed).
  virtual std::uint64_t begin(const protocol::HTTPRequest& req) = 0;
  /// More of the body of the request of `ticket` came: `bytes`, making `size` bytes in all.
  virtual void progress(std::uint64_t ticket, std::string_view bytes, std::uint64_t size) = 0;
  /// Stores the completed exchange `x` of `ticket`; returns its sequence number (0 when not kept).
  virtual std::uint64_t record(Exchange x, std::uint64_t ticket) = 0;
  /// Takes the request of `ticket` off the list of those in progress, recording nothing (nothing
  /// for 0).
  virtual void end(std::uint64_t ticket) = 0;
};

}  // namespace ravesk::inspector
