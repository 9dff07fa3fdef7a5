#pragma once

// How a connection is opened, with the knobs that tests turn: the proxy and the opening's limit.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "ws/connection.hpp"
#include "ws/stream.hpp"

namespace ravesk::ws::detail {

struct DialOptions {
  /// The proxy URL; nullopt: the one the environment names for the target, "" for none.
  std::optional<std::string> proxy;
  /// The limit of the whole opening: connect, proxy, TLS, upgrade.
  std::chrono::milliseconds limit = std::chrono::seconds(45);
};

/// Opens a connection to the ws:// or wss:// `url`.
[[nodiscard]] Result<std::unique_ptr<Connection>> dial(const std::string& url, const DialOptions& options);

}  // namespace ravesk::ws::detail
