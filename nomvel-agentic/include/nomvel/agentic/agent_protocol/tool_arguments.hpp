#pragma once
// The arguments of the browser tools, as the decoding of a tool call reads them: one object per tool, every member
// named by its form, the sums inside them the page wires (scopes, actions, waits). Read them with
// json::read<T>(arguments, json::work_conventions): a member the form does not name, a missing required member, a
// value of the wrong JSON type or an unknown variant name is refused with the reader's message, which names the
// field or variant before its " at line ". Optional members may be left out or given as null. Only the object form
// is read: a form as an array of its values, which no schema offered to the model describes, is refused like any
// other shape, and so is a null for a required member.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/wires/page_actions.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::agentic::agent_protocol {

// navigate
struct NavigateWire {
  std::string url;
  friend bool operator==(const NavigateWire&, const NavigateWire&) = default;
};

// locate
struct LocateWire {
  std::string semantic_query;
  std::optional<wires::ScopeWire> scope;
  friend bool operator==(const LocateWire&, const LocateWire&) = default;
};

// extract
struct ExtractWire {
  std::optional<wires::ScopeWire> scope;
  std::uint64_t schema_id = 0;
  friend bool operator==(const ExtractWire&, const ExtractWire&) = default;
};

// snapshot, read
struct ScopeArgumentsWire {
  std::optional<wires::ScopeWire> scope;
  friend bool operator==(const ScopeArgumentsWire&, const ScopeArgumentsWire&) = default;
};

// act
struct ActWire {
  std::vector<wires::ActionWire> actions;
  friend bool operator==(const ActWire&, const ActWire&) = default;
};

// One field of a fill_form call.
struct FieldWire {
  std::string target;
  std::string value;
  friend bool operator==(const FieldWire&, const FieldWire&) = default;
};

// fill_form, as the form plan takes it in: each field is kept as the JSON text it stood as, so that the plan reads
// the fields one by one and names the first that does not fit by its number.
struct FillFormWire {
  std::vector<std::string> fields;
  std::optional<std::string> submit;
  friend bool operator==(const FillFormWire&, const FillFormWire&) = default;
};

// wait
struct WaitArgumentsWire {
  wires::StandaloneWaitWire condition;
  std::uint32_t timeout_millis = 0;
  friend bool operator==(const WaitArgumentsWire&, const WaitArgumentsWire&) = default;
};

// show_for_human
enum class HumanReason : std::uint8_t {
  SignIn,
  Permission,
  UnsupportedInteraction,
  Verification,
  UserDecision,
  SensitiveEffect,
  HumanChallenge,
};
struct HumanWire {
  HumanReason reason = HumanReason::SignIn;
  friend bool operator==(const HumanWire&, const HumanWire&) = default;
};

// back, forward, reload, screenshot, resume_after_human: no member at all.
struct EmptyArgumentsWire {
  friend bool operator==(const EmptyArgumentsWire&, const EmptyArgumentsWire&) = default;
};

NOMVEL_JSON_TYPE(NavigateWire);
NOMVEL_JSON_TYPE(LocateWire);
NOMVEL_JSON_TYPE(ExtractWire);
NOMVEL_JSON_TYPE(ScopeArgumentsWire);
NOMVEL_JSON_TYPE(ActWire);
NOMVEL_JSON_TYPE(FieldWire);
NOMVEL_JSON_TYPE(FillFormWire);
NOMVEL_JSON_TYPE(WaitArgumentsWire);
NOMVEL_JSON_TYPE(HumanReason);
NOMVEL_JSON_TYPE(HumanWire);
NOMVEL_JSON_TYPE(EmptyArgumentsWire);

}  // namespace nomvel::agentic::agent_protocol
