// libFuzzer target: the tolerant JSON readers used on PowerShell replies and
// every other record: parse, decode into fields, and lists of records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace json = vdpc::support::json;

namespace {

struct Disk {
  std::string Name;
  int64_t Size = 0;
  bool Enabled = false;
  std::vector<std::string> Tags;
};

json::Fields bind(Disk& d) {
  json::Fields f;
  f.text("Name", d.Name)
      .integer("Size", d.Size)
      .boolean("Enabled", d.Enabled)
      .texts("Tags", d.Tags);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (auto v = json::parse(doc)) {
    std::vector<Disk> list;
    json::Errors errs;
    json::readRecords(*v, list, errs, "disks", bind);
  }
  (void)json::parseFirst(doc);
  Disk one;
  (void)json::decode(doc, bind(one));
  Disk first;
  (void)json::decodeFirst(doc, bind(first));
  return 0;
}
