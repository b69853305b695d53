#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "tempdir.h"

namespace vdpc::config {
namespace {

using testing::DefaultFile;
using testing::TempDir;
constexpr const char* kIncomplete =
    "device.json: incomplete state (device_id or device_jwt missing)";

TEST(DeviceState, EncodesTheIndentedFormByteForByte) {
  DeviceState s{"t-1", "d-2", "a.b<c>&d", "ssl://user:p\"w\\@h:8883", "2026-01-02T03:04:05Z"};
  EXPECT_EQ(encodeDevice(s),
            "{\n"
            "  \"tenant_id\": \"t-1\",\n"
            "  \"device_id\": \"d-2\",\n"
            "  \"device_jwt\": \"a.b\\u003cc\\u003e\\u0026d\",\n"
            "  \"mqtt_broker\": \"ssl://user:p\\\"w\\\\@h:8883\",\n"
            "  \"enrolled_at\": \"2026-01-02T03:04:05Z\"\n"
            "}");
  DeviceState odd{"\b\f\n\r\t\x01\x1f", "\xe2\x80\xa8\xe2\x80\xa9", "bad\xff\xc3(", "é✓", ""};
  EXPECT_EQ(encodeDevice(odd),
            "{\n"
            "  \"tenant_id\": \"\\b\\f\\n\\r\\t\\u0001\\u001f\",\n"
            "  \"device_id\": \"\\u2028\\u2029\",\n"
            "  \"device_jwt\": \"bad\\ufffd\\ufffd(\",\n"
            "  \"mqtt_broker\": \"é✓\",\n"
            "  \"enrolled_at\": \"\"\n"
            "}");
}

TEST(DeviceState, SaveWritesExactBytesAndLoadsBack) {
  TempDir dir;
  const std::string path = dir.file("device.json");
  DeviceState s{"tenant", "device", "jwt", "", "2026-12-16T04:00:00Z"};
  ASSERT_TRUE(SaveDevice(path, s));
  EXPECT_EQ(TempDir::read(path), encodeDevice(s));
  EXPECT_NE(TempDir::read(path).back(), '\n');

  auto back = LoadDevice(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->TenantID, "tenant");
  EXPECT_EQ(back->DeviceID, "device");
  EXPECT_EQ(back->DeviceJWT, "jwt");
  EXPECT_EQ(back->MQTTBroker, "");
  EXPECT_EQ(back->EnrolledAt, "2026-12-16T04:00:00Z");

  // A shorter second save replaces the first completely.
  DeviceState second{"", "d", "j", "", ""};
  ASSERT_TRUE(SaveDevice(path, second));
  EXPECT_EQ(TempDir::read(path), encodeDevice(second));
  // Nothing else is left in the directory (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(DeviceState, AllEmptyStateIsWrittenInFullAndReadsBackIncomplete) {
  TempDir dir;
  const std::string path = dir.file("device.json");
  ASSERT_TRUE(SaveDevice(path, DeviceState{}));
  EXPECT_EQ(TempDir::read(path),
            "{\n  \"tenant_id\": \"\",\n  \"device_id\": \"\",\n  \"device_jwt\": \"\",\n"
            "  \"mqtt_broker\": \"\",\n  \"enrolled_at\": \"\"\n}");
  auto back = LoadDevice(path);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), kIncomplete);
}

