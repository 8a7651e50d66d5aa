#pragma once
// A wire family driven by its events, standing in for the families' own readers and writers so that the shared
// steps around them can be watched: what it was given, and when.

#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"
#include "nomvel/agentic/provider_transport/provider_items.hpp"

namespace scripted_wire_form {

using namespace nomvel::agentic::provider_transport;

// Events say what to do: {"text": t} gives a text delta and an answer item, {"item": v} a provider item of v,
// {"fail": true} fails the turn, {"error": code} fails it as the provider's code says, {"done": true} ends the
// stream, {"stop": true} gives the terminal information ({"stop": "pause"}: the provider paused its turn),
// {"usage": {...}} the round's "input", "cached", "output", "reasoning", "cache_write", "searches" and "cost"; other
// events are ignored. Finish fails with `Protocol` without terminal information, else answers the items and hands
// over `finish_text`. The body it writes holds the model, the joined system text and the messages' kinds (with
// `list_items`, each message's items too), with the members of every object inserted forwards or backwards.
class ScriptedWireForm final : public LeadWireForm {
 public:
  struct Seen {
    std::string type;
    std::string data;
  };

  mutable std::vector<Seen> seen;
  std::string finish_text;
  bool insert_backwards = false;
  bool list_items = false;
  std::optional<LeadModelFailure> write_failure;

  std::expected<nlohmann::json, LeadModelFailure> write_body(const ProviderEndpoint&,
                                                             const LeadRequest& request) const override {
    if (write_failure) return std::unexpected(*write_failure);
    nlohmann::json messages = nlohmann::json::array();
    for (const LeadMessage& message : request.messages) {
      const char* role = std::holds_alternative<LeadUserMessage>(message)        ? "user"
                         : std::holds_alternative<LeadAssistantMessage>(message) ? "assistant"
                                                                                 : "tool";
      nlohmann::json written = object({{"role", role}, {"index", messages.size()}});
      if (list_items) written["items"] = items_of(message);
      messages.push_back(std::move(written));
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
    if (const auto code = data.find("error"); code != data.end() && code->is_string()) {
      return std::unexpected(provider_error_kind(code->get<std::string>()));
    }
    LeadStreamCommon& common = lead_stream_common(state);
    if (const auto item = data.find("item"); item != data.end()) {
      common.items.push_back(LeadProviderItem{wrap_provider_item(lead_stream_family(state), *item)});
    }
    if (const auto usage = data.find("usage"); usage != data.end()) round_usage = *usage;
    if (const auto text = data.find("text"); text != data.end()) {
      deltas.push_back(LeadText{text->get<std::string>()});
      common.items.push_back(LeadText{text->get<std::string>()});
    }
    if (const auto stop = data.find("stop"); stop != data.end()) {
      common.stop_reason = *stop == "pause" ? LeadStopReason::PauseTurn : LeadStopReason::EndTurn;
    }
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
    const auto count = [&](const char* key) { return round_usage.value(key, std::uint64_t{0}); };
    if (round_usage.is_object()) {
      answer.usage = {count("input"), count("cached"), count("output"), count("reasoning")};
      answer.cache_write_tokens = count("cache_write");
      answer.web_searches = static_cast<std::uint32_t>(count("searches"));
      if (round_usage.contains("cost")) answer.cost = count("cost");
    }
    round_usage = nullptr;
    return answer;
  }

 private:
  mutable nlohmann::json round_usage;

  static nlohmann::json items_of(const LeadMessage& message) {
    nlohmann::json items = nlohmann::json::array();
    const auto add = [&](const std::vector<LeadContentItem>& contents) {
      for (const LeadContentItem& content : contents) {
        if (const auto* text = std::get_if<LeadText>(&content)) items.push_back(text->text);
        if (const auto* call = std::get_if<LeadToolCall>(&content)) items.push_back("call:" + call->call_id);
        if (const auto* provider = std::get_if<LeadProviderItem>(&content)) items.push_back(provider->item);
        if (std::holds_alternative<LeadImage>(content)) items.push_back("image");
      }
    };
    if (const auto* user = std::get_if<LeadUserMessage>(&message)) add(user->items);
    if (const auto* assistant = std::get_if<LeadAssistantMessage>(&message)) add(assistant->items);
    return items;
  }

  nlohmann::json object(std::vector<std::pair<std::string, nlohmann::json>> members) const {
    nlohmann::json written = nlohmann::json::object();
    if (insert_backwards) std::ranges::reverse(members);
    for (auto& [key, value] : members) written[key] = std::move(value);
    return written;
  }
};

}  // namespace scripted_wire_form
