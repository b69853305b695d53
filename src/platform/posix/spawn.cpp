#include <spawn.h>

#include "platform/posix/process_steps.h"

extern char** environ;

namespace vdpc::platform::posix {
namespace {

class Spawner {
 public:
  Spawner() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  int spawn(pid_t& pid, const std::string& path, const std::vector<std::string>& args, int in,
            int out, int err) {
    posix_spawn_file_actions_adddup2(&actions_, in, 0);
    posix_spawn_file_actions_adddup2(&actions_, out, 1);
    posix_spawn_file_actions_adddup2(&actions_, err, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors other threads opened without O_CLOEXEC stay with the agent.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    // The child starts with default dispositions and an empty mask, whatever
    // the agent (or this thread's SIGPIPE guard) has set.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

support::Result<pid_t> spawnChild(const std::string& path, const std::vector<std::string>& args,
                                  const Streams& streams) {
  pid_t pid = -1;
  Spawner spawner;
  int rc = spawner.spawn(pid, path, args, streams.childIn.get(), streams.childOut.get(),
                         streams.childErr.get());
  if (rc != 0) return support::fail(support::errnoText("start", path, rc));
  return pid;
}

}  // namespace vdpc::platform::posix
