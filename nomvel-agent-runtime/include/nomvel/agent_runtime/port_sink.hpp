#pragma once
// A mailbox sink in the box the controller hands to its context port: the controller knows sinks only as boxes it
// passes on, and destroying the box is the sink's drop.

#include "nomvel/agent_controller/retained.hpp"
#include "nomvel/agent_runtime/mailbox.hpp"

namespace nomvel::agent_runtime {

class BoxedMessageSink final : public agent_controller::PortMessageSink {
 public:
  explicit BoxedMessageSink(AgentMessageSink sink) : sink_(std::move(sink)) {}
  AgentMessageSink& sink() { return sink_; }

 private:
  AgentMessageSink sink_;
};

inline agent_controller::PortSinkBox box_message_sink(AgentMessageSink sink) {
  return std::make_unique<BoxedMessageSink>(std::move(sink));
}

}  // namespace nomvel::agent_runtime
