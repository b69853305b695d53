// Cancellation contexts: a background root, derived contexts with a deadline or a
// cancel function, waits that wake at once on cancellation, and callbacks that run
// the moment a context ends (to abort a transfer or kill a child without polling).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/error.h"

namespace vdpc::support {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class Context;

// Unregisters a done-callback when destroyed; waits for it if it is running on
// another thread, so the callback never outlives what it captured.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  std::shared_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Use background() or the derive functions below.
  struct Private {};
  Context(Private, std::shared_ptr<Context> parent, std::optional<Clock::time_point> deadline);
  ~Context();

  // True once cancelled or once the deadline has passed.
  bool done() const;
  // kCanceled or kDeadlineExceeded once done; an empty error before.
  Error err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline (zero when passed); nullopt without deadline.
  std::optional<Clock::duration> remaining() const;

  // Sleep that ends early on cancellation. True when the context ended first.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has).
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  void cancel(std::string_view reason = kCanceled);
  // Internal: the slot this context holds in its parent's callbacks.
  void adoptParentLink(Registration link);

 private:
  friend class Registration;
  void unregister(uint64_t id);

  std::shared_ptr<Context> parent_;
  std::optional<Clock::time_point> deadline_;
  Registration parentLink_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::string_view reason_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  bool firing_ = false;
  std::thread::id firingThread_;
};

using ContextPtr = std::shared_ptr<Context>;

// The root: never ends.
const Context& background();

// Owns a derived context; cancelling (releasing) it on destruction.
class ScopedContext {
 public:
  explicit ScopedContext(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  ScopedContext(ScopedContext&&) noexcept = default;
  ScopedContext& operator=(ScopedContext&&) noexcept = default;
  ~ScopedContext() {
    if (ctx_) ctx_->cancel();
  }
  const Context& operator*() const { return *ctx_; }
  const Context* operator->() const { return ctx_.get(); }
  const ContextPtr& ptr() const { return ctx_; }
  void cancel() { ctx_->cancel(); }

 private:
  ContextPtr ctx_;
};

ScopedContext withCancel(const Context& parent);
ScopedContext withTimeout(const Context& parent, Clock::duration timeout);

}  // namespace vdpc::support
