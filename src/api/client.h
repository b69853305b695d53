// The authenticated REST client: heartbeat, inventory and command acknowledgements.
// Safe for concurrent use; reuses keep-alive connections.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/transport.h"
#include "inventory/snapshot.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json_write.h"
#include "support/logger.h"

namespace vdpc::api {

// A command result object; std::map keeps the keys in ascending byte order.
using ResultMap = std::map<std::string, support::json::Scalar>;

// The REST API client: heartbeats, snapshots, acknowledgements. Not the MQTT
// session (mqtt::Client) nor the MQTT protocol client (mqtt::client::ProtocolClient).
class Client {
 public:
  virtual ~Client() = default;
  virtual support::Status Beat(const support::Context& ctx) = 0;
  virtual support::Status Inventory(const support::Context& ctx,
                                    const inventory::Snapshot& snapshot) = 0;
  virtual support::Status AckCommand(const support::Context& ctx, const std::string& id,
                                     const std::string& status,
                                     const std::optional<ResultMap>& result,
                                     const std::string& error) = 0;
};

// Trailing "/" removed from apiURL; 30-second whole-request timeout.
std::unique_ptr<Client> New(const std::string& apiURL, const std::string& jwt,
                            const support::Logger& log);

// Which proxy each request to the server took and why, at debug ("api request
// route"): the one line this package writes, since no failure shows a route
// that worked. Every client logs it; enrollment's caller passes it too.
http::RouteObserver RouteLine(const support::Logger& log);

// {"error":...,"result":...|null,"status":...}
std::string encodeAck(const std::string& status, const std::optional<ResultMap>& result,
                      const std::string& error);

// One path segment by the RFC 3986 pchar rules: unreserved characters,
// sub-delimiters, ":" and "@" stay, everything else is percent-encoded; the
// dots of a segment that is "." or ".." are encoded too. So an id can add no
// segment, dot segment, query or fragment.
std::string escapePathSegment(std::string_view s);

}  // namespace vdpc::api
