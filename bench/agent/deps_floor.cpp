// The dependency floor: nothing but the process image with the agent's shared
// libraries mapped. "sleep" keeps it alive for the idle figures.
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "sleep") == 0) {
    timespec t{3600, 0};
    while (nanosleep(&t, &t) != 0) {
    }
  }
  return 0;
}
