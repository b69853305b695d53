// The dependency floor: nothing but the process image with the agent's shared
// libraries mapped. "sleep" keeps it alive for the idle figures; "init" first
// runs libcurl's global set-up (found at run time, as the floor links the
// libraries without using them), which any agent on libcurl pays.
#include <dlfcn.h>

#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  bool sleep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "init") == 0) {
      auto init = reinterpret_cast<int (*)(long)>(dlsym(RTLD_DEFAULT, "curl_global_init"));
      if (init == nullptr || init(3 /* CURL_GLOBAL_DEFAULT */) != 0) return 1;
    }
    sleep |= std::strcmp(argv[i], "sleep") == 0;
  }
  while (sleep) {
    timespec t{3600, 0};
    nanosleep(&t, nullptr);
  }
  return 0;
}
