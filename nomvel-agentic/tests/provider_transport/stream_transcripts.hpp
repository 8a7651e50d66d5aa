#pragma once
// Recorded lead-turn streams and what reading them must give. A family's transcripts are one text file of
// server-sent events (tests/data/lead_streams/<family>.sse), each transcript opened by the comment line
// ": case <name>"; its outcome is the member <name> of <family>.json: the answer and the deltas in order, or the
// failure, where it arose (an event's position, or "finish") and the deltas collected until then.

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel_test_paths.hpp"

namespace stream_transcripts {

using namespace nomvel::agentic::provider_transport;
using json = nlohmann::json;

inline std::string data_path(const std::string& name) {
  return std::string(NOMVEL_SOURCE_DIR) + "/tests/data/lead_streams/" + name;
}

// Each transcript's text as the file has it, from the line after its ": case" line to the next one.
inline std::map<std::string, std::string> read_transcript_texts(const std::string& file) {
  std::ifstream in(data_path(file));
  if (!in) throw std::runtime_error("no transcript file " + file);
  std::map<std::string, std::string> texts;
  std::string* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(": case ")) {
      current = &texts[line.substr(7)];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return texts;
}

// "event:" and "data:" lines (several data lines join with a line feed), a blank line ending each event.
inline std::vector<SseEvent> transcript_events(const std::string& text) {
  std::vector<SseEvent> events;
  SseEvent event;
  bool has_data = false;
  const auto end_event = [&] {
    if (has_data) events.push_back(event);
    event = {};
    has_data = false;
  };
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      end_event();
    } else if (line.starts_with("event:")) {
      event.event = line.substr(line.starts_with("event: ") ? 7 : 6);
    } else if (line.starts_with("data:")) {
      if (has_data) event.data += '\n';
      event.data += line.substr(line.starts_with("data: ") ? 6 : 5);
      has_data = true;
    }
  }
  end_event();
  return events;
}

inline std::map<std::string, std::vector<SseEvent>> read_transcripts(const std::string& file) {
  std::map<std::string, std::vector<SseEvent>> transcripts;
  for (const auto& [name, text] : read_transcript_texts(file)) transcripts[name] = transcript_events(text);
  return transcripts;
}

inline json read_outcomes(const std::string& file) {
  std::ifstream in(data_path(file));
  if (!in) throw std::runtime_error("no outcome file " + file);
  return json::parse(in);
}

inline const char* failure_name(LeadModelFailureKind kind) {
  switch (kind) {
    case LeadModelFailureKind::RateLimited: return "RateLimited";
    case LeadModelFailureKind::MissingKey: return "MissingKey";
    case LeadModelFailureKind::Unauthorized: return "Unauthorized";
    case LeadModelFailureKind::Overloaded: return "Overloaded";
    case LeadModelFailureKind::ContextTooLong: return "ContextTooLong";
    case LeadModelFailureKind::BadRequest: return "BadRequest";
    case LeadModelFailureKind::Network: return "Network";
    case LeadModelFailureKind::Protocol: return "Protocol";
    case LeadModelFailureKind::Cancelled: return "Cancelled";
    case LeadModelFailureKind::OverBudget: return "OverBudget";
    case LeadModelFailureKind::PlanLimit: return "PlanLimit";
  }
  return "?";
}

inline const char* stop_name(LeadStopReason reason) {
  switch (reason) {
    case LeadStopReason::EndTurn: return "EndTurn";
    case LeadStopReason::ToolUse: return "ToolUse";
    case LeadStopReason::OutputLimit: return "OutputLimit";
    case LeadStopReason::Refused: return "Refused";
    case LeadStopReason::PauseTurn: return "PauseTurn";
  }
  return "?";
}

inline json call_json(const LeadToolCall& call) {
  return {{"id", call.call_id}, {"name", call.name}, {"arguments", call.arguments}};
}

inline json delta_json(const LeadStreamDelta& delta) {
  if (const auto* text = std::get_if<LeadText>(&delta)) return {{"text", text->text}};
  if (const auto* call = std::get_if<LeadToolCall>(&delta)) return {{"call", call_json(*call)}};
  const auto& record = std::get<LeadSearchRecord>(delta);
  json sources = json::array();
  for (const LeadSearchSource& source : record.sources)
    sources.push_back({source.url, source.title, source.cited_text});
  return {{"search",
           {{"id", record.provider_id ? json(*record.provider_id) : json(nullptr)},
            {"query", record.query},
            {"sources", std::move(sources)}}}};
}

inline json deltas_json(const std::vector<LeadStreamDelta>& deltas) {
  json written = json::array();
  for (const LeadStreamDelta& delta : deltas) written.push_back(delta_json(delta));
  return written;
}

inline json item_json(const LeadAnswerItem& item) {
  if (const auto* text = std::get_if<LeadText>(&item)) return {{"text", text->text}};
  if (const auto* call = std::get_if<LeadToolCall>(&item)) return {{"call", call_json(*call)}};
  return {{"provider", std::get<LeadProviderItem>(item).item}};
}

// Counters that are zero and a cost that is absent are left out, so an outcome names only what the stream gave.
inline json answer_json(const LeadTurnAnswer& answer) {
  json items = json::array();
  for (const LeadAnswerItem& item : answer.items) items.push_back(item_json(item));
  json written = {{"items", std::move(items)}, {"stop", stop_name(answer.stop_reason)}};
  const LeadUsage& usage = answer.usage;
  if (usage != LeadUsage{}) {
    written["usage"] = {usage.input_tokens, usage.cached_input_tokens, usage.output_tokens, usage.reasoning_tokens};
  }
  if (answer.cost) written["cost"] = *answer.cost;
  if (answer.cache_write_tokens != 0) written["cache_write"] = answer.cache_write_tokens;
  if (answer.web_searches != 0) written["web_searches"] = answer.web_searches;
  return written;
}

// Reads a transcript event by event with the family's built form, then finishes it: the outcome as the outcome
// files write it.
inline json read_transcript(WireFamily family, const std::vector<SseEvent>& events) {
  LeadStreamState state = new_lead_stream_state(family);
  std::vector<LeadStreamDelta> deltas;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto read = read_lead_stream_event(state, events[i], deltas);
    if (!read) return {{"failure", failure_name(read.error().kind)}, {"at", i}, {"deltas", deltas_json(deltas)}};
    if (*read) break;
  }
  auto answer = finish_lead_stream(std::move(state), deltas);
  if (!answer)
    return {{"failure", failure_name(answer.error().kind)}, {"at", "finish"}, {"deltas", deltas_json(deltas)}};
  json written = answer_json(*answer);
  written["deltas"] = deltas_json(deltas);
  return written;
}

}  // namespace stream_transcripts
