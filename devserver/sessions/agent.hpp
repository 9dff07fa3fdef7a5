#pragma once

// An agent's connection as the state the sessions share sees it: the hub keeps the agents that
// said hello under this interface, hands them requests, tells them of removed tunnels and closes
// them, without knowing the WebSocket session behind it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devserver/relay/pending.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::devserver {

class Agent {
 public:
  /// The close codes the service closes an agent's connection with from outside its session.
  enum class CloseCode : std::uint16_t {
    GoingAway = 1001,
    PolicyError = 1008,
    CredentialsRefused = protocol::kCloseCredentialsRefused,
  };

  virtual ~Agent() = default;
  /// Queues `pending` (its request inside) for the agent: at most two requests are outstanding at
  /// the agent, the rest wait here in arrival order. False, and nothing queued, when
  /// `kQueueRequests` requests or `kQueueBodyBytes` of bodies are waiting already.
  [[nodiscard]] virtual bool relay(std::shared_ptr<Pending> pending) = 0;
  /// The visitor of `pending` gave up: a request still waiting here is dropped and never sent; the
  /// answer to one already sent is read and dropped when it comes.
  virtual void withdraw(const std::shared_ptr<Pending>& pending) = 0;
  /// Requests waiting for this agent's answer: queued here or sent and not yet answered.
  [[nodiscard]] virtual std::size_t waitingRequests() const = 0;
  /// Queues `env` for the agent; dropped once the session is closing.
  virtual void send(const protocol::Envelope& env) = 0;
  /// Sends a close frame after the message being written, drops those not yet started, and
  /// forgets the agent.
  virtual void close(CloseCode code, const std::string& reason) = 0;
  /// The machine of the agent's hello; empty before it.
  [[nodiscard]] virtual const std::string& machineId() const = 0;
};

}  // namespace ravesk::devserver
