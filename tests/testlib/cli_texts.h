// The agent's exact command-line texts, shared by the tests of the native
// binary and of the Windows build under Wine.
#pragma once

#include <string>

namespace vdpc::testlib {

// Holds the expected help and version output byte for byte, so that tests can compare whole
// strings instead of searching for parts. Blanks, tabs and the final newline all count. Being
// inline, the strings can sit in a header that several test sources include.
inline const std::string kUsage =
    "vellicore-dpc -- Linux DPC for Vellicore MDM\n"
    "\n"
    "Subcommands:\n"
    "  enroll      Enroll this host (QR or manual)\n"
    "  run         Run as long-lived daemon (MQTT + heartbeat + inventory)\n"
    "  inventory   One-shot: collect and POST inventory, exit\n"
    "  version     Print version and exit\n"
    "\n"
    "Flags:\n"
    "  --config PATH       Path to config.yaml (default /etc/vellicore/config.yaml)\n"
    "\n"
    "Enroll flags:\n"
    "  --qr STRING         vellicore://enroll?code=XXXX&token=JWT&api=https://...\n"
    "  --code STRING       Enrollment code (manual)\n"
    "  --token STRING      Enrollment JWT (manual)\n"
    "  --api STRING        Override API URL (optional)\n";
inline const std::string kRunHelp = "Usage of run:\n  -config string\n    \tpath to config.yaml\n";
// The flags stand in alphabetical order, each with its description on a second line after four
// blanks and a tab.
inline const std::string kEnrollHelp =
    "Usage of enroll:\n"
    "  -api string\n    \toverride API URL\n"
    "  -code string\n    \tenrollment code\n"
    "  -config string\n    \tpath to config.yaml\n"
    "  -qr string\n    \tQR URL: vellicore://enroll?...\n"
    "  -token string\n    \tenrollment JWT\n";
inline const std::string kInventoryHelp =
    "Usage of inventory:\n  -config string\n    \tpath to config.yaml\n";
inline std::string versionLine(const std::string& version, const std::string& commit) {
  // For example, version "1.2" and commit "abc" give "vellicore-dpc 1.2 (abc)" and a newline.
  return "vellicore-dpc " + version + " (" + commit + ")\n";
}

}  // namespace vdpc::testlib
