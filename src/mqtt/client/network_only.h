// A value that only the thread running one io_context may touch: the client's
// network thread (or whoever polls the context once that thread has ended).
// Builds with thread checks (those without NDEBUG, and the TSan build) abort on
// an access from any other thread; the others compile the check out.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

#if !defined(NDEBUG) && !defined(VDPC_THREAD_CHECKS)
#define VDPC_THREAD_CHECKS 1
#endif

namespace vdpc::mqtt::client {

template <class T>
class NetworkOnly {
 public:
  template <class... Args>
  explicit NetworkOnly(boost::asio::io_context& io, Args&&... args)
      : io_(io), value_(std::forward<Args>(args)...) {}

  T& operator*() {
    check();
    return value_;
  }
  T* operator->() {
    check();
    return &value_;
  }
  const T* operator->() const {
    check();
    return &value_;
  }

 private:
  void check() const {
#if VDPC_THREAD_CHECKS
    if (!io_.get_executor().running_in_this_thread()) {
      std::fputs("mqtt client: network-thread state touched from another thread\n", stderr);
      std::abort();
    }
#endif
  }

  [[maybe_unused]] boost::asio::io_context& io_;
  T value_;
};

}  // namespace vdpc::mqtt::client
