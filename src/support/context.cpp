#include "support/context.h"

#include <utility>
#include <vector>

namespace vdpc::support {
namespace {

// One thread fires every deadline, so a passed deadline ends waits and runs
// callbacks even when nobody polls. It sleeps while no deadline is pending.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Never destroyed: contexts may outlive static destruction on exit paths.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void add(Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    queue_.emplace(at, std::move(ctx));
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk, [this] { return !queue_.empty(); });
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      std::weak_ptr<Context> w = std::move(first->second);
      queue_.erase(first);
      lk.unlock();
      if (auto c = w.lock()) c->cancel(kDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> queue_;
  std::thread thread_;
};

}  // namespace

Registration::Registration(Registration&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::reset() {
  if (ctx_ && id_ != 0) ctx_->unregister(id_);
  ctx_.reset();
  id_ = 0;
}

Context::Context(Private, std::shared_ptr<Context> parent,
                 std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() = default;

bool Context::done() const {
  std::lock_guard lk(mu_);
  return done_ || (deadline_ && Clock::now() >= *deadline_);
}

Error Context::err() const {
  std::lock_guard lk(mu_);
  if (done_) return Error(std::string(reason_));
  if (deadline_ && Clock::now() >= *deadline_) return Error(std::string(kDeadlineExceeded));
  return Error();
}

std::optional<Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::waitUntil(Clock::time_point t) const {
  std::unique_lock lk(mu_);
  if (deadline_ && *deadline_ < t) {
    cv_.wait_until(lk, *deadline_, [this] { return done_; });
    return true;  // ended by cancellation or by its own deadline
  }
  return cv_.wait_until(lk, t, [this] { return done_; });
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

void Context::wait() const {
  std::unique_lock lk(mu_);
  if (deadline_) {
    cv_.wait_until(lk, *deadline_, [this] { return done_; });
    return;
  }
  cv_.wait(lk, [this] { return done_; });
}

Registration Context::onDone(std::function<void()> fn) const {
  auto self = std::const_pointer_cast<Context>(shared_from_this());
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      uint64_t id = self->nextId_++;
      self->callbacks_.emplace(id, std::move(fn));
      return Registration(std::move(self), id);
    }
  }
  fn();
  return Registration();
}

void Context::unregister(uint64_t id) {
  std::unique_lock lk(mu_);
  callbacks_.erase(id);
  // A callback being fired on another thread may still use what it captured.
  cv_.wait(lk, [this] { return !firing_ || firingThread_ == std::this_thread::get_id(); });
}

void Context::cancel(std::string_view reason) {
  std::map<uint64_t, std::function<void()>> fire;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    reason_ = reason;
    fire.swap(callbacks_);
    firing_ = true;
    firingThread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : fire) fn();
  {
    std::lock_guard lk(mu_);
    firing_ = false;
  }
  cv_.notify_all();
  Registration link;
  {
    std::lock_guard lk(mu_);
    link = std::move(parentLink_);
  }
  // link releases the parent's callback slot here, outside our lock.
}

void Context::adoptParentLink(Registration link) {
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      parentLink_ = std::move(link);
      return;
    }
  }
  link.reset();
}

const Context& background() {
  // Never destroyed; held by a static so leak checkers see it reachable.
  static std::shared_ptr<Context>* holder = new std::shared_ptr<Context>(
      std::make_shared<Context>(Context::Private{}, nullptr, std::nullopt));
  return **holder;
}

namespace {

ScopedContext derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto p = std::const_pointer_cast<Context>(parent.shared_from_this());
  if (auto pd = parent.deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
  auto child = std::make_shared<Context>(Context::Private{}, p, deadline);
  std::weak_ptr<Context> weak = child;
  // Propagate the parent's end, with its reason.
  const Context* pp = p.get();  // alive while it fires its callbacks
  Registration link = parent.onDone([weak, pp] {
    if (auto c = weak.lock()) {
      c->cancel(pp->err().text() == kDeadlineExceeded ? kDeadlineExceeded : kCanceled);
    }
  });
  child->adoptParentLink(std::move(link));
  if (deadline) DeadlineTimer::instance().add(*deadline, weak);
  return ScopedContext(std::move(child));
}

}  // namespace

ScopedContext withCancel(const Context& parent) { return derive(parent, std::nullopt); }
ScopedContext withTimeout(const Context& parent, Clock::duration timeout) {
  return derive(parent, Clock::now() + timeout);
}

}  // namespace vdpc::support
