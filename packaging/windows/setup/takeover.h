// The data folder made the installer's own, whoever made it first: standard
// users may create folders under ProgramData and own what they create there.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace vdpc::setup {

// What the folder and everything in it end with: owned by Administrators,
// full control for SYSTEM and Administrators alone, the folder's entries
// protected from ProgramData's and inherited by all below it.
inline constexpr const wchar_t* kDataFolderSddl = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr const wchar_t* kInnerFolderSddl = L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)";
inline constexpr const wchar_t* kInnerFileSddl = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)";

enum class Step {
  Secure,      // given the descriptor above
  RemoveLink,  // a junction or symbolic link: removed itself, never followed
  SetAside,    // secured, then renamed NAME.untrusted: never read as configuration
  Stop,        // left as it was, the takeover fails: whether others could change it is unknown
};

// One entry met on the way down. whoElse: who else could change it before
// (empty: no one), as the agent's own check answers for its descriptor.
struct Entry {
  std::wstring name;
  DWORD attributes = 0;
  bool inDataFolder = false;  // directly in it, where the agent reads its files
  bool parentTrusted = true;  // no folder above it, up to the data folder, was open to others
  std::string whoElse;
  // whoElse names no stranger, only an account whose membership of
  // Administrators cannot be looked up now (the domain out of reach).
  bool undecided = false;
};

// What becomes of an entry.
Step decide(const Entry& e);

// Who else may change what the SDDL text describes ("" for no one; the
// agent's own check decides).
std::string whoElseMayChange(const wchar_t* sddl);

// Makes dir (created when missing) and all in it the installer's: a link at
// dir or anywhere inside is removed, config.yaml or device.json that others
// could change is set aside (or, when that cannot be told now, the takeover
// stops there with the file as it was), everything else gets the descriptors above. Each
// link removed and file set aside is told to say. Returns "" on success, else
// what failed.
std::string secureDataFolder(const std::wstring& dir,
                             const std::function<void(const std::string&)>& say);

}  // namespace vdpc::setup
