#include "inventory/snapshot.h"

#include <gtest/gtest.h>

namespace vdpc::inventory {
namespace {

TEST(EncodeSnapshot, ExactBytes) {
  struct Case {
    Snapshot s;
    std::string want;
  };
  Snapshot odd;
  odd.Hostname = "a\"b\\c\n\t\x01\xff\u2028\u2029\u00e9";
  odd.PackageCount = INT64_MAX;
  const Case cases[] = {
      {Snapshot{},
       R"({"arch":"","kernel":"","hostname":"","distro":"","distro_version":"","distro_name":"",)"
       R"("package_manager":"","package_count":0})"},
      {Snapshot{.Arch = "amd64",
                .Kernel = "10.0.22631.22631",
                .Hostname = "R&D <lab>",
                .Distro = "windows",
                .DistroVersion = "10.0.22631.22631",
                .DistroName = "Microsoft Windows 11 Pro",
                .PackageManager = "msi",
                .PackageCount = -1},
       R"({"arch":"amd64","kernel":"10.0.22631.22631","hostname":"R\u0026D \u003clab\u003e",)"
       R"("distro":"windows","distro_version":"10.0.22631.22631",)"
       R"("distro_name":"Microsoft Windows 11 Pro","package_manager":"msi","package_count":-1})"},
      {odd,
       "{\"arch\":\"\",\"kernel\":\"\",\"hostname\":\"a\\\"b\\\\c\\n\\t\\u0001\\ufffd\\u2028\\u2029"
       "\u00e9\",\"distro\":\"\",\"distro_version\":\"\",\"distro_name\":\"\","
       "\"package_manager\":\"\",\"package_count\":9223372036854775807}"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeSnapshot(c.s), c.want);
}

}  // namespace
}  // namespace vdpc::inventory
