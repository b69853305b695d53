// Runs one "wipe" command with the real host actions, so a test can watch the
// process end by itself. Prints the result and the Unix time in ms it returned.
#include <chrono>
#include <iostream>
#include <thread>

#include "commands/handler.h"

int main(int argc, char** argv) {
  vdpc::commands::Handler h;
  h.Policy.AllowWipe = argc > 1 && std::string(argv[1]) == "allow";
  vdpc::commands::Envelope e;
  e.ID = "w";
  e.Type = "wipe";
  auto r = h.Dispatch(vdpc::support::background(), e);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::cout << ms << "\n" << r.OK << "\n" << r.Stdout << r.Error << std::endl;
  // Only reached when nothing ended the process.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  return 7;
}