TEST(DeviceState, LoadReadsAnyObjectLeniently) {
  struct Case {
    const char* json;
    const char* tenant;
    const char* device;
    const char* jwt;
    const char* broker;
  };
  const Case cases[] = {
      {R"({"device_id":"d","device_jwt":"j"})", "", "d", "j", ""},
      {R"({"DEVICE_ID":"d","Device_Jwt":"j","TENANT_ID":"t"})", "t", "d", "j", ""},
      {R"({"_comment":"x","device_id":"d","device_jwt":"j","extra":[1,{"a":null}]})", "", "d", "j",
       ""},
      {R"({"device_id":"d","device_jwt":"j","tenant_id":null,"mqtt_broker":null})", "", "d", "j",
       ""},
      {" \n{\"device_id\":\"d\\u00e9\",\"device_jwt\":\"j\xff\"}\n\t", "", "d\xc3\xa9",
       "j\xef\xbf\xbd", ""},
      {R"({"device_id":"d","device_jwt":"j","mqtt_broker":"tcp://b:1883"})", "", "d", "j",
       "tcp://b:1883"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto s = LoadDevice(dir.write("device.json", c.json));
    ASSERT_TRUE(s) << c.json << ": " << s.error().text();
    EXPECT_EQ(s->TenantID, c.tenant) << c.json;
    EXPECT_EQ(s->DeviceID, c.device) << c.json;
    EXPECT_EQ(s->DeviceJWT, c.jwt) << c.json;
    EXPECT_EQ(s->MQTTBroker, c.broker) << c.json;
  }
}

TEST(DeviceState, LoadRejectsBadFiles) {
  struct Case {
    const char* json;
    const char* error;  // exact text, or empty: any decoding error but the incomplete one
  };
  const Case cases[] = {
      {R"({"device_id":"d","device_jwt":""})", kIncomplete},
      {R"({"device_jwt":"j"})", kIncomplete},
      {R"({"device_id":"d","device_jwt":null})", kIncomplete},
      {"{}", kIncomplete},
      {"null", kIncomplete},
      {R"({"device_id":7,"device_jwt":"j"})", ""},
      {R"({"device_id":"d","device_jwt":"j","tenant_id":true})", ""},
      {R"({"device_id":"d","device_jwt":"j"} {})", ""},
      {R"({"device_id":"d","device_jwt":"j"}x)", ""},
      {R"({"device_id":"d","device_jwt":"j")", ""},
      {R"(["d","j"])", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto s = LoadDevice(dir.write("device.json", c.json));
    ASSERT_FALSE(s) << c.json;
    if (*c.error != '\0') {
      EXPECT_EQ(s.error().text(), c.error) << c.json;
    } else {
      EXPECT_NE(s.error().text(), kIncomplete) << c.json;
      EXPECT_FALSE(s.error().text().empty()) << c.json;
    }
  }
}

TEST(DeviceState, LoadRefusesATokenWithControlCharactersNamingTheFile) {
  // Escaped in the JSON, raw in the decoded token.
  for (const char* jwt : {"TOKEN\\r\\nX-Injected: 1", "TOKEN\\n", "TOKEN\\u0000", "TOKEN\\t",
                          "TOKEN\\u007f", "\\u001b[2J"}) {
    TempDir dir;
    const std::string path =
        dir.write("device.json", std::string(R"({"device_id":"d","device_jwt":")") + jwt + "\"}");
    auto s = LoadDevice(path);
    ASSERT_FALSE(s) << jwt;
    EXPECT_EQ(s.error().text(), path + ": device_jwt holds a control character") << jwt;
  }
  // Blanks and non-ASCII text are no control characters.
  TempDir dir;
  auto s = LoadDevice(dir.write("device.json", R"({"device_id":"d","device_jwt":"a b\u00e9"})"));
  ASSERT_TRUE(s) << s.error().text();
}

TEST(DeviceState, MissingFileGivesTheSystemTextWithThePath) {
  TempDir dir;
  auto s = LoadDevice(dir.file("nope.json"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find(dir.file("nope.json")), std::string::npos) << s.error().text();
}

TEST(DeviceState, SaveIntoMissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  const std::string path = (dir.path() / "missing" / "device.json").string();
  auto st = SaveDevice(path, DeviceState{"t", "d", "j", "", ""});
  ASSERT_FALSE(st);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(DeviceState, FailedRenameLeavesEverythingAsItWas) {
  // The target is a non-empty directory: the new content cannot replace it.
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "device.json");
  dir.write("device.json/keep", "old");
  auto st = SaveDevice(dir.file("device.json"), DeviceState{"t", "d", "j", "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(TempDir::read(dir.file("device.json/keep")), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "temporary file left behind";
}

TEST(DeviceState, EmptyPathUsesTheDefaultPath) {
  TempDir dir;
  dir.enter();
  DefaultFile where(kDefaultDevicePath);
  DeviceState s{"t", "d", "j", "m", "e"};
  ASSERT_TRUE(SaveDevice("", s));
  EXPECT_EQ(TempDir::read(where.path()), encodeDevice(s));
  auto back = LoadDevice("");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->MQTTBroker, "m");
}

}  // namespace
}  // namespace vdpc::config
