// Agent scenarios that every supported broker must pass; the daemon suite runs
// them against mosquitto, the RabbitMQ suite against RabbitMQ.
#pragma once

#include "agent_env.h"

namespace vdpc::testlib {

// Commands of several kinds are acknowledged one after the other, with
// their exact bodies.
void commandsRunInOrder(AgentEnv& env);
// The stored session keeps what was published while the agent was stopped.
void sessionOutlivesAnAgentRestart(AgentEnv& env);
// A broker restart: the agent reconnects and gets what was published meanwhile.
void brokerRestartDeliversWhatWasPublishedMeanwhile(AgentEnv& env);
// A command cut off by a kill is delivered again and runs to its end.
void killedCommandRunsAgainAfterRestart(AgentEnv& env);

}  // namespace vdpc::testlib
