#pragma once

// A visitor request on its way to an agent, and the visitor as the agent's side sees it: whoever
// reads the agent's answer hands it to the visitor through this interface, without knowing the
// visitor's connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/spool.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::devserver {

class Answer;
struct Pending;

/// The visitor who waits for a relayed request's answer.
class Visitor {
 public:
  virtual ~Visitor() = default;
  /// The answer to the relayed request `pending` begins: its status and headers go out now, its
  /// body as the returned answer is given it. Null when `pending` is no longer what this visitor
  /// waits for, or when the head is refused (the visitor is told): the body is then dropped.
  [[nodiscard]] virtual std::shared_ptr<Answer> answerStart(const std::shared_ptr<Pending>& pending,
                                                            const protocol::HTTPResponse& head) = 0;
  /// The agent could not answer `pending`: 502 with `why`.
  virtual void agentFailed(const std::shared_ptr<Pending>& pending, const std::string& why) = 0;
  /// `pending` could not be relayed: `status` with `why`.
  virtual void failed(const std::shared_ptr<Pending>& pending, int status, const std::string& why) = 0;
};

/// A visitor request on its way to an agent: queued at the service, then sent and not yet answered.
struct Pending {
  std::string id;                  ///< the relayed request's RequestID
  std::weak_ptr<Visitor> visitor;  ///< reset once the visitor got an answer of ours or left
  protocol::Envelope request;      ///< the http_request without its body, kept until it is sent
  std::uint64_t bodyBytes = 0;     ///< the size of its body, counted against the queue's bound
  std::shared_ptr<Spool> body;     ///< the body (memory, then a file), kept until it is sent
  /// When the request last moved on: queued, or a piece of its body taken by the agent. The
  /// visitor's wait is timed from here.
  std::chrono::steady_clock::time_point progress = std::chrono::steady_clock::now();
  std::uint64_t bodyWritten = 0;  ///< body bytes the agent has taken
};

/// The most requests, and request bodies, that wait for one agent at the service beyond the two it
/// holds at a time.
inline constexpr std::size_t kQueueRequests = 256;
inline constexpr std::uint64_t kQueueBodyBytes = 256ull << 20;

}  // namespace ravesk::devserver
