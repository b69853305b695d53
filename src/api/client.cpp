#include "api/client.h"

#include "http/transport.h"
#include "support/uri.h"

namespace vdpc::api {
http::RouteObserver RouteLine(const support::Logger& log) {
  return [&log](const http::Origin& o, const std::string& proxy, const std::string& source) {
    if (!log.enabled(support::Level::Debug)) return;
    log.debug("api request route", {{"server", o.host + ":" + o.port},
                                    {"proxy", proxy.empty() ? "direct" : proxy},
                                    {"proxy_source", source}});
  };
}

namespace {

constexpr size_t kErrorBodyBytes = 512;
constexpr std::chrono::seconds kTimeout{30};

class APIClient final : public Client {
 public:
  APIClient(std::string apiURL, std::string jwt, const support::Logger& log)
      : apiURL_(std::move(apiURL)),
        jwt_(std::move(jwt)),
        log_(log),
        http_(kTimeout, RouteLine(log)) {}

  support::Status Beat(const support::Context& ctx) override {
    return post(ctx, "/api/v1/devices/me/heartbeat", "{}");
  }

  support::Status Inventory(const support::Context& ctx,
                            const inventory::Snapshot& snapshot) override {
    // "/linux" although the agent runs on Windows: the server's path, byte for byte.
    return post(ctx, "/api/v1/devices/me/inventory/linux", inventory::encodeSnapshot(snapshot));
  }

  support::Status AckCommand(const support::Context& ctx, const std::string& id,
                             const std::string& status, const std::optional<ResultMap>& result,
                             const std::string& error) override {
    return post(ctx, "/api/v1/commands/" + escapePathSegment(id) + "/ack",
                encodeAck(status, result, error));
  }

 private:
  support::Status post(const support::Context& ctx, const std::string& path,
                       const std::string& body) {
    http::Request req;
    req.url = apiURL_ + path;
    if (auto ok = http::checkURL(req.url); !ok) return ok;
    req.body = body;
    req.withBearer = true;
    req.bearer = jwt_;
    req.keepBytes = kErrorBodyBytes;
    auto resp = http_.post(ctx, req);
    if (!resp) return support::fail(resp.error());
    if (resp->status < 300) return {};
    return support::fail(path + " " + std::to_string(resp->status) + ": " + resp->body);
  }

  const std::string apiURL_;
  const std::string jwt_;
  // Given to every client by its builder; the client reports failures to its
  // callers, who log them: it writes only the debug route line.
  const support::Logger& log_;
  http::Transport http_;
};

}  // namespace

std::unique_ptr<Client> New(const std::string& apiURL, const std::string& jwt,
                            const support::Logger& log) {
  return std::make_unique<APIClient>(support::trimTrailingSlashes(apiURL), jwt, log);
}
}  // namespace vdpc::api
