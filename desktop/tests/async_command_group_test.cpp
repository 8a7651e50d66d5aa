// The asynchronous command group as the pages call it: its 58 commands with their arguments in reading order, who
// may call each, the name a refusal goes under; a secret argument's rejection.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/desktop/async_command_group.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace async_command_group_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::json_body;

constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kWork = "01HZX3K5Q8M4N7P2R9S6T1V0W1";

// The pages' list: each command with the arguments it reads from the payload, in order (the host supplies the
// calling web view, the application, the shell and the extension manager before them).
struct ListedCommand {
  std::string_view name;
  std::string_view arguments;
};
// clang-format off
const ListedCommand kListed[] = {
    {"media_open", "expectedProfile id"},
    {"media_import", "expectedProfile"},
    {"media_admit_remote", "expectedProfile environment element url"},
    {"link_describe", "expectedProfile environment element"},
    {"passwords_call", "expectedProfile call"},
    {"page_assist_status", "space tab"},
    {"page_assist_ask", "request"},
    {"web_extension_confirm", "id reviewId"},
    {"web_extension_cancel", "reviewId"},
    {"web_extension_set_access", "id mode sites"},
    {"web_extension_answer_access", "request allowed"},
    {"web_extension_prepare_file", "path"},
    {"web_extension_review_update", "id"},
    {"web_extension_uninstall", "id"},
    {"web_extension_prepare", "tabId"},
    {"web_extension_set_pinned", "id pinned"},
    {"web_extension_choose_file", "folder"},
    {"web_extension_set_enabled", "id enabled"},
    {"work_models", "expectedProfile"},
    {"work_choose_model", "expectedProfile role id"},
    {"work_set_model_effort", "expectedProfile effort"},
    {"work_set_model_endpoint", "expectedProfile base"},
    {"work_set_provider_key", "expectedProfile provider key"},
    {"work_clear_provider_key", "expectedProfile provider"},
    {"work_test_provider_key", "expectedProfile provider"},
    {"resource_call", "expectedProfile call"},
    {"note_call", "expectedProfile call"},
    {"work_call", "expectedProfile call"},
    {"work_edit_draft", "expectedProfile work expectedRevision command execution artifact body"},
    {"work_operation", "expectedProfile operation input"},
    {"work_activity", "expectedProfile work"},
    {"work_operation_status", "expectedProfile work operation acknowledge"},
    {"work_context_preview", "expectedProfile purpose selection"},
    {"work_connections", "expectedProfile"},
    {"work_preview_connection", "expectedProfile draft"},
    {"work_check_connection", "expectedProfile id"},
    {"work_remove_connection", "expectedProfile id"},
    {"work_save_connection", "expectedProfile draft"},
    {"work_sign_in_connection", "expectedProfile id"},
    {"work_memories", "expectedProfile query"},
    {"work_change_memory", "expectedProfile query change"},
    {"work_human_pages", "expectedProfile work"},
    {"work_human_check", "expectedProfile work page"},
    {"work_human_present", "expectedProfile work page region"},
    {"work_human_extend", "expectedProfile work page"},
    {"work_human_continue", "expectedProfile work page account"},
    {"work_human_release", "expectedProfile work page"},
    {"work_sites", "expectedProfile"},
    {"work_set_site", "expectedProfile change"},
    {"work_screenshot_sites", "expectedProfile"},
    {"work_set_screenshot_site", "expectedProfile change"},
    {"work_decision_preference", "expectedProfile"},
    {"work_set_decision_preference", "expectedProfile choice"},
    {"work_set_decision_key", "expectedProfile secret"},
    {"work_clear_decision_key", "expectedProfile"},
    {"update_check", "automatic"},
    {"diagnostics_report", ""},
    {"voice_start", ""},
};
// clang-format on

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(AsyncCommandGroup, TheRowsAreTheRegisteredAsynchronousCommandsWithTheirReadingOrder) {
  std::set<std::string_view> listed;
  for (const auto& command : kListed) listed.insert(command.name);
  std::set<std::string_view> rows;
  for (const auto& row : async_command_rows()) rows.insert(row.name);
  EXPECT_EQ(async_command_rows().size(), 58u);
  EXPECT_EQ(rows, listed);

  const std::map<std::string_view, std::string_view> shared = {
      {"work_human_pages", "work_human"},    {"work_human_check", "work_human"},
      {"work_human_present", "work_human"},  {"work_human_extend", "work_human"},
      {"work_human_continue", "work_human"}, {"work_human_release", "work_human"},
      {"work_sites", "work_sites"},          {"work_set_site", "work_sites"},
      {"work_screenshot_sites", "work_screenshot_sites"},
      {"work_set_screenshot_site", "work_screenshot_sites"},
      {"work_memories", "work_memories"},    {"work_change_memory", "work_memories"},
      {"work_call", "work_call"},
  };
  for (const auto& command : kListed) {
    SCOPED_TRACE(command.name);
    const CommandEntry* entry = process_command_table().find(command.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->asynchronous);
    std::vector<std::string> keys;
    for (const auto& argument : entry->arguments) keys.push_back(argument.key);
    EXPECT_EQ(keys, words(command.arguments));

    const AsyncCommandRow* row = async_command_row(command.name);
    ASSERT_NE(row, nullptr);
    const auto group = shared.find(command.name);
    EXPECT_EQ(row->admission, group == shared.end() ? command.name : group->second);
    EXPECT_EQ(command_admission_name(command.name), row->admission);
    const bool any = command.name == "resource_call" || command.name == "note_call";
    EXPECT_EQ(row->callers, any ? InvokeCallerSet::PanelOrBrowserWindows : InvokeCallerSet::BrowserWindows);
  }
  EXPECT_EQ(async_command_row("tabs_close"), nullptr);
  EXPECT_EQ(command_admission_name("tabs_close"), "tabs_close");
}

