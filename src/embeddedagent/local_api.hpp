#pragma once

// The agent's local control API: status, registration and removal of public hosts, and the request
// inspector's routes when it is given their settings. The handler
// is a plain function from request to response, so that it can be tested without a socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "embeddedagent/password_file.hpp"
#include "embeddedagent/targets.hpp"
#include "inspector/api.hpp"
#include "inspector/inspector.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::embeddedagent {

// The API's messages are plain types of the inspector's, so that its routes can be mounted here.
using inspector::ApiRequest;
using inspector::ApiResponse;
using inspector::Fields;
using inspector::fromInspectorPage;
using inspector::textResponse;

/// Writes one envelope to the agent server; succeeds without writing while no connection exists.
using SendFunc = std::function<Result<void>(const protocol::Envelope&)>;

/// The request handler of the local control API over the agent's table and send path, with the
/// inspector's routes when `inspector` is given. `apiPort` is the port the API itself listens on
/// (0: unknown): a registration passes `checkLocalTarget` with it, or is answered 400 with a JSON
/// object whose `error` says why, and nothing changes. Safe to call from several threads at once.
class LocalAPI {
 public:
  LocalAPI(std::shared_ptr<targets> table, SendFunc send, std::uint16_t apiPort,
           std::shared_ptr<const inspector::InspectorSettings> inspector = nullptr)
      : table_(std::move(table)),
        send_(std::move(send)),
        apiPort_(apiPort),
        inspector_(std::move(inspector)) {}
  [[nodiscard]] ApiResponse handle(const ApiRequest& req) const;
  /// The machine whose tunnels this agent serves: the status route names it in its
  /// `X-Ravesk-Machine` header, so that a command of another configuration finds out that this
  /// agent is not its own. Empty (the default): no such header.
  void servingMachine(std::string machineID) { machineID_ = std::move(machineID); }
  /// Where the tunnels' passwords are kept for the next agent: a registration with a password that
  /// cannot be kept there is refused (500, and a line in the log), so that no later agent serves
  /// the tunnel open; a registration without one, and a withdrawal, drop the host's entry.
  void keepPasswordsIn(std::shared_ptr<PasswordFile> file) { passwords_ = std::move(file); }

 private:
  ApiResponse add(const ApiRequest& req) const;
  ApiResponse remove(const ApiRequest& req, const std::string& host) const;

  std::shared_ptr<targets> table_;
  SendFunc send_;
  std::uint16_t apiPort_;
  std::shared_ptr<const inspector::InspectorSettings> inspector_;
  std::string machineID_;
  std::shared_ptr<PasswordFile> passwords_;
};

[[nodiscard]] inline LocalAPI newLocalAPI(std::shared_ptr<targets> table, SendFunc send,
                                          std::uint16_t apiPort) {
  return LocalAPI(std::move(table), std::move(send), apiPort);
}

/// True when the request may come from a web page rather than from a local program: it carries an
/// Origin header, or its Host is missing or not a loopback name.
[[nodiscard]] bool isBrowserRequest(const Fields& headers);

}  // namespace ravesk::embeddedagent
