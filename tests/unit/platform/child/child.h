// A child for the process-runner tests: each mode shows one behaviour the
// runner must cope with. child.cpp holds the modes every platform has; each
// platform file holds the entry point, raw I/O and its own modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vdpc::testchild {

enum class Out { Stdout, Stderr };

// Raw bytes, no newline translation; a failed write ends the child with 9.
void put(Out stream, const std::string& bytes);
// Up to n bytes of stdin; 0 at its end or on an error.
size_t get(char* buf, size_t n);
// Starts a copy of this program that keeps our stdout and stderr open for
// 20 seconds; returns its process id.
unsigned long spawnHolder();
void sleepSeconds(unsigned s);
// The modes of the platform alone; nullopt-like -1 for an unknown mode.
int platformMode(const std::vector<std::string>& args);

// The modes every platform has; args[0] is the mode. Returns the exit code.
int run(const std::vector<std::string>& args);

}  // namespace vdpc::testchild