// The program's own bodies on an io_context the test polls, admission over its own budget.
class AsyncGroupBodies : public ::testing::Test {
 protected:
  AsyncGroupBodies() { host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy)); }

  // The answer and what was written to the log.
  std::pair<platform::host::InvokeAnswer, std::string> invoke(std::string_view label, std::string_view command,
                                                              const std::string& body) {
    return invoke_with(label, command, json_body(body));
  }
  std::pair<platform::host::InvokeAnswer, std::string> invoke_with(std::string_view label, std::string_view command,
                                                                   platform::host::InvokeBody body) {
    host.clear();
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, std::move(body));
    future_invokes::run_ready(io);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(host.answers().size(), 1u) << command;
    return {host.last().value_or(platform::host::InvokeAnswer{false, "<none>"}), std::move(log)};
  }

  asio::io_context io;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, command_future_body(invoke.command));
  }};
};

TEST_F(AsyncGroupBodies, TheFirstFailingArgumentRejectsBeforeTheBodyAdmitsAnyone) {
  const std::string profile = R"({"expectedProfile":")" + std::string(kProfile) + "\"";
  const auto rejected = [](std::string_view text) {
    return platform::host::InvokeAnswer{false, platform::host::json_string_literal(text)};
  };
  struct Case {
    std::string_view label;
    std::string_view command;
    platform::host::InvokeBody body;
    platform::host::InvokeAnswer answer;
  };
  const Case cases[] = {
      {"main", "media_open", json_body(profile + "}"),
       rejected("invalid args `id` for command `media_open`: command media_open missing required key id")},
      {"panel", "media_open", json_body("{}"),
       rejected("invalid args `expectedProfile` for command `media_open`: command media_open missing required key "
                "expectedProfile")},
      {"panel", "work_models", platform::host::InvokeBody{std::vector<std::byte>{std::byte{1}}},
       rejected("invalid args `expectedProfile` for command `work_models`: command work_models expected a value for "
                "key expectedProfile but the IPC call used a bytes payload")},
      {"panel", "work_models", json_body(R"({"expectedProfile":5})"),
       rejected("invalid args `expectedProfile` for command `work_models`: invalid type: integer `5`, expected a "
                "string")},
      {"panel", "work_choose_model", json_body(profile + R"(,"role":"lead","id":7})"),
       rejected("invalid args `id` for command `work_choose_model`: invalid type: integer `7`, expected a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.command));
    const auto [answer, log] = invoke_with(c.label, c.command, c.body);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(admission_stand_ins::count_lines_starting(log, "security: "), 0u) << log;
  }
}

TEST_F(AsyncGroupBodies, ARefusedCallerIsLoggedUnderItsGroupsNameAndAnsweredItsRefusal) {
  const std::string profile = R"({"expectedProfile":")" + std::string(kProfile) + "\"";
  const std::string work = profile + R"(,"work":")" + std::string(kWork) + "\"";
  struct Case {
    std::string_view command;
    std::string body;
    std::string_view admission;
  };
  const Case cases[] = {
      {"work_models", profile + "}", "work_models"},
      {"work_set_provider_key", profile + R"(,"provider":"anthropic","key":"sk-ant-never-logged"})",
       "work_set_provider_key"},
      {"work_change_memory", profile + R"(,"query":{"query":null,"work":null},"change":{"kind":"forget_all"}})",
       "work_memories"},
      {"work_set_site", profile + R"(,"change":{"site":"example.com","access":null}})", "work_sites"},
      {"work_set_screenshot_site", profile + R"(,"change":{"origin":"https://example.com","allow":true}})",
       "work_screenshot_sites"},
      {"work_human_pages", work + "}", "work_human"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto [answer, log] = invoke("panel", c.command, c.body);
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(admission_stand_ins::count_lines_starting(log, "security: blocked "), 1u) << log;
    EXPECT_EQ(admission_stand_ins::count_lines_starting(
                  log, "security: blocked " + std::string(c.admission) + " from privileged webview panel"),
              1u)
        << log;
    EXPECT_EQ(log.find("sk-ant-never-logged"), std::string::npos) << log;
  }
  // The models commands answer the empty view with the refusal's fault.
  const auto [view, log] = invoke("panel", "work_models", profile + "}");
  EXPECT_NE(view.json.find(R"("fault":"unavailable")"), std::string::npos) << view.json;
}

