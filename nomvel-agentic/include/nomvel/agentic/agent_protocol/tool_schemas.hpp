#pragma once
// The parameter schemas of the browser tools, as strict JSON schemas a provider's strict function calling accepts
// unchanged: every property required, no further properties, optional values as a union with null, and node refs
// through the one shared "$defs" entry. Schemas hold no outside data, so nothing here refuses; the shared forms are
// built once per process and read without locking afterwards.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/agentic/agent_protocol/browser_tool.hpp"

namespace nomvel::agentic::agent_protocol {

// The highest node ref a model may name ("@a1" to "@a512").
inline constexpr std::uint32_t kHighestActionRef = 512;

// Which control characters a text field admits besides the always-refused invisible and bidirectional ones.
enum class TextControls : std::uint8_t {
  None = 0,                      // no control character at all, not even tab
  TabAndLineFeed = 1,            // tab and line feed
  TabLineFeedCarriageReturn = 2  // tab, line feed and carriage return
};

// The regular expression text (its backslash-u escapes literal) of a text field; with `visible_required`, at least
// one character must be neither refused nor white space.
std::string text_field_pattern(TextControls controls, bool visible_required);

// "^@a(...)$" admitting 1 to `highest` without leading zeros; `highest` has at least two digits.
std::string action_ref_pattern(std::uint32_t highest);

enum class ActForm : std::uint8_t { Batch = 0, Single = 1 };

// A fresh schema of one tool; the form matters for `act` only.
nlohmann::json browser_tool_parameters(BrowserTool tool, ActForm form);

// The four forms of the act schema, each built once per process. Profile 7 admits only reversible effects; the site
// form widens each kind to what one site's work may declare.
enum class ActSchemaForm : std::uint8_t { Batch = 0, Single = 1, Profile7 = 2, Site = 3 };
const nlohmann::json& act_schema(ActSchemaForm form);

// The definitions a turn adds beside its profile's list, and the two extraction schemas, each built once.
enum class ExtraSchema : std::uint8_t {
  Read = 0,
  Snapshot = 1,
  Screenshot = 2,
  Wait = 3,
  HandOver = 4,
  FillForm = 5,
  InitialOnlyExtraction = 6,
  InitialOrSubtreeExtraction = 7,
};
inline constexpr std::uint8_t kExtraSchemaCount = 8;
const nlohmann::json& extra_schema(ExtraSchema schema);

// Small schema pieces the act narrowing reuses.
// {"anyOf": list}.
nlohmann::json any_of_schema(std::vector<nlohmann::json> list);
// The target_state, semantic_change and mutation_quiet variants, in that order.
std::vector<nlohmann::json> click_verification_variants();
// Keeps in a single-form action variant only the effects profile 7 admits for its kind; false when the variant is
// to be dropped (an unknown kind, or no effect left).
bool narrow_variant_effects(nlohmann::json& variant);

}  // namespace nomvel::agentic::agent_protocol
