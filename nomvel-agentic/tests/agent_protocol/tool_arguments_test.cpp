#include "nomvel/agentic/agent_protocol/tool_arguments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::agentic::agent_protocol {
namespace {

// The reader's whole failure text ("… at line L column C"), or an empty text when the form read.
template <class Form>
std::string argument_failure(std::string_view text) {
  auto read = json::read<Form>(text, json::work_conventions);
  return read ? std::string() : read.error().to_string();
}

constexpr std::string_view kClick =
    R"({"kind":"click","target":"@a12","effect":"read","wait":{"kind":"immediate"},)"
    R"("verification":{"kind":"page_changed"},"settle_millis":500})";

TEST(ToolArgumentForms, EachFormReadsOrNamesItsFault) {
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string failure;  // the message before " at line "; empty: reads
  };
  const std::string click(kClick);
  const std::string click_unsettled = click.substr(0, click.find(R"(,"settle_millis")")) + "}";
  const std::vector<Case> cases = {
      {argument_failure<ScopeArgumentsWire>, R"({"scope":{"kind":"initial"}})", ""},
      {argument_failure<ScopeArgumentsWire>, R"({})", ""},
      {argument_failure<ScopeArgumentsWire>, R"({"scope":null})", ""},
      {argument_failure<ScopeArgumentsWire>, R"({"scope":{"kind":"initial","target":"@a12"}})",
       "unknown field `target`, there are no fields"},
      {argument_failure<ActWire>, R"({"actions":[)" + click + "]}", ""},
      {argument_failure<ActWire>, R"({"actions":[)" + click + "," + click_unsettled + "]}",
       "missing field `settle_millis`"},
      {argument_failure<ActWire>,
       R"({"actions":[{"kind":"scroll","target":"@a3","direction":"down","amount":"page","effect":"read",)"
       R"("wait":{"kind":"scroll_position_changed"},"verification":{"kind":"scroll_position_changed"},)"
       R"("settle_millis":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {argument_failure<WaitArgumentsWire>, R"({"condition":{"kind":"scroll_position_changed"},"timeout_millis":900})",
       "missing field `target`"},
      {argument_failure<WaitArgumentsWire>,
       R"({"condition":{"kind":"scroll_position_changed","target":"@a4"},"timeout_millis":900})", ""},
      // The wait after one action names no target: its own action's.
      {argument_failure<ActWire>,
       R"({"actions":[{"kind":"scroll","target":"@a3","direction":"down","amount":"page","effect":"read",)"
       R"("wait":{"kind":"scroll_position_changed"},"verification":{"kind":"scroll_position_changed"},)"
       R"("settle_millis":400}]})",
       ""},
      {argument_failure<ActWire>,
       R"({"actions":[{"kind":"scroll","target":"@a3","direction":"down","amount":"page","effect":"read",)"
       R"("wait":{"kind":"scroll_position_changed","target":"@a3"},"verification":{"kind":"page_changed"},)"
       R"("settle_millis":400}]})",
       "unknown field `target`, there are no fields"},
      {argument_failure<WaitArgumentsWire>, R"({"condition":{"kind":"Immediate"},"timeout_millis":900})",
       "unknown variant `Immediate`, expected one of `immediate`, `navigation_committed`, `document_ready`, "
       "`target_state`, `url_changed`, `title_changed`, `dialog`, `semantic_change`, `mutation_quiet`, "
       "`scroll_position_changed`"},
      {argument_failure<WaitArgumentsWire>, R"({"condition":{"kind":"immediate"}})", "missing field `timeout_millis`"},
      {argument_failure<LocateWire>,
       R"({"semantic_query":"price","scope":{"kind":"surrounding_text","target":"@a1","before_bytes":65536,)"
       R"("after_bytes":0}})",
       "invalid value: integer `65536`, expected u16"},
      {argument_failure<LocateWire>, R"({"scope":{"kind":"initial"}})", "missing field `semantic_query`"},
      {argument_failure<NavigateWire>, R"({"url":"https://a.example/","note":1})",
       "unknown field `note`, expected `url`"},
      {argument_failure<NavigateWire>, R"(["https://a.example/"])",
       "invalid type: sequence, expected struct NavigateWire"},
      {argument_failure<ExtractWire>, R"({"schema_id":3,"scope":{"kind":"table","target":"@a9"}})", ""},
      {argument_failure<ExtractWire>, R"({"schema_id":-3})", "invalid value: integer `-3`, expected u64"},
      {argument_failure<HumanWire>, R"({"reason":"captcha"})",
       "unknown variant `captcha`, expected one of `sign_in`, `permission`, `unsupported_interaction`, "
       "`verification`, `user_decision`, `sensitive_effect`, `human_challenge`"},
      {argument_failure<EmptyArgumentsWire>, R"({})", ""},
      {argument_failure<EmptyArgumentsWire>, R"({"url":"x"})", "unknown field `url`, there are no fields"},
      {argument_failure<FillFormWire>, R"({"fields":[{"target":"@a1","value":"x"}],"submit":null})", ""},
      {argument_failure<FillFormWire>, R"({"fields":{"target":"@a1"}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    const std::string failure = c.read(c.text);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "") << c.text;
    } else {
      EXPECT_TRUE(failure.starts_with(c.failure + " at line ")) << c.text << ": " << failure;
    }
  }
}

TEST(ToolArgumentForms, ValuesAsRead) {
  auto act = json::read<ActWire>(R"({"actions":[)" + std::string(kClick) + "]}", json::work_conventions);
  ASSERT_TRUE(act);
  ASSERT_EQ(act->actions.size(), 1u);
  const auto& click = std::get<wires::ClickWire>(act->actions[0]);
  EXPECT_EQ(click.target, "@a12");
  EXPECT_EQ(click.common.settle_millis, 500u);
  // The form's fields are kept as they stood, for the plan to read one by one.
  auto form = json::read<FillFormWire>(R"({"submit":"@a9","fields":[{"target":"@a1","value":"x"}, 7 ,[{}]]})",
                                       json::work_conventions);
  ASSERT_TRUE(form) << form.error().to_string();
  EXPECT_EQ(form->fields, (std::vector<std::string>{R"({"target":"@a1","value":"x"})", "7", "[{}]"}));
  EXPECT_EQ(form->submit, "@a9");
  auto extract = json::read<ExtractWire>(R"({"schema_id":18446744073709551615})", json::work_conventions);
  ASSERT_TRUE(extract);
  EXPECT_EQ(extract->schema_id, 18446744073709551615u);
  EXPECT_EQ(extract->scope, std::nullopt);
}

}  // namespace
}  // namespace nomvel::agentic::agent_protocol
