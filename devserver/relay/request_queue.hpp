#pragma once

// The requests of one agent's visitors: those waiting at the service, oldest first, and those sent
// to the agent and not yet answered, in the order the agent answers them. Socket-free; the agent's
// session decides when to send.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "devserver/relay/pending.hpp"

namespace ravesk::devserver {

class RequestQueue {
 public:
  /// Queues `pending`. False, and nothing queued, when `kQueueRequests` requests or
  /// `kQueueBodyBytes` of bodies wait already (a single larger body still waits when it is alone).
  [[nodiscard]] bool add(std::shared_ptr<Pending> pending);
  /// Takes a request that still waits out of the queue, unsent; nothing happens for one already sent.
  void withdraw(const std::shared_ptr<Pending>& pending);
  /// The next request to send while fewer than `kInFlight` are outstanding and one whose visitor
  /// still waits is queued; null otherwise. It counts as outstanding once `sent`.
  [[nodiscard]] std::shared_ptr<Pending> next();
  /// `pending` (from `next`) went to the agent.
  void sent(std::shared_ptr<Pending> pending) { outstanding_.push_back(std::move(pending)); }
  /// The outstanding request with ID `id`, taken out; null when none is.
  [[nodiscard]] std::shared_ptr<Pending> answered(std::string_view id);
  /// The oldest outstanding request, taken out (an error names none); null when none is.
  [[nodiscard]] std::shared_ptr<Pending> oldest();
  /// Whether a request waits for the agent's answer.
  [[nodiscard]] bool busy() const { return !outstanding_.empty(); }
  /// Requests queued here or sent and not yet answered.
  [[nodiscard]] std::size_t size() const { return queued_.size() + outstanding_.size(); }
  /// Every request, outstanding first, taken out.
  [[nodiscard]] std::vector<std::shared_ptr<Pending>> takeAll();

  /// Requests the agent holds at a time: it reads one while it forwards the other, and the rest
  /// wait here, where a visitor who gives up can still take its request back.
  static constexpr std::size_t kInFlight = 2;

 private:
  std::deque<std::shared_ptr<Pending>> outstanding_;  // sent, in the order the agent will answer
  std::deque<std::shared_ptr<Pending>> queued_;       // not yet sent, oldest first
  std::uint64_t queuedBytes_ = 0;                     // the bodies of `queued_`
};

}  // namespace ravesk::devserver
