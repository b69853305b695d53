// Sample for the thread-rules check: each line ending in "// hit" must be
// reported, and no other line.
#include <latch>  // hit
#include <atomic>
#include <condition_variable>
std::latch done(1);  // hit
std::counting_semaphore<4> slots(4);  // hit
std::binary_semaphore gate(0);  // hit
std::atomic<bool> ready{false};
std::atomic_flag flag;
std::atomic<int>* counter = nullptr;
void f(std::stop_token st);  // hit
std::jthread worker;  // hit
void g() {
  ready.wait(false);  // hit
  ready.notify_one();  // hit
  flag.wait(true);  // hit
  counter->notify_all();  // hit
  std::atomic_wait(&ready, false);  // hit
  cv.wait(lock, [] { return true; });  // ok
  cv.notify_one();  // ok
  ready.store(true);  // ok
  worker_thread.join();  // ok
}
