// The MQTT message callback for commands: decode, acknowledge, dispatch, report.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "commands/handler.h"
#include "support/error.h"
#include "support/logger.h"

namespace vdpc::daemon {

inline constexpr auto kCommandTimeout = std::chrono::seconds(300);

// Strict reading of one command message; params/payload kept as raw JSON.
support::Result<commands::Envelope> decodeEnvelope(std::string_view message);

// Never throws; every failure ends in a log line.
void handleCommandMessage(const support::Logger& log, api::Client& api,
                          const commands::Handler& handler, const std::string& topic,
                          std::string_view payload);

using MessageFunc = std::function<void(const std::string& topic, std::string_view payload)>;

// The three referenced objects must outlive the returned callback.
MessageFunc commandMessageHandler(const support::Logger& log, api::Client& api,
                                  const commands::Handler& handler);

}  // namespace vdpc::daemon
