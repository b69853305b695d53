#include "heartbeat/client.h"

#include "heartbeat/http.h"

namespace vdpc::heartbeat {
namespace {

constexpr size_t kErrorBodyBytes = 512;

class APIClient final : public Client {
 public:
  APIClient(std::string apiURL, std::string jwt, const support::Logger& log)
      : apiURL_(std::move(apiURL)), jwt_(std::move(jwt)), log_(log) {}

  support::Status Beat(const support::Context& ctx) override {
    return post(ctx, "/api/v1/devices/me/heartbeat", "{}");
  }

  support::Status Inventory(const support::Context& ctx,
                            const inventory::Snapshot& snapshot) override {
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
    HTTPRequest req;
    req.url = apiURL_ + path;
    if (auto ok = checkURL(req.url); !ok) return ok;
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
  const support::Logger& log_;  // held for its owner; the client itself never logs
  HTTPClient http_;
};

}  // namespace

std::unique_ptr<Client> New(const std::string& apiURL, const std::string& jwt,
                            const support::Logger& log) {
  std::string base = apiURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::make_unique<APIClient>(std::move(base), jwt, log);
}

std::string encodeAck(const std::string& status, const std::optional<ResultMap>& result,
                      const std::string& error) {
  std::string out;
  support::json::ObjectWriter w(out);
  w.text("error", error);
  if (result) {
    std::string obj;
    support::json::ObjectWriter r(obj);
    for (const auto& [k, v] : *result) r.scalar(k, v);
    r.close();
    w.rawValue("result", obj);
  } else {
    w.null("result");
  }
  w.text("status", status);
  w.close();
  return out;
}

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  // "." and ".." would be dot segments, which a URL resolver removes.
  const bool dotSegment = s == "." || s == "..";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (kKept.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep && !(dotSegment && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vdpc::heartbeat
