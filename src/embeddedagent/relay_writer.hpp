#pragma once

// The relay loop's side of the connection to the agent server: the state of one run that the local
// API's threads share with it, and its writes, each message made as it goes out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "embeddedagent/failure_log.hpp"
#include "embeddedagent/forward.hpp"
#include "embeddedagent/targets.hpp"
#include "inspector/body_ring.hpp"
#include "inspector/exchange.hpp"
#include "inspector/recorder.hpp"
#include "protocol/protocol.hpp"
#include "ws/connection.hpp"

namespace ravesk::embeddedagent {

// State of one run, shared with the local API's threads, which may outlive `Run`.
struct Shared {
  std::shared_ptr<targets> table = newTargets();
  // The inspector's memory: the relay loop feeds it as an `ExchangeSink`, the local API reads it.
  std::shared_ptr<inspector::Recorder> recorder = std::make_shared<inspector::Recorder>();
  FailureLog failures;                      // the log's lines for local services that could not be reached
  std::mutex connMu;                        // guards the fields below and every write to the connection
  std::shared_ptr<ws::Connection> connRef;  // set once, after the dial, in the hold that writes the hello
  bool messageOpen = false;                 // the relay loop is writing a message in parts
  std::vector<protocol::Envelope> queued;   // announcements waiting for that message to end
};

// Runs one step of the relay. A message or body too large for the memory the agent may use fails
// its allocation: that ends the run with an error naming the step instead of aborting the process.
// (length_error: a size the string type cannot even represent.)
template <class F>
auto guarded(std::string_view step, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(std::string(step) + ": out of memory");
}

// Writes `env` as its text is made: frames go out as the body's base64 form grows, so the whole
// text is never held beside the body.
[[nodiscard]] Result<void> writeEnvelope(ws::Connection& conn, const protocol::Envelope& env);

// The relay loop's writes. An answer goes out as an http_response written in parts, its body's
// base64 form frame after frame as the bytes come. `connMu` is held to open the message and to close
// it; while it is open the local API's announcements wait in `Shared::queued`, so the relay loop is
// its only writer and its parts go out under the message's own lock alone (taking `connMu` inside
// that lock would reverse the order in which every other writer takes the two).
class RelayWriter final : public AnswerStream {
 public:
  RelayWriter(Shared& shared, ws::Connection& conn) : shared_(shared), conn_(conn) {}

  // A message other than an answer, written whole.
  Result<void> write(const protocol::Envelope& env) {
    std::lock_guard lock(shared_.connMu);
    return writeEnvelope(conn_, env);
  }

  // An answer held whole.
  Result<void> answer(const protocol::HTTPResponse& resp) {
    if (auto st = start(resp); !st) return st;
    if (auto st = part(resp.Body); !st) return st;
    return end();
  }

  Result<void> start(const protocol::HTTPResponse& head) override {
    return guarded("write message", [&]() -> Result<void> {
      std::lock_guard lock(shared_.connMu);
      kept_ = inspector::BodyKeeper(shared_.recorder->ring());
      shared_.messageOpen = true;
      msg_.emplace(conn_);
      encoder_.emplace(msg_->buffer(), head);
      return msg_->flushFrames();
    });
  }

  Result<void> part(std::string_view bytes) override {
    return guarded("write message", [&]() -> Result<void> {
      keep(bytes);
      // In slices, so that a body held whole never has its whole base64 form beside it.
      constexpr std::size_t kSlice = ws::TextMessage::kFlushAt / 4 * 3;
      do {
        const auto slice = bytes.substr(0, kSlice);
        bytes.remove_prefix(slice.size());
        encoder_->body(msg_->buffer(), slice);
        if (auto st = bytes.empty() ? msg_->flushFrames() : msg_->flush(); !st) return st;
      } while (!bytes.empty());
      return {};
    });
  }

  // Ends the answer, then writes what the local API announced meanwhile.
  Result<void> end() {
    return guarded("write message", [&]() -> Result<void> {
      encoder_->end(msg_->buffer());
      auto st = msg_->finish();
      encoder_.reset();
      msg_.reset();
      std::lock_guard lock(shared_.connMu);
      shared_.messageOpen = false;
      auto queued = std::move(shared_.queued);
      shared_.queued.clear();
      for (const auto& env : queued) {
        if (st) st = writeEnvelope(conn_, env);
      }
      return st;
    });
  }

  // The answer's body as the record keeps it: its first bytes, the rest on disk if kept, with its
  // full size.
  inspector::KeptBody keptBody() { return std::exchange(kept_, inspector::BodyKeeper()).take(); }

 private:
  void keep(std::string_view bytes) { kept_.add(bytes); }

  Shared& shared_;
  ws::Connection& conn_;
  std::optional<ws::TextMessage> msg_;
  std::optional<protocol::ResponseEncoder> encoder_;
  inspector::BodyKeeper kept_;
};

}  // namespace ravesk::embeddedagent
