#include <chrono>
#include <cstdio>

#include "enroll/enroll.h"
#include "http/transport.h"
#include "inventory/inventory.h"
#include "platform/system.h"
#include "support/json.h"
#include "support/json_write.h"
#include "support/text.h"
#include "support/uri.h"

namespace vdpc::enroll {
namespace {

constexpr size_t kErrorBodyBytes = 1024;
constexpr size_t kAnswerBytes = 1024 * 1024;

std::string encodeRedeemReq(const Payload& p, const PCFacts& pc) {
  std::string device;
  support::json::ObjectWriter d(device);
  d.text("imei", "")
      .text("manufacturer", "windows")
      .text("model", pc.Model)
      .text("os_version", pc.OSVersion)
      .text("platform", "windows")
      .text("serial", pc.Serial);
  d.close();
  std::string out;
  support::json::ObjectWriter w(out);
  w.text("code", p.Code).text("enroll_token", p.Token).rawValue("device", device);
  w.close();
  return out;
}

// RFC 3339 in UTC with whole seconds, e.g. 2026-05-04T10:20:30Z.
std::string utcNow() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

support::Result<http::Request> redeemRequest(const config::File& cfg, const Payload& p,
                                             const PCFacts& pc) {
  http::Request req;
  req.url = support::trimTrailingSlashes(p.APIURL.empty() ? cfg.APIURL : p.APIURL) +
            "/api/v1/enrollments/redeem";
  if (auto ok = http::checkURL(req.url); !ok) return support::fail(ok.error());
  req.body = encodeRedeemReq(p, pc);
  // A Linux agent's user agent on Windows: the server's contract, byte for byte.
  req.userAgent = "vellicore-dpc-linux/amd64";
  req.keepBytes = kErrorBodyBytes;
  req.keepBytes200 = kAnswerBytes;
  return req;
}

// The identity in a 200 answer; the enrollment time is set when it is stored.
support::Result<config::DeviceState> readIdentity(const std::string& answer) {
  config::DeviceState st;
  support::json::Fields f;
  f.text("device_id", st.DeviceID)
      .text("tenant_id", st.TenantID)
      .text("device_token", st.DeviceJWT)
      .text("mqtt_broker", st.MQTTBroker);
  if (auto ok = support::json::decodeFirst(answer, f); !ok) {
    return support::wrapped("redeem decode", ok.error());
  }
  // The token goes into a header line of every later request.
  if (support::hasControlASCII(st.DeviceJWT)) {
    return support::fail("redeem: device_token holds a control character");
  }
  return st;
}

}  // namespace

PCFacts DescribePC(const inventory::Host& host) {
  auto name = platform::hostName();
  auto [release, kernel] = inventory::OSReleaseAndKernel(host);
  return {.Model = release, .OSVersion = kernel, .Serial = name ? *name : std::string()};
}

support::Status Run(const support::Context& ctx, const config::File& cfg, const Payload& p,
                    const PCFacts& pc, const std::string& devicePath, http::RouteObserver onRoute) {
  auto req = redeemRequest(cfg, p, pc);
  if (!req) return support::fail(req.error());
  http::Transport transport(std::chrono::seconds(30), std::move(onRoute));
  auto resp = transport.post(ctx, *req);
  if (!resp) return support::wrapped("redeem POST", resp.error());
  if (resp->status != 200) {
    return support::fail("redeem " + std::to_string(resp->status) + ": " + resp->body);
  }
  auto st = readIdentity(resp->body);
  if (!st) return support::fail(st.error());
  st->EnrolledAt = utcNow();
  if (auto ok = config::SaveDevice(devicePath, *st); !ok) {
    return support::wrapped("save device.json", ok.error());
  }
  return {};
}

}  // namespace vdpc::enroll
