#include "mqtt/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "certs.h"
#include "child.h"

namespace vdpc::mqtt {
namespace {

class Pins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testlib::makeTempDir("vdpc-pins");
    certs_ = testlib::makeCerts(dir_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string der(const std::string& pem) { return testlib::derOf(pem); }
  static std::string pin(const std::string& pem) { return testlib::spkiPinOf(pem); }

  static inline std::string dir_;
  static inline testlib::CertSet certs_;
};

TEST_F(Pins, DigestMatchesTheOpensslCommand) {
  for (const auto& pem : {certs_.selfCert, certs_.leafCert, certs_.interCert}) {
    std::string want = pin(pem);
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(spkiPin(der(pem)), want) << pem;
  }
  EXPECT_EQ(spkiPin("not a certificate"), "");
}

TEST_F(Pins, WalkOverThePresentedChain) {
  const auto& c = certs_;
  std::string self = der(c.selfCert), leaf = der(c.leafCert), inter = der(c.interCert),
              ca = der(c.caCert), other = der(c.otherCert);
  std::string upper = pin(c.selfCert);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::set<std::string> pins;
    bool ok;
  } cases[] = {
      {"self-signed, its key pinned", {self}, {pin(c.selfCert)}, true},
      {"pin among others", {self}, {pin(c.otherCert), pin(c.selfCert)}, true},
      {"upper-case pin", {self}, {upper}, false},
      {"pin with a blank", {self}, {" " + pin(c.selfCert)}, false},
      {"wrong key", {self}, {pin(c.otherCert)}, false},
      {"intermediate pinned", {leaf, inter}, {pin(c.interCert)}, true},
      {"root pinned, presented", {leaf, inter, ca}, {pin(c.caCert)}, true},
      {"root pinned, not presented", {leaf, inter}, {pin(c.caCert)}, false},
      {"pinned cert did not sign the leaf", {leaf, other}, {pin(c.otherCert)}, false},
      {"walk stops at the first stranger", {leaf, other, inter}, {pin(c.interCert)}, false},
      {"unparsable cert stops the walk", {leaf, "junk", inter}, {pin(c.interCert)}, false},
      {"nothing presented", {}, {pin(c.selfCert)}, false},
  };
  for (const auto& tc : cases) {
    auto st = verifyPins(tc.chain, tc.pins);
    EXPECT_EQ(st.has_value(), tc.ok) << tc.name;
    if (!st) {
      EXPECT_EQ(st.error().text(), kPinMismatch) << tc.name;
    }
  }
}

TEST_F(Pins, BuildTLSModes) {
  EXPECT_FALSE(buildTLS({}).verifyPeer) << "no pins: the usual verification";
  auto cfg = buildTLS({pin(certs_.selfCert), pin(certs_.selfCert)});
  ASSERT_TRUE(cfg.verifyPeer);
  EXPECT_TRUE(cfg.verifyPeer({der(certs_.selfCert)}).has_value());
  EXPECT_FALSE(cfg.verifyPeer({der(certs_.otherCert)}).has_value());
}

}  // namespace
}  // namespace vdpc::mqtt
