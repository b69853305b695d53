// The acknowledgement of one command: its body and the path it is posted to.
#include "api/client.h"
#include "support/hex.h"

namespace vdpc::api {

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
      support::appendHexByte(out, c, support::HexCase::Upper);
    }
  }
  return out;
}

}  // namespace vdpc::api
