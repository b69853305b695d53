// Who, besides SYSTEM and the Administrators group (and its members), may
// change a file: for changeableByAdministratorsOnly and its tests.
#pragma once

#include <windows.h>

#include <string>

namespace vdpc::platform::win {

// Empty when no one else may write, delete, re-permission or own what the
// descriptor (owner and access list) protects; else who may, in words.
std::string whoElseMayChange(PSECURITY_DESCRIPTOR sd);

// The same for what path names (the item itself, its folder not consulted);
// a descriptor that cannot be read is an answer too.
std::string whoElseMayChangePath(const std::string& path);

}  // namespace vdpc::platform::win
