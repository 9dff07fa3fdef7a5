#pragma once

// The JSON the inspector's page reads: the list of recorded exchanges with the requests still in
// progress, and one exchange in full.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inspector/exchange.hpp"
#include "inspector/recorder.hpp"

namespace ravesk::inspector {

/// One exchange in full: its summary as the list shows it, its public URL (see `publicUrl`, with
/// `serverScheme`) and where its scheme came from, its Copy as curl command, and both messages
/// with their headers and bodies (in base64, and decoded too when under a content encoding).
/// Credentials are hidden unless `reveal`.
[[nodiscard]] std::string exchangeJson(const Exchange& x, std::string_view serverScheme, bool reveal);

/// A request in progress in full: what the list shows of it, with the time it has taken up to
/// `now`, its public URL, and its headers and its body as far as it has come (`inProgress` true).
/// Credentials are hidden unless `reveal`.
[[nodiscard]] std::string inFlightJson(const InFlight& f, std::string_view serverScheme, bool reveal,
                                       std::chrono::system_clock::time_point now);

/// What the list shows.
struct ListView {
  std::uint64_t latest = 0;  ///< the newest sequence number recorded, whatever the filter
  Recording recording = Recording::On;
  std::vector<InFlight> inFlight;                        ///< oldest first
  std::vector<std::shared_ptr<const Exchange>> records;  ///< newest first
};

/// The list as JSON, each request in progress with the time it has taken up to `now`.
[[nodiscard]] std::string listJson(const ListView& view, std::chrono::system_clock::time_point now);

}  // namespace ravesk::inspector
