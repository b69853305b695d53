// Enrollment: the link the server hands out, and redeeming it for a device identity.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "support/context.h"
#include "support/error.h"

namespace vdpc::enroll {

struct Payload {
  std::string Code;
  std::string Token;
  std::string APIURL;  // empty: the configuration's api_url
};

// vellicore://enroll?code=...&token=...[&api=...]. Errors never quote the link:
// it carries the enrollment token.
support::Result<Payload> ParseQR(std::string_view text);

// Describes this PC to the server, redeems the code and token, and stores the
// returned identity at devicePath (empty: the default device-state path).
support::Status Run(const support::Context& ctx, const config::File& cfg, const Payload& p,
                    const std::string& devicePath);

}  // namespace vdpc::enroll
