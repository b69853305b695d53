// Building the command line of a child: each argument quoted so that the
// child's parser (CommandLineToArgvW or its C runtime) gets it back unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vdpc::platform::win {

// One argument in the form CommandLineToArgvW reverses.
std::wstring quoteArg(const std::wstring& arg);

// The program path (quoted, it cannot hold a quote) followed by each argument.
std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args);

// Batch files run through the command interpreter, which expands % and treats
// quotes its own way; arguments holding such characters cannot be passed
// safely, so nullopt refuses the start.
std::optional<std::wstring> batchCommandLine(const std::wstring& script,
                                             const std::vector<std::wstring>& args);

bool isBatchFile(const std::wstring& path);

}  // namespace vdpc::platform::win
