/*
 * Keeps a one-way fired flag in a state block that copies of a signal share, with waiters on one
 * condition variable and callbacks in a map by id. One mutex guards the changing fields but is
 * released around each callback. Removal compares the running id with its own to learn whether it
 * must wait.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ravesk {

struct Context::State {
  // Set before the state is shared and constant afterwards, so `cancel` reads it without the lock.
  bool cancellable = false;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback running right now, so that removal can wait for it to finish.
  std::uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable runningDone;
};

Context Context::background() {
  static const auto state = std::make_shared<State>();
  return Context(state);
}

Context Context::withCancel() {
  auto state = std::make_shared<State>();
  state->cancellable = true;
  return Context(state);
}

void Context::cancel() const {
  if (!state_->cancellable) return;
  std::unique_lock lock(state_->mu);
  // A second caller returns here, possibly while the first is still running callbacks.
  if (state_->fired) return;
  state_->fired = true;
  state_->cv.notify_all();
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    auto fn = std::move(it->second);
    state_->running = it->first;
    state_->runner = std::this_thread::get_id();
    state_->callbacks.erase(it);
    // Unlocked so that the callback can itself use this signal. Anything it registers runs at
    // once, since `fired` is already set, so the map only shrinks.
    lock.unlock();
    fn();
    lock.lock();
    state_->running = 0;
    state_->runningDone.notify_all();
  }
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired; });
}

bool Context::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->fired; });
}

std::uint64_t Context::onCancel(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->fired) {
    lock.unlock();
    fn();
    return 0;
  }
  if (!state_->cancellable) return 0;  // never fires: nothing to keep
  const auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::removeCallback(std::uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id);
  // A callback that removes itself would wait here for its own end, so its thread returns at once.
  if (state_->running == id && state_->runner == std::this_thread::get_id()) return;
  state_->runningDone.wait(lock, [&] { return state_->running != id; });
}

Error Context::canceledError() { return Error("context canceled", ErrorKind::Canceled); }

}  // namespace ravesk
