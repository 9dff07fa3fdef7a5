#pragma once

// The machines file: one machine per line, "ID TOKEN", with blank lines and # comments. It holds
// secrets, so a file that anyone but its owner may read or write is refused.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "devserver/state/options.hpp"

namespace ravesk::devserver {

/// The machines of the file at `path`. Fails, naming the path (and the line where one is wrong),
/// when the file cannot be read, when others than its owner may read or write it (a group or other
/// permission bit, or an access ACL entry for anyone but the owner and the user this process runs
/// as), when a line is not "ID TOKEN", or when an ID or a token appears twice. Error messages
/// never hold a token.
[[nodiscard]] Result<std::vector<Machine>> readMachinesFile(const std::string& path);

/// The machines of the file's text; `path` only names the file in errors.
[[nodiscard]] Result<std::vector<Machine>> parseMachinesFile(std::string_view text, std::string_view path);

/// `fixed` (from the command line) followed by `fromFile`; fails when the two share an ID or a
/// token.
[[nodiscard]] Result<std::vector<Machine>> mergeMachines(const std::vector<Machine>& fixed,
                                                         const std::vector<Machine>& fromFile);

/// `fixed` followed by the machines of the file at `path`: `readMachinesFile`, then
/// `mergeMachines`.
[[nodiscard]] Result<std::vector<Machine>> loadMachines(const std::vector<Machine>& fixed,
                                                        const std::string& path);

}  // namespace ravesk::devserver
