#include "server.h"

#include <httplib.h>

#include <chrono>
#include <random>

#include "support/hex.h"
#include "support/json.h"
#include "support/json_write.h"

namespace devserver {
namespace json = vdpc::support::json;
namespace {

std::string randomToken() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 32; ++i) out += vdpc::support::hexDigit(rd() % 16);
  return out;
}

std::string utcNow() {
  using namespace std::chrono;
  auto now = floor<milliseconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{now - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

bool sameSecret(const std::string& a, const std::string& b) {
  unsigned diff = a.size() != b.size();
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ (i < b.size() ? b[i] : 0);
  return diff == 0;
}

// The request's body as a JSON value when it is one, else as a string.
void appendBody(json::ObjectWriter& w, const std::string& body) {
  auto v = json::parse(body);
  if (v) {
    w.rawValue("body", body.substr(v->raw.data() - body.data(), v->raw.size()));
  } else {
    w.text("body", body);
  }
}

// Answers with the fault's status and body; a cut answer announces the whole
// body but sends only its first half before the connection is dropped.
void answerFault(httplib::Response& res, const State::Fault& f) {
  res.status = f.answerStatus();
  std::string body = f.body;
  if (!f.cut) {
    if (!body.empty()) res.set_content(body, "application/json");
    return;
  }
  if (body.empty()) body = R"({"error":"this answer is cut off half way through"})";
  res.set_content_provider(body.size(), "application/json",
                           [body](size_t, size_t, httplib::DataSink& sink) {
                             sink.write(body.data(), body.size() / 2);
                             return false;
                           });
}

}  // namespace

State::State(Options o) : opt_(std::move(o)) {
  if (opt_.deviceToken.empty()) opt_.deviceToken = randomToken();
  tokens_ = opt_.acceptTokens;
  fault_ = Fault{opt_.status, opt_.faultBody, opt_.delayMs, opt_.faultKind, opt_.faultCut};
  out_ = opt_.recordsPath.empty() ? stdout : std::fopen(opt_.recordsPath.c_str(), "a");
  if (out_ == nullptr) out_ = stdout;
}

State::~State() {
  if (out_ != stdout) std::fclose(out_);
}

void State::shutdown() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  cv_.notify_all();
}

void State::record(const std::string& line) {
  std::lock_guard lk(mu_);
  records_.push_back(line);
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

bool State::authorized(const std::string& header) {
  if (!header.starts_with("Bearer ")) return false;
  std::string token = header.substr(7);
  std::lock_guard lk(mu_);
  bool ok = false;
  for (const auto& t : tokens_) ok |= sameSecret(token, t);
  return ok;
}

std::optional<State::Fault> State::applyFault(const std::string& kind) {
  std::unique_lock lk(mu_);
  Fault f = fault_;
  if (!f.kind.empty() && f.kind != kind) return std::nullopt;
  if (f.delayMs > 0) {
    cv_.wait_for(lk, std::chrono::milliseconds(f.delayMs), [this] { return stopping_; });
  }
  if (f.status == 0 && !f.cut) return std::nullopt;
  return f;
}

void State::routes(httplib::Server& svr) {
  auto common = [](json::ObjectWriter& w, const std::string& kind, const httplib::Request& req,
                   int status) {
    w.text("time", utcNow())
        .text("kind", kind)
        .text("method", req.method)
        .text("path", req.path)
        .text("target", req.target)
        .integer("status", status)
        .text("conn", req.remote_addr + ":" + std::to_string(req.remote_port))
        .text("content_type", req.get_header_value("Content-Type"))
        .text("user_agent", req.get_header_value("User-Agent"));
  };

  svr.Post("/api/v1/enrollments/redeem",
           [this, common](const httplib::Request& req, httplib::Response& res) {
             int status = 200;
             std::string answer;
             std::string code, token, device = "null";
             json::Fields f;
             f.text("code", code).text("enroll_token", token).raw("device", device);
             bool decoded = static_cast<bool>(json::decode(req.body, f));
             auto fault = applyFault("redeem");
             if (fault) {
               status = fault->answerStatus();
             } else {
               std::lock_guard lk(mu_);
               auto it = opt_.enrollments.find(code);
               if (!decoded) {
                 status = 400;
                 answer = R"({"error":"bad request body"})";
               } else if (it == opt_.enrollments.end() || !sameSecret(token, it->second)) {
                 status = 403;
                 answer = R"({"error":"invalid enrollment code or token"})";
               } else if (!opt_.reusable && used_.count(code)) {
                 status = 409;
                 answer = R"({"error":"enrollment code already used"})";
               } else {
                 used_.insert(code);
                 ++issued_;
                 std::string suffix = issued_ > 1 ? "-" + std::to_string(issued_) : "";
                 std::string deviceToken = opt_.deviceToken + suffix;
                 tokens_.insert(deviceToken);
                 json::ObjectWriter a(answer);
                 a.text("device_id", opt_.deviceID + suffix)
                     .text("tenant_id", opt_.tenantID)
                     .text("device_token", deviceToken)
                     .text("mqtt_broker", opt_.broker);
                 a.close();
               }
             }
             // The enrollment token and the issued device token stay out of the record.
             std::string line;
             json::ObjectWriter w(line);
             common(w, "redeem", req, status);
             w.text("code", code).rawValue("device", device);
             w.close();
             record(line);
             if (fault) return answerFault(res, *fault);
             res.status = status;
             res.set_content(answer, "application/json");
           });

  auto report = [this, common](const std::string& kind) {
    return [this, common, kind](const httplib::Request& req, httplib::Response& res) {
      int status = 204;
      std::string answer;
      bool auth = authorized(req.get_header_value("Authorization"));
      auto fault = applyFault(kind);
      if (fault) {
        status = fault->answerStatus();
      } else {
        if (!auth) {
          status = 401;
          answer = R"({"error":"unauthorized"})";
        } else if (!json::parse(req.body)) {
          status = 400;
          answer = R"({"error":"body is not JSON"})";
        }
      }
      std::string line;
      json::ObjectWriter w(line);
      common(w, kind, req, status);
      w.boolean("authorized", auth);
      if (kind == "ack") w.text("id", req.matches[1].str());
      appendBody(w, req.body);
      w.close();
      record(line);
      if (fault) return answerFault(res, *fault);
      res.status = status;
      if (!answer.empty()) res.set_content(answer, "application/json");
    };
  };
  svr.Post("/api/v1/devices/me/heartbeat", report("heartbeat"));
  svr.Post("/api/v1/devices/me/inventory/linux", report("inventory"));
  svr.Post("/api/v1/commands/(.*)/ack", report("ack"));

  if (!opt_.control) return;
  svr.Post("/_control/fault", [this](const httplib::Request& req, httplib::Response& res) {
    Fault f;
    int64_t status = 0, delay = 0;
    json::Fields fields;
    fields.integer("status", status)
        .text("body", f.body)
        .integer("delay_ms", delay)
        .text("kind", f.kind)
        .boolean("cut", f.cut);
    if (!json::decode(req.body, fields)) {
      res.status = 400;
      return;
    }
    f.status = static_cast<int>(status);
    f.delayMs = static_cast<int>(delay);
    std::lock_guard lk(mu_);
    fault_ = f;
    res.status = 204;
  });
  svr.Get("/_control/records", [this](const httplib::Request&, httplib::Response& res) {
    std::string all;
    std::lock_guard lk(mu_);
    for (const auto& r : records_) all += r + "\n";
    res.set_content(all, "application/x-ndjson");
  });
}

}  // namespace devserver
