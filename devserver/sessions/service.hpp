#pragma once

// The development tunnel service on one listening address: the control plane, the agent server's
// WebSocket endpoint and the public ingress, told apart by the Host of each request; and the
// admin address, on a listener of its own, whose requests are answered by the handler it is
// given. The acceptors, the signals, start and stop.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "devserver/relay/context.hpp"
#include "devserver/sessions/admin_request.hpp"
#include "devserver/state/options.hpp"

namespace ravesk::devserver {

class Service {
 public:
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// The bound address, with the real port when port 0 was asked for.
  [[nodiscard]] std::string listenAddress() const;  ///< "127.0.0.1:7070", "[::1]:7070"
  [[nodiscard]] std::uint16_t port() const;
  /// The admin address's port (the real one when port 0 was asked for); 0 without --admin-listen.
  [[nodiscard]] std::uint16_t adminPort() const;
  /// "http://127.0.0.1:7070": a wildcard listen address is shown as loopback. With a public URL,
  /// that URL.
  [[nodiscard]] std::string controlPlaneURL() const;
  /// "ws://127.0.0.1:7070/v1/agent"; "wss://..." for an https public URL.
  [[nodiscard]] std::string agentServerURL() const;

  /// How `stop` ends the service.
  enum class Stop {
    Now,    ///< stops accepting and closes the agents with 1001 at once
    Drain,  ///< stops accepting, answers new requests 503 with Retry-After, lets the requests in
            ///< flight finish (up to the options' drain timeout), then closes the agents with 1001
  };

  /// From now on SIGINT and SIGTERM end `run` as `stop(Stop::Drain)` does (also when they arrive
  /// before it); a second one while the answers drain ends the wait at once.
  void stopOnSignals();
  /// From now on SIGHUP reads the machines file again, as `reloadMachines` does.
  void reloadOnHangup();
  /// Reads the machines file again and puts its machines in place of the old file's; the agents
  /// of machines that are gone or whose token changed are disconnected. When the file cannot be
  /// read or is wrong, the machines stay as they were and an event line says why. Does nothing
  /// without a machines file. Safe to call from any thread.
  void reloadMachines();
  /// The machines as they were at start (the machines file can change them later).
  [[nodiscard]] const std::vector<Machine>& initialMachines() const;
  /// Serves until `stop` is called.
  void run();
  /// Ends `run` as `how` says, and returns shortly after the agents are closed; the state file
  /// is checkpointed, so that it alone holds every tunnel. Safe to call from any thread, also
  /// before `run`. `Stop::Now` during a drain ends the drain at once.
  void stop(Stop how = Stop::Now);

 protected:
  Service();
  /// Binds the listening socket; nothing is served until `run`. Fails when the address cannot be
  /// bound or the machines file (`opts.machinesFile`, when set) cannot be read. The machines are
  /// those of `opts.machines` followed by the file's; without a file there must be at least one.
  /// With an admin address in `opts`, `admin` answers the requests made to it.
  [[nodiscard]] Result<void> open(const Options& opts, LogSinks logs, AdminHandler admin);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravesk::devserver
