// Enrollment: the link the server hands out, and redeeming it for a device identity.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "http/transport.h"
#include "inventory/inventory.h"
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

// What the server is told about this PC.
struct PCFacts {
  std::string Model;      // the OS caption
  std::string OSVersion;  // the OS build
  std::string Serial;     // the host name; empty when it cannot be read
};

// Collects the facts: several PowerShell queries, each bounded by its own limit
// and none by a caller's deadline, so the request's deadline can start after it.
PCFacts DescribePC(const inventory::Host& host = {});

// Redeems the code and token for this PC, and stores the returned identity at
// devicePath (empty: the default device-state path). onRoute is told the
// request's route (proxy and why), for the caller's debug line.
support::Status Run(const support::Context& ctx, const config::File& cfg, const Payload& p,
                    const PCFacts& pc, const std::string& devicePath,
                    http::RouteObserver onRoute = {});

}  // namespace vdpc::enroll
