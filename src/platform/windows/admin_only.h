// Who, besides SYSTEM and the Administrators group (and its members), may
// change a file: for changeableByAdministratorsOnly and its tests.
#pragma once

#include <windows.h>

#include <string>

namespace vdpc::platform::win {

// Empty when no one else may write, delete, re-permission or own what the
// descriptor (owner and access list) protects; else who may, in words.
// Members of Administrators count through a domain group too; where that
// cannot be looked up (the domain out of reach), the answer says so and sets
// *undecided: such an account is neither trusted nor taken for a stranger.
std::string whoElseMayChange(PSECURITY_DESCRIPTOR sd, bool* undecided = nullptr);

// The same for what path names (the item itself, its folder not consulted);
// a descriptor that cannot be read is an answer too.
std::string whoElseMayChangePath(const std::string& path, bool* undecided = nullptr);

}  // namespace vdpc::platform::win
