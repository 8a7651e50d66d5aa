#pragma once
// A wire family driven by its events, standing in for the families' own readers and writers so that the shared
// steps around them can be watched: what it was given, and when.

#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"

namespace scripted_wire_form {

using namespace nomvel::agentic::provider_transport;

// Events say what to do: {"text": t} gives a text delta and an answer item, {"fail": true} fails the turn,
// {"done": true} ends the stream, {"stop": true} gives the terminal information; other events are ignored. Finish
// fails with `Protocol` without terminal information, else answers the items and hands over `finish_text`.
// The body it writes holds the model, the joined system text and the messages' kinds, with the members of every
// object inserted forwards or backwards.
class ScriptedWireForm final : public LeadWireForm {
 public:
  struct Seen {
    std::string type;
    std::string data;
  };

  mutable std::vector<Seen> seen;
  std::string finish_text;
  bool insert_backwards = false;
  std::optional<LeadModelFailure> write_failure;

  std::expected<nlohmann::json, LeadModelFailure> write_body(const ProviderEndpoint&,
                                                             const LeadRequest& request) const override {
    if (write_failure) return std::unexpected(*write_failure);
    nlohmann::json messages = nlohmann::json::array();
    for (const LeadMessage& message : request.messages) {
      const char* role = std::holds_alternative<LeadUserMessage>(message)        ? "user"
                         : std::holds_alternative<LeadAssistantMessage>(message) ? "assistant"
                                                                                 : "tool";
      messages.push_back(object({{"role", role}, {"index", messages.size()}}));
    }
    return object({{"model", request.model},
                   {"system", join_instructions(request)},
                   {"max_tokens", request.max_output_tokens},
                   {"messages", std::move(messages)}});
  }

  std::expected<bool, LeadModelFailure> read_event(LeadStreamState& state, std::string_view type,
                                                   const nlohmann::json& data,
                                                   std::vector<LeadStreamDelta>& deltas) const override {
    seen.push_back({std::string(type), data.dump()});
    if (!data.is_object()) return false;
    if (data.contains("fail")) return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
    LeadStreamCommon& common = lead_stream_common(state);
    if (const auto text = data.find("text"); text != data.end()) {
      deltas.push_back(LeadText{text->get<std::string>()});
      common.items.push_back(LeadText{text->get<std::string>()});
    }
    if (data.contains("stop")) common.stop_reason = LeadStopReason::EndTurn;
    return data.contains("done");
  }

  std::expected<LeadTurnAnswer, LeadModelFailure> finish(LeadStreamState&& state,
                                                         std::vector<LeadStreamDelta>& deltas) const override {
    LeadStreamCommon& common = lead_stream_common(state);
    if (!common.stop_reason) return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
    if (!finish_text.empty()) deltas.push_back(LeadText{finish_text});
    LeadTurnAnswer answer;
    answer.items = std::move(common.items);
    answer.stop_reason = *common.stop_reason;
    return answer;
  }

 private:
  nlohmann::json object(std::vector<std::pair<std::string, nlohmann::json>> members) const {
    nlohmann::json written = nlohmann::json::object();
    if (insert_backwards) std::ranges::reverse(members);
    for (auto& [key, value] : members) written[key] = std::move(value);
    return written;
  }
};

}  // namespace scripted_wire_form
