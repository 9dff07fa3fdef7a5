#pragma once

#include <string>

#include "base/error.hpp"

namespace ravesk::config {

/// The command-line tool's settings, stored as one JSON file.
struct Config {
  std::string ControlPlaneURL;
  std::string AgentServerURL;
  std::string MachineID;
  std::string Token;
  std::string LocalAgentURL;

  bool operator==(const Config&) const = default;
};

/// The file's location: $RAVESK_CONFIG_PATH when set and not empty, taken verbatim; otherwise
/// $HOME/.config/ravesk-dorl/config.json, cleaned.
[[nodiscard]] Result<std::string> DefaultPath();

/// Reads and decodes the file. On error the caller gets no record.
[[nodiscard]] Result<Config> Load();

/// Writes the whole file (creating its directory with 0755 and the file with 0600). An existing
/// file that others could read is narrowed to 0600 before the new contents are written, since it
/// holds the machine's token.
[[nodiscard]] Result<void> Save(const Config& cfg);

/// The file's exact bytes for `cfg`: an indented JSON object with the five members, no newline at
/// the end.
[[nodiscard]] std::string Encode(const Config& cfg);

/// Decodes the file's contents: one JSON object (or null), nothing but white space around it.
[[nodiscard]] Result<Config> Decode(std::string_view text);

}  // namespace ravesk::config
