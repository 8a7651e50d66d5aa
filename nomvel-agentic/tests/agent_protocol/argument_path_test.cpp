// The whole road of a browser tool's arguments, from the model's text through the strict records to the typed
// call: each row is a call and the reason the model is told (empty when the call decodes), so a fault anywhere on
// the road shows up as another sentence. Beside it, the vocabularies the page receives: the keys a press sends and
// the state bits the node states name.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol/page_check_fakes.hpp"
#include "nomvel/agentic/agent_protocol/tool_arguments.hpp"
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/agentic/observation/semantic_locate.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_protocol {
namespace argument_path_test {

using page_check_fakes::fake_call_checks;

// The reason of the refusal sentence, or "" when the call decodes.
std::string reason_of(std::string_view tool, std::string_view arguments) {
  const auto sentence = explain_refused_call(tool, arguments, nullptr, fake_call_checks());
  if (!sentence) return "";
  const std::string lead = "The " + std::string(tool) + " call was refused: ";
  const auto from = sentence->find(lead);
  const auto to = sentence->rfind(". Call one tool again");
  if (from == std::string::npos || to == std::string::npos) return "unexpected sentence: " + *sentence;
  return sentence->substr(from + lead.size(), to - from - lead.size());
}

// One action; each of the common keys is left out when empty.
std::string action(std::string_view kind_and_own, std::string_view effect = R"("read")",
                   std::string_view wait = R"({"kind":"immediate"})",
                   std::string_view verification = R"({"kind":"page_changed"})", std::string_view settle = "500") {
  std::string text = "{" + std::string(kind_and_own);
  const std::pair<const char*, std::string_view> common[] = {
      {"effect", effect}, {"wait", wait}, {"verification", verification}, {"settle_millis", settle}};
  for (const auto& [key, value] : common) {
    if (!value.empty()) text += ",\"" + std::string(key) + "\":" + std::string(value);
  }
  return text + "}";
}
std::string click(std::string_view target = "@a1", std::string_view effect = R"("read")") {
  return action(R"("kind":"click","target":")" + std::string(target) + '"', effect);
}
std::string act(const std::vector<std::string>& actions) {
  std::string text = R"({"actions":[)";
  for (std::size_t i = 0; i < actions.size(); ++i) text += (i ? "," : "") + actions[i];
  return text + "]}";
}
std::string form(int fields, std::string_view submit_member = "") {
  std::string text = R"({"fields":[)";
  for (int i = 1; i <= fields; ++i) {
    text += (i > 1 ? "," : "") + (R"({"target":"@a)" + std::to_string(i) + R"(","value":"v"})");
  }
  return text + "]" + std::string(submit_member) + "}";
}

constexpr std::string_view kBatchReason =
    "actions must hold 1 to 8 actions that all declare the same effect (a consequential effect stands alone), with "
    "at most 60000 ms of settle_millis and 16384 bytes of fill text between them";
constexpr std::string_view kReferenceReason =
    "actions[0]: target or option must be a canonical ref from the latest look, such as @a12";
constexpr std::string_view kSettleReason = "actions[0]: settle_millis must be between 1 and 30000";

TEST(ArgumentPath, ActCalls) {
  const std::string press = R"("kind":"press","target":"@a1","key":)";
  const std::string target_state_wait = R"({"kind":"target_state","state":"checked")";
  const struct {
    const char* name;
    std::string arguments;
    std::string_view reason;
  } rows[] = {
      {"no wait", act({action(R"("kind":"click","target":"@a1")", R"("read")", "")}), "missing field `wait`"},
      {"no verification", act({action(R"("kind":"click","target":"@a1")", R"("read")", R"({"kind":"immediate"})", "")}),
       "missing field `verification`"},
      {"no settle time",
       act({action(R"("kind":"click","target":"@a1")", R"("read")", R"({"kind":"immediate"})",
                   R"({"kind":"page_changed"})", "")}),
       "missing field `settle_millis`"},
      {"no common key", act({action(R"("kind":"click","target":"@a1")", "", "", "", "")}), "missing field `effect`"},
      {"no wait and no settle time",
       act({action(R"("kind":"click","target":"@a1")", R"("read")", "", R"({"kind":"page_changed"})", "")}),
       "missing field `wait`"},
      {"no verification and no settle time",
       act({action(R"("kind":"click","target":"@a1")", R"("read")", R"({"kind":"immediate"})", "", "")}),
       "missing field `verification`"},
      {"a scroll holding a key",
       act({action(R"("kind":"scroll","target":"@a1","direction":"down","amount":"page","key":"enter")", R"("read")",
                   R"({"kind":"scroll_position_changed"})", R"({"kind":"scroll_position_changed"})")}),
       "unknown field `key`"},
      {"a press of Enter", act({action(press + R"("Enter")")}),
       "unknown variant `Enter`, expected one of `enter`, `escape`, `space`, `tab`, `arrow_up`, `arrow_down`, "
       "`arrow_left`, `arrow_right`, `home`, `end`, `page_up`, `page_down`, `backspace`, `delete`"},
      {"a press of enter", act({action(press + R"("enter")")}), ""},
      {"an opened dialog holding a state",
       act({action(R"("kind":"click","target":"@a1")", R"("read")", R"({"kind":"immediate"})",
                   R"({"kind":"page_dialog_opened","state":"present"})")}),
       "unknown field `state`, there are no fields"},
      {"a target_state wait without present",
       act({action(R"("kind":"click","target":"@a1")", R"("read")", target_state_wait + "}")}),
       "missing field `present`"},
      {"a target_state wait with present as text",
       act({action(R"("kind":"click","target":"@a1")", R"("read")", target_state_wait + R"(,"present":"true"})")}),
       R"(invalid type: string "true", expected a boolean)"},
      {"a target_state wait",
       act({action(R"("kind":"click","target":"@a1")", R"("read")", target_state_wait + R"(,"present":true})")}), ""},
      {"page_changed as its tag alone", act({click()}), ""},
      {"nine clicks", act(std::vector<std::string>(9, click())), kBatchReason},
      {"two purchases", act({click("@a1", R"("purchase")"), click("@a2", R"("purchase")")}), kBatchReason},
      {"one purchase", act({click("@a1", R"("purchase")")}), ""},
      {"settle 0",
       act({action(R"("kind":"click","target":"@a1")", R"("read")", R"({"kind":"immediate"})",
                   R"({"kind":"page_changed"})", "0")}),
       kSettleReason},
      {"settle 30,001",
       act({action(R"("kind":"click","target":"@a1")", R"("read")", R"({"kind":"immediate"})",
                   R"({"kind":"page_changed"})", "30001")}),
       kSettleReason},
      {"@a012", act({click("@a012")}), kReferenceReason},
      {"@a0", act({click("@a0")}), kReferenceReason},
      {"@a513", act({click("@a513")}), kReferenceReason},
      {"@a512", act({click("@a512")}), ""},
  };
  for (const auto& row : rows) EXPECT_EQ(reason_of("act", row.arguments), row.reason) << row.name;
}

TEST(ArgumentPath, OtherTools) {
  constexpr std::string_view kWaitReason = "the wait's condition or timeout_millis is out of range";
  const struct {
    const char* tool;
    std::string arguments;
    std::string_view reason;
  } rows[] = {
      {"back", "{}", ""},
      {"back", R"({"scope":null})", "unknown field `scope`, there are no fields"},
      {"snapshot", "{}", ""},
      {"read", R"({"scope":{"kind":"surrounding_text","target":"@a1","before_bytes":0,"after_bytes":0}})",
       R"(scope must be {"kind":"initial"} or a kind with a target ref from the latest look; a text_search needs a )"
       "non-empty query and surrounding_text a bounded window"},
      {"read", R"({"scope":{"kind":"surrounding_text","target":"@a1","before_bytes":1,"after_bytes":0}})", ""},
      {"fill_form", form(8), ""},
      {"fill_form", form(9), "form field None: Count"},
      {"fill_form", form(2, R"(,"submit":"@a2")"), "form field None: Duplicate"},
      {"fill_form", form(2, R"(,"submit":null)"), ""},
      {"wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":0})", kWaitReason},
      {"wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":30001})", kWaitReason},
      {"wait", R"({"condition":{"kind":"semantic_change"},"timeout_millis":1})", ""},
      {"wait", R"({"condition":{"kind":"target_state","state":"checked","present":true},"timeout_millis":900})",
       "missing field `target`"},
      {"show_for_human", R"({"reason":"help"})",
       "unknown variant `help`, expected one of `sign_in`, `permission`, `unsupported_interaction`, `verification`, "
       "`user_decision`, `sensitive_effect`, `human_challenge`"},
      {"show_for_human", R"({"reason":"human_challenge"})", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(reason_of(row.tool, row.arguments), row.reason) << row.arguments;

  // Left out, the scope is absent in the record; the call then looks at the page as a whole.
  const auto record = json::read<ScopeArgumentsWire>("{}", json::work_conventions);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->scope.has_value());
  const auto look = decode_tool_call("snapshot", "{}", fake_call_checks());
  ASSERT_TRUE(look);
  EXPECT_EQ(std::get<SnapshotCall>(*look).scope.kind, observation::ScopeKind::Initial);

  // A null submit fills and submits nothing.
  const auto filled = decode_tool_call("fill_form", form(2, R"(,"submit":null)"), fake_call_checks());
  ASSERT_TRUE(filled);
  EXPECT_EQ(std::get<FillFormCall>(*filled).plan.submit, 0);
  const auto submitted = decode_tool_call("fill_form", form(2, R"(,"submit":"@a9")"), fake_call_checks());
  ASSERT_TRUE(submitted);
  EXPECT_EQ(std::get<FillFormCall>(*submitted).plan.submit, 9);
}

TEST(ArgumentPath, TextSearchQueries) {
  const struct {
    const char* name;
    std::string query;
    bool searched;
  } rows[] = {
      {"256 bytes", std::string(256, 'q'), true},
      {"257 bytes", std::string(257, 'q'), false},
      {"128 two-byte letters",
       [] {
         std::string text;
         for (int i = 0; i < 128; ++i) text += "\xC3\xA9";
         return text;
       }(),
       true},
      {"a word", "total price", true},
      {"empty", "", false},
      {"blank", "   ", false},
      {"a no-break space alone", "\xC2\xA0", false},
      {"a zero-width space",
       "a\xE2\x80\x8B"
       "b",
       false},
      {"a next-line control",
       "a\xC2\x85"
       "b",
       false},
      {"a tab", "a\tb", false},
      {"a line feed", "a\nb", false},
      {"not UTF-8", "a\xFF", false},
      {"a private-key line", "-----BEGIN PRIVATE KEY-----", false},
      {"an RSA key line", "x -----BEGIN RSA PRIVATE KEY----- y", false},
      {"five dashes", "----- more -----", true},
  };
  for (const auto& row : rows) EXPECT_EQ(observation::check_text_search_query(row.query), row.searched) << row.name;

  // The decoding asks this check of every text_search scope.
  EXPECT_EQ(reason_of("snapshot", R"({"scope":{"kind":"text_search","target":"@a1","query":"a\u200bb"}})"),
            reason_of("snapshot", R"({"scope":{"kind":"text_search","target":"@a1","query":""}})"));
  EXPECT_EQ(reason_of("snapshot", R"({"scope":{"kind":"text_search","target":"@a1","query":"total"}})"), "");
}

TEST(ArgumentPath, PressKeysAndNodeStates) {
  using wires::PressedKey;
  const struct {
    PressedKey key;
    const char* name;
    wires::PressKeyEvent event;
  } keys[] = {
      {PressedKey::Enter, "enter", {"Enter", "Enter", 13}},
      {PressedKey::Escape, "escape", {"Escape", "Escape", 27}},
      {PressedKey::Space, "space", {" ", "Space", 32}},
      {PressedKey::Tab, "tab", {"Tab", "Tab", 9}},
      {PressedKey::ArrowUp, "arrow_up", {"ArrowUp", "ArrowUp", 38}},
      {PressedKey::ArrowDown, "arrow_down", {"ArrowDown", "ArrowDown", 40}},
      {PressedKey::ArrowLeft, "arrow_left", {"ArrowLeft", "ArrowLeft", 37}},
      {PressedKey::ArrowRight, "arrow_right", {"ArrowRight", "ArrowRight", 39}},
      {PressedKey::Home, "home", {"Home", "Home", 36}},
      {PressedKey::End, "end", {"End", "End", 35}},
      {PressedKey::PageUp, "page_up", {"PageUp", "PageUp", 33}},
      {PressedKey::PageDown, "page_down", {"PageDown", "PageDown", 34}},
      {PressedKey::Backspace, "backspace", {"Backspace", "Backspace", 8}},
      {PressedKey::Delete, "delete", {"Delete", "Delete", 46}},
  };
  for (const auto& row : keys) {
    EXPECT_EQ(json::read<PressedKey>("\"" + std::string(row.name) + "\"", json::work_conventions), row.key) << row.name;
    EXPECT_EQ(wires::press_key_event(row.key), row.event) << row.name;
  }

  using wires::TargetState;
  const struct {
    TargetState state;
    const char* name;
    std::uint8_t bit;
  } states[] = {
      {TargetState::Checked, "checked", observation::kStateChecked},
      {TargetState::Selected, "selected", observation::kStateSelected},
      {TargetState::Expanded, "expanded", observation::kStateExpanded},
      {TargetState::Disabled, "disabled", observation::kStateDisabled},
      {TargetState::Required, "required", observation::kStateRequired},
      {TargetState::Invalid, "invalid", observation::kStateInvalid},
      {TargetState::Focused, "focused", observation::kStateFocused},
  };
  std::uint8_t expected = 1;
  for (const auto& row : states) {
    EXPECT_EQ(json::read<TargetState>("\"" + std::string(row.name) + "\"", json::work_conventions), row.state)
        << row.name;
    EXPECT_EQ(wires::target_state_bit(row.state), row.bit) << row.name;
    EXPECT_EQ(row.bit, expected) << row.name;
    expected = static_cast<std::uint8_t>(expected << 1);
  }
}

}  // namespace argument_path_test
}  // namespace nomvel::agentic::agent_protocol