TEST_F(AsyncGroupBodies, ARejectionOfASecretArgumentNamesItsLengthNeverItsValue) {
  const std::string profile = R"({"expectedProfile":")" + std::string(kProfile) + "\"";
  const auto [secret, secret_log] =
      invoke("main", "passwords_call", profile + R"(,"call":{"kind":"offer","item_id":"x","offer":"hunter2"}})");
  EXPECT_FALSE(secret.ok);
  EXPECT_EQ(secret.json.find("hunter2"), std::string::npos) << secret.json;
  EXPECT_TRUE(secret.json.starts_with("\"invalid args `call` for command `passwords_call`: ")) << secret.json;
  EXPECT_NE(secret.json.find("(7 bytes)"), std::string::npos) << secret.json;
  EXPECT_EQ(secret_log.find("hunter2"), std::string::npos) << secret_log;

  // A plain argument's rejection still shows what was sent.
  const auto [plain, plain_log] =
      invoke("main", "work_set_provider_key", profile + R"(,"provider":"openai","key":"sk-ant-x"})");
  EXPECT_FALSE(plain.ok);
  EXPECT_TRUE(plain.json.starts_with("\"invalid args `provider` for command `work_set_provider_key`: ")) << plain.json;
  EXPECT_NE(plain.json.find("openai"), std::string::npos) << plain.json;
}

// A provider's key is decoded straight into its secret, escapes resolved in wiping memory.
TEST(SecretTextArgument, DecodesTheKeyWithItsEscapesAndRefusesWhatIsNoText) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {R"("sk-ant-plain")", "sk-ant-plain"},
      {R"("sk-\u0041\"q\n")", "sk-A\"q\n"},
      {R"("")", ""},
      {"42", std::nullopt},
      {R"("sk" "x")", std::nullopt},
      {R"("sk-unended)", std::nullopt},
  };
  for (const auto& [text, wanted] : cases) {
    SCOPED_TRACE(text);
    const auto read = SecretTextArgument::read_argument(text);
    ASSERT_EQ(read.has_value(), wanted.has_value());
    if (wanted) EXPECT_EQ(read->text.view(), *wanted);
  }
}

}  // namespace async_command_group_test
