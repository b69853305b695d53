// A queue that one thread drains, in order, while others push: the client's
// delivery thread (messages) and events thread (connect and loss callbacks).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vdpc::mqtt::client {

template <class T>
class WorkQueue {
 public:
  // Dropped once the queue is closed.
  void push(T item) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    items_.push_back(std::move(item));
    cv_.notify_one();
  }

  // The next item, waiting for one; nullopt once the queue is closed.
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Drops what is queued and ends every pop.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    items_.clear();
    cv_.notify_all();
  }

  template <class Pred>
  void eraseIf(Pred pred) {
    std::lock_guard lk(mu_);
    std::erase_if(items_, pred);
  }

  // Runs each item with fn on the calling thread until the queue is closed.
  template <class Fn>
  void drain(Fn fn) {
    while (std::optional<T> item = pop()) fn(*item);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vdpc::mqtt::client
