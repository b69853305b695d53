// The agent end to end against RabbitMQ with its MQTT plugin: the scenarios
// that every broker must pass, plus RabbitMQ's own way of naming users and
// limiting topics. One private broker serves every case; each case has a
// device of its own, so no stored session carries over from one to the next.
#include "rabbitmq.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent_env.h"
#include "certs.h"
#include "scenarios.h"

namespace vdpc::testlib {
namespace {

using namespace std::chrono_literals;

const char* kDevices[] = {"r-order", "r-session", "r-restart", "r-kill", "r-acl"};

class RabbitMQ : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!RabbitBroker::installed()) return;
    std::vector<RabbitDevice> devices;
    for (const char* d : kDevices) {
      devices.push_back({d, AgentEnv::kDeviceToken, AgentEnv::topicOf(d)});
    }
    try {
      broker_ = std::make_unique<RabbitBroker>(devices);
    } catch (const std::exception& e) {
      startError_ = e.what();
    }
  }
  static void TearDownTestSuite() { broker_.reset(); }

  void SetUp() override {
    if (!RabbitBroker::installed()) {
      GTEST_SKIP() << "rabbitmq-server is not installed (Debian package rabbitmq-server; "
                      "scripts/setup installs it)";
    }
    ASSERT_TRUE(broker_) << startError_;
  }
  void TearDown() override {
    if (!env_) return;
    env_->expectNoSecretsInOutput();
    env_->expectNoSanitizerReports();
  }

  // The reference server and the device written before the case runs.
  AgentEnv& env(const std::string& device) {
    env_ = std::make_unique<AgentEnv>(AgentEnvOptions{broker_.get(), device});
    env_->startServer();
    env_->writeDevice();
    return *env_;
  }

  static std::unique_ptr<RabbitBroker> broker_;
  static std::string startError_;
  std::unique_ptr<AgentEnv> env_;
};

std::unique_ptr<RabbitBroker> RabbitMQ::broker_;
std::string RabbitMQ::startError_;

TEST_F(RabbitMQ, CommandsRunInOrder) { commandsRunInOrder(env("r-order")); }

TEST_F(RabbitMQ, TheSessionOutlivesAnAgentRestart) {
  sessionOutlivesAnAgentRestart(env("r-session"));
}

TEST_F(RabbitMQ, BrokerRestartDeliversWhatWasPublishedMeanwhile) {
  brokerRestartDeliversWhatWasPublishedMeanwhile(env("r-restart"));
}

TEST_F(RabbitMQ, KilledCommandRunsAgainAfterRestart) {
  killedCommandRunsAgainAfterRestart(env("r-kill"));
}

// The device's user may read its own command topic and no other.
TEST_F(RabbitMQ, TheTopicPermissionsLetTheDeviceReadOnlyItsOwnTopic) {
  AgentEnv& e = env("r-acl");
  startSubscribed(e);
  e.publish(R"({"id":"mine","type":"locate"})");
  ASSERT_TRUE(e.waitForAcks("mine", 2)) << e.agentLog();
  e.agent().stop();
  // As the device, with its client id: its own topic is granted; for another
  // the broker refuses the binding and drops the connection, so no SUBACK.
  auto subscribe = [&](const std::string& topic) {
    return shell("mosquitto_sub -d -V mqttv311 -h 127.0.0.1 -p " + std::to_string(broker_->port()) +
                 " -u device:r-acl -P " + AgentEnv::kDeviceToken + " -i r-acl -q 1 -t " + topic +
                 " -C 1 -W 2 2>&1; true");
  };
  const std::string own = subscribe(e.topic());
  const std::string other = subscribe(AgentEnv::topicOf("r-order"));
  EXPECT_NE(own.find("received SUBACK"), std::string::npos) << own;
  EXPECT_EQ(other.find("received SUBACK"), std::string::npos) << other;
  EXPECT_NE(broker_->log().find("access to topic 'tenant.t-1.device.r-order.cmd' in exchange "
                                "'amq.topic' in vhost '/' refused for user 'device:r-acl'"),
            std::string::npos);
}

}  // namespace
}  // namespace vdpc::testlib
