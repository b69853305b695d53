#include "main/command_message.h"

#include <exception>

#include "support/json.h"

namespace vdpc::daemon {

support::Result<commands::Envelope> decodeEnvelope(std::string_view message) {
  commands::Envelope env;
  support::json::Fields fields;
  fields.text("id", env.ID)
      .text("type", env.Type)
      .raw("payload", env.Payload)
      .raw("params", env.Params)
      .integer("expires", env.Expires);
  if (auto st = support::json::decode(message, fields); !st) return support::fail(st.error());
  return env;
}

namespace {

void process(const support::Logger& log, api::Client& api, const commands::Handler& handler,
             const std::string& topic, std::string_view payload) {
  auto decoded = decodeEnvelope(payload);
  if (!decoded) {
    log.warn("bad cmd json", {{"err", decoded.error()}, {"topic", topic}});
    return;
  }
  commands::Envelope& env = *decoded;
  // A payload that is present, even as null, wins over params.
  if (!env.Params.empty() && env.Payload.empty()) env.Payload = env.Params;
  log.info("cmd received", {{"id", env.ID}, {"type", env.Type}});

  // A fresh root: stopping the daemon's loops must not cut a command short.
  auto ctx = support::withTimeout(support::background(), kCommandTimeout);
  if (auto st = api.AckCommand(*ctx, env.ID, "acked", std::nullopt, ""); !st) {
    log.warn("ack(acked) failed", {{"id", env.ID}, {"err", st.error()}});
  }

  commands::CommandResult res = handler.Dispatch(*ctx, env);
  std::string status = res.OK ? "done" : "failed";
  std::string errText = res.OK ? "" : res.Error;
  api::ResultMap result{
      {"ok", res.OK}, {"exit_code", res.ExitCode}, {"stdout", res.Stdout}, {"stderr", res.Stderr},
      {"at", res.At},
  };
  if (auto st = api.AckCommand(*ctx, env.ID, status, result, errText); !st) {
    log.warn("ack(final) failed", {{"id", env.ID}, {"status", status}, {"err", st.error()}});
    return;
  }
  log.info("cmd done", {{"id", env.ID}, {"status", status}, {"ok", res.OK}});
}

}  // namespace

void handleCommandMessage(const support::Logger& log, api::Client& api,
                          const commands::Handler& handler, const std::string& topic,
                          std::string_view payload) {
  try {
    process(log, api, handler, topic, payload);
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here; the delivery thread must live on.
    log.error("cmd handling failed", {{"topic", topic}, {"err", e.what()}});
  }
}

MessageFunc commandMessageHandler(const support::Logger& log, api::Client& api,
                                  const commands::Handler& handler) {
  return [&log, &api, &handler](const std::string& topic, std::string_view payload) {
    handleCommandMessage(log, api, handler, topic, payload);
  };
}

}  // namespace vdpc::daemon
