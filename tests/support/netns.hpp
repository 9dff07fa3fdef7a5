#pragma once

#include <string>

namespace ravesk::test {

/// Moves this process into a network namespace of its own with only a loopback interface, up,
/// so that fixed addresses such as 127.0.0.1:4317 never collide with other tests or with a user's
/// agent. Call it before any thread starts (first thing in main). Returns an empty string on
/// success, else why it could not (then the caller should skip what needs it).
std::string enterPrivateNetwork();

}  // namespace ravesk::test
