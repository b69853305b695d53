// How the session reaches its broker: directly, or through the HTTP proxy
// that applies to the broker's host, in a CONNECT tunnel opened per attempt.
#pragma once

#include <chrono>
#include <string>

#include "mqtt/client/client.h"

namespace vdpc::mqtt {

// The route of one attempt, chosen as for every endpoint (http::chooseProxy)
// from the variables or the system's setting; the tunnel's exchange is
// bounded by dialTimeout.
support::Result<client::Route> brokerRoute(const std::string& scheme, const std::string& host,
                                           const std::string& port,
                                           std::chrono::milliseconds dialTimeout);

}  // namespace vdpc::mqtt
