#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.hpp"

namespace ravesk {

/// A cancellation signal shared by the caller and the operations it starts.
///
/// Copies refer to the same signal. Once cancelled it stays cancelled. Thread-safe.
class Context {
 public:
  /// A signal that never fires: what the entry point passes to every operation.
  [[nodiscard]] static Context background();
  /// A signal that fires when `cancel()` is called on it or on any copy.
  [[nodiscard]] static Context withCancel();

  /// Fires the signal; runs the registered callbacks once, on this thread. No-op when already fired.
  void cancel() const;
  [[nodiscard]] bool done() const;
  /// Blocks until the signal fires.
  void wait() const;
  /// Blocks until the signal fires or `timeout` passes; true when it fired.
  [[nodiscard]] bool waitFor(std::chrono::milliseconds timeout) const;

  /// Runs `fn` once when the signal fires (at once, on this thread, if it already has).
  /// Returns an id for `removeCallback`; a callback is never run after its removal returned.
  std::uint64_t onCancel(std::function<void()> fn) const;
  void removeCallback(std::uint64_t id) const;

  /// The error of an operation stopped by this signal: "context canceled".
  [[nodiscard]] static Error canceledError();

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ravesk
