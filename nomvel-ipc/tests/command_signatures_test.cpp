// The signatures of the contract's typed commands and the collector's joined list: arguments, answers, shared
// description operations, registration, documentation and the whole list against its golden file.

#include "nomvel/core/work/command_signatures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "golden_file.hpp"
#include "nomvel/ipc/command_signatures.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/typed_events.hpp"
#include "nomvel/json/registry.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::ipc::command_signatures_test {

using namespace signatures;
namespace commands = core::work::commands;

// Returns a reference, so a missing name still needs some row to return: it records a failure and
// falls back to the first one. ASSERT_* cannot be used here, because it returns from the function
// without a value. The checks after a miss therefore run against the wrong row, and the "no row"
// message is the one to read first.
const CommandRow& row_named(std::string_view name) {
  for (const CommandRow& row : contract_command_rows()) {
    if (row.name == name) return row;
  }
  ADD_FAILURE() << "no row " << name;
  return contract_command_rows().front();
}

// The registry is gone when this returns, so the signature may only be used for what it holds
// itself. Types appear in it by name; tests that look up the entries behind those names keep a
// registry of their own.
CommandSignature described(std::string_view name) {
  json::Registry registry;
  return describe_row(row_named(name), registry);
}

// A span has no operator== or ordering, while a vector can be compared with an expected list and
// used as a map key. Only the views are copied; the characters stay where they were.
std::vector<std::string_view> names_of(std::span<const std::string_view> names) { return {names.begin(), names.end()}; }

// Takes a plain function pointer, so the lambdas passed in cannot capture. The result is a set:
// the order of the table does not matter to the comparisons made with it.
std::set<std::string_view> names_where(bool (*keep)(const CommandSignature&)) {
  json::Registry registry;
  std::set<std::string_view> out;
  for (const CommandRow& row : contract_command_rows()) {
    if (keep(describe_row(row, registry))) out.insert(row.name);
  }
  return out;
}

// Follows one command through all its steps. Of its four parameters the first two are host values,
// so the signature keeps expected_profile and call, and the keys the front-end uses are then made
// from those names.
TEST(CommandSignatures, OneCommandFromItsParameterNames) {
  const CommandRow& row = row_named("work_call");
  EXPECT_EQ(parameter_names(row), (std::vector<std::string_view>{"caller", "app", "expected_profile", "call"}));
  const CommandSignature sig = described("work_call");
  EXPECT_EQ(commands::describe_command_signature(sig),
            "work_call async (expected_profile: string, call: nomvel_ipc::work::WorkCallV1) -> "
            "nomvel_ipc::work::WorkResponseV1");
  ASSERT_EQ(sig.arguments.size(), 2u);
  EXPECT_EQ(commands::command_argument_key(sig.arguments[0].name), "expectedProfile");
  EXPECT_EQ(commands::command_argument_key(sig.arguments[1].name), "call");
  EXPECT_FALSE(sig.deprecation);
  EXPECT_EQ(sig.doc, "");

  // The names come from the collector: one short drops the last argument, extra ones are ignored.
  const std::vector<std::string_view> short_names{"caller", "app", "expected_profile"};
  // The shape skips as many names as it has hosts, here 2, and pairs the rest with its argument
  // types in order. Three names leave one argument, six leave four for only two types, and the
  // surplus is dropped.
  const std::vector<std::string_view> long_names{"caller", "app", "expected_profile", "call", "spare", "more"};
  // Fewer names than hosts: skipping 2 out of 1 must leave an empty list, not run past the end.
  // The answer does not depend on the names and is still described.
  const std::vector<std::string_view> hosts_only{"caller"};
  json::Registry registry;
  const auto shortened = row.shape.describe(true, "work_call", registry, short_names, {}, std::nullopt, false);
  EXPECT_EQ(commands::describe_command_signature(shortened),
            "work_call async (expected_profile: string) -> nomvel_ipc::work::WorkResponseV1");
  const auto longer = row.shape.describe(true, "work_call", registry, long_names, {}, std::nullopt, false);
  EXPECT_EQ(longer.arguments, sig.arguments);
  const auto bare = row.shape.describe(true, "work_call", registry, hosts_only, {}, std::nullopt, false);
  EXPECT_TRUE(bare.arguments.empty());
  ASSERT_TRUE(bare.result);
  // The deprecation is the collector's to give, and is carried unchanged.
  EXPECT_EQ(row.shape.describe(true, "work_call", registry, long_names, {}, "old", false).deprecation, "old");
}

// The expected line is the full rendering of the signature, so a change in a name, a type, the
// order of arguments or the sync word shows up as a difference in text.
struct ResultCase {
  std::string_view name;
  std::string_view line;  // describe_command_signature
};

// One command for each way an answer or argument is built up. A missing arrow means that the
// command declares no result, whereas result<unit, string> is an answer that carries nothing on
// success but a text on failure. Wrappers nest: work_pick_folder answers an optional record inside
// a result whose failure is unit.
constexpr ResultCase kResultForms[] = {
    {"work_pane_set_rect", "work_pane_set_rect sync (rect: nomvel_ipc::WorkPaneRect, generation: u32)"},
    {"web_extension_confirm", "web_extension_confirm async (id: string, review_id: string) -> result<unit, string>"},
    {"work_pick_folder",
     "work_pick_folder async (expected_profile: string) -> result<optional<nomvel_ipc::WorkFolderAdmitV1>, unit>"},
    {"work_choose_folder",
     "work_choose_folder async (expected_profile: string, start: optional<string>) -> "
     "result<optional<nomvel_ipc::WorkFolderAdmitV1>, unit>"},
    {"work_admit_folder",
     "work_admit_folder async (expected_profile: string, path: string) -> result<nomvel_ipc::WorkFolderAdmitV1, unit>"},
    {"web_extension_choose_file",
     "web_extension_choose_file async (folder: bool) -> "
     "result<optional<nomvel_desktop_lib::webext::WebExtensionReview>, string>"},
    {"setting_get", "setting_get async (key: string) -> optional<string>"},
    {"update_check", "update_check async (automatic: bool) -> optional<nomvel_desktop_lib::updates::UpdateStatus>"},
    {"spaces_step", "spaces_step sync (step: i8) -> nomvel_ipc::OperationAdmission"},
    {"tab_drag_over", "tab_drag_over sync (x: optional<f64>, y: optional<f64>)"},
    {"divider_release", "divider_release sync (x: optional<f64>, y: optional<f64>) -> nomvel_ipc::OperationAdmission"},
    {"page_assist_decide",
     "page_assist_decide async (conversation: string, reply: u32, block: u16, decision: "
     "nomvel_ipc::page_assist::PageAssistDecisionV1) -> bool"},
    {"web_extension_set_access",
     "web_extension_set_access async (id: string, mode: string, sites: list<string>) -> result<unit, string>"},
    {"import_start",
     "import_start async (source: string, profile: string, kinds: "
     "list<nomvel_desktop_lib::browser_import::ImportKindView>) -> bool"},
    {"tabs_answer_sign_in",
     "tabs_answer_sign_in sync (id: string, request: u32, credentials: optional<nomvel_ipc::SignInCredentials>) -> "
     "nomvel_ipc::OperationAdmission"},
    {"work_set_model_effort",
     "work_set_model_effort async (expected_profile: string, effort: optional<nomvel_core::work::model::"
     "WorkModelReasoning>) -> nomvel_desktop_lib::work_models::WorkModelsV1"},
    {"sidebar_set_width", "sidebar_set_width sync (width: f64, animate: bool, revision: f64)"},
    {"sidebar_resize", "sidebar_resize async (width: f64, enabled: bool, revision: f64) -> bool"},
};

TEST(CommandSignatures, ResultForms) {
  for (const ResultCase& c : kResultForms) {
    EXPECT_EQ(commands::describe_command_signature(described(c.name)), c.line);
  }
  // No result at all, unlike a result of nothing.
  EXPECT_FALSE(described("work_pane_set_rect").result);
  // Stops the test before the next line would dereference an empty optional.
  ASSERT_TRUE(described("web_extension_confirm").result);
  EXPECT_EQ(described("web_extension_confirm").result->success, commands::unit_type());
  // A nullable record is boxed; a nullable text is not.
  json::Registry registry;
  // The order matters, since both commands fill the same registry. setting_get answers
  // optional<string> and must leave no Box behind; once work_pick_folder has been described, the
  // entry is there and the absence could no longer be shown.
  describe_row(row_named("setting_get"), registry);
  EXPECT_EQ(registry.find("generic::Box"), nullptr);
  describe_row(row_named("work_pick_folder"), registry);
  EXPECT_NE(registry.find("generic::Box"), nullptr);
  EXPECT_NE(registry.find("generic::Result"), nullptr);
}

// Must match exactly the rows whose success type is OperationAdmission. A new command with that
// answer belongs here, and it must be synchronous, have no failure type and also appear in
// kOperationAdmissionCommands.
constexpr std::string_view kAdmissionCommands[] = {
    "tabs_open",
    "tabs_activate",
    "tabs_close",
    "tabs_set_essential",
    "essentials_keep",
    "essentials_release",
    "profile_rename",
    "onboarding_network_consent",
    "tabs_navigate",
    "tabs_reload",
    "tabs_answer_page_request",
    "tabs_answer_sign_in",
    "tabs_continue_past_certificate",
    "tabs_continue_past_block",
    "tabs_leave_blocked_page",
    "tabs_back",
    "tabs_forward",
    "work_pane_show",
    "work_pane_hide",
    "tabs_split",
    "tabs_unsplit",
    "tabs_leave_split",
    "extension_action_invoke",
    "extension_action_menu",
    "page_permission_respond",
    "media_player",
    "video_window",
    "site_permission_set",
    "blocker_set_enabled",
    "blocker_site_change",
    "blocker_retry",
    "blocker_refresh_sources",
    "profiles_delete",
    "profiles_create",
    "profiles_switch",
    "profiles_rename",
    "profiles_set_avatar",
    "spaces_create",
    "spaces_update",
    "spaces_delete",
    "spaces_switch",
    "spaces_step",
    "spaces_move_tab",
    "run_command",
    "setting_set",
    "newtab_run",
    "launcher_run",
    "focus_control",
    "tab_drop",
    "divider_release",
};
// Their failure type is unit, which is not the same as having no failure type: the caller learns
// that the command failed, but not why.
constexpr std::string_view kFailingWithNothing[] = {
    "media_import",       "link_describe",    "work_admit_folder", "work_pick_folder",
    "work_choose_folder", "site_permissions", "blocker_stats",     "blocker_picker",
    "media_admit_remote", "blocker_status",   "profiles_get",
};
// Extension commands whose failure is a text. web_extension_cancel is missing because it declares
// no result and so has nowhere to put a failure.
constexpr std::string_view kFailingWithText[] = {
    "web_extension_prepare",      "web_extension_confirm",       "web_extension_set_enabled",
    "web_extension_set_pinned",   "web_extension_retry",         "web_extension_answer_access",
    "web_extension_set_access",   "web_extension_open_options",  "web_extension_choose_file",
    "web_extension_prepare_file", "web_extension_review_update", "web_extension_list",
};
// Seventeen names, the same as the count of commands without a result in the joined list of 249,
// so the core's own commands all declare one.
constexpr std::string_view kNoResult[] = {
    "work_pane_set_rect",
    "web_extension_cancel",
    "page_permission_card_host",
    "chrome_modal",
    "panel_layout",
    "launcher_record_shortcut",
    "sidebar_set_width",
    "sidebar_set_hidden",
    "sidebar_peek",
    "tab_drag_over",
    "haptic",
    "divider_grab",
    "divider_drag",
    "tabs_bootstrap",
    "panel_hide",
    "launcher_open_accessibility",
    "caption_replay",
};
// These take the same two host values and the same two argument names, so the check below can
// state their form once for all of them.
constexpr std::string_view kDataCalls[] = {"history_call", "bookmark_call", "download_call", "browsing_data_call",
                                           "note_call",    "time_call",     "zoom_call",     "passwords_call"};

// Taking the array by reference keeps its length in the type, so the lists above can grow without
// a separate count.
template <std::size_t N>
std::set<std::string_view> set_of(const std::string_view (&names)[N]) {
  return {std::begin(names), std::end(names)};
}

TEST(CommandSignatures, TableInvariants) {
  const auto rows = contract_command_rows();
  // The fixed indexes below would read past the end of a shorter table, so a wrong size ends the
  // test here.
  ASSERT_EQ(rows.size(), 231u);
  // Grouped as the table gives them: Work and the page assistant, the browser side, then the rest.
  std::vector<std::string_view> names;
  for (const CommandRow& row : rows) names.push_back(row.name);
  // Marks the last row of the first group, which spans indexes 0 to 55. The second ends at 121,
  // giving 66 rows, and the loop below from 56 to 121 relies on these same borders; inserting a
  // row in either group means moving both.
  EXPECT_EQ(names[55], "page_style_remove_for");
  EXPECT_EQ(names[121], "onboarding_network_consent");
  EXPECT_EQ(names[163], "voice_stop");
  std::set<std::string_view> browser_async;
  for (std::size_t i = 56; i < 122; ++i) {
    if (rows[i].asynchronous) browser_async.insert(rows[i].name);
  }
  // On the browser side only these two are asynchronous. Any other row there that changes its flag
  // makes the set differ, and the message names it.
  EXPECT_EQ(browser_async, (std::set<std::string_view>{"sidebar_resize", "swipe_region"}));

  // The optional is tested before it is read, because commands without a result pass through the
  // same filter.
  EXPECT_EQ(names_where([](const CommandSignature& s) {
              return s.result && s.result->success == json::TypeRef::named("nomvel_ipc::OperationAdmission");
            }),
            set_of(kAdmissionCommands));
  // The comparison above works on sets and would hide a name listed twice; the length of the array
  // reveals it.
  EXPECT_EQ(std::size(kAdmissionCommands), 50u);
  // Checked in one direction only: the names above must be known there, while that list may hold
  // others.
  const std::set<std::string_view> known(kOperationAdmissionCommands.begin(), kOperationAdmissionCommands.end());
  for (std::string_view name : kAdmissionCommands) {
    EXPECT_FALSE(row_named(name).asynchronous) << name;
    EXPECT_TRUE(row_named(name).shape.result().failure.none()) << name;
    EXPECT_TRUE(known.contains(name)) << name;
  }
  EXPECT_EQ(
      names_where([](const CommandSignature& s) { return s.result && s.result->failure == commands::unit_type(); }),
      set_of(kFailingWithNothing));
  EXPECT_EQ(
      names_where([](const CommandSignature& s) { return s.result && s.result->failure == json::TypeRef::string(); }),
      set_of(kFailingWithText));
  EXPECT_EQ(names_where([](const CommandSignature& s) { return !s.result; }), set_of(kNoResult));
  for (const CommandRow& row : rows) {
    // Only a command that declares no result has a plain answer of nothing in its shape.
    json::Registry registry;
    // Both halves are needed. web_extension_confirm also succeeds with unit, but it can fail with
    // a text, so it does declare a result and its flag must be false.
    const bool answers_nothing =
        row.shape.result().failure.none() && row.shape.result().success.describe_in(registry) == commands::unit_type();
    EXPECT_EQ(row.declares_no_result, answers_nothing) << row.name;
  }

  // The eight data calls: one form, each with its own call and reply records.
  for (std::string_view name : kDataCalls) {
    const CommandRow& row = row_named(name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(row.asynchronous);
    EXPECT_EQ(parameter_names(row), (std::vector<std::string_view>{"caller", "app", "expected_profile", "call"}));
    EXPECT_EQ(row.shape.arguments().size(), 2u);
    EXPECT_TRUE(row.shape.result().failure.none());
  }
  EXPECT_FALSE(row_named("focus_control").asynchronous);
  EXPECT_FALSE(row_named("favicon_probe").asynchronous);
}

// Shows that the contract's rows and the core's commands together fill the positions 1 to 249
// without a gap, and that the collector returns them in that order.
TEST(CommandSignatures, PositionsAcrossTheWholeList) {
  std::map<unsigned, std::string_view> by_position;
  for (const CommandRow& row : contract_command_rows()) {
    // emplace refuses a position already taken, so a clash is reported together with the second
    // command that claims it. Widening to unsigned prints the position as a number even if its own
    // type is as small as a character.
    EXPECT_TRUE(by_position.emplace(row.position, row.name).second) << row.name << " at " << unsigned{row.position};
  }
  json::Registry registry;
  const auto core = commands::command_signatures(registry);
  const auto core_positions = core_command_positions();
  // The two lists are read side by side by index, so they need equal lengths before the loop
  // starts.
  ASSERT_EQ(core.size(), core_positions.size());
  for (std::size_t i = 0; i < core.size(); ++i) {
    EXPECT_EQ(core[i].name, core_positions[i].name);
    EXPECT_TRUE(by_position.emplace(core_positions[i].position, core_positions[i].name).second)
        << core_positions[i].name;
  }
  // 231 rows and 18 core commands make 249 different positions. Since the lowest is at least 1 and
  // the highest at most 249, each number in between is used exactly once. A new command therefore
  // needs the next free number and raises these totals.
  ASSERT_EQ(by_position.size(), 249u);
  EXPECT_GE(by_position.begin()->first, 1u);
  EXPECT_LE(by_position.rbegin()->first, 249u);

  // Collects into the registry that already holds the core's types from above.
  const auto all = collect_command_signatures(registry);
  ASSERT_EQ(all.size(), 249u);
  auto expected = by_position.begin();
  // The map iterates by rising position, which makes it the expected order. The iterator cannot
  // run past the end, because both sides were just asserted to have 249 entries.
  for (const CommandSignature& sig : all) EXPECT_EQ(sig.name, (expected++)->second);
  EXPECT_EQ(all.front().name, "work_call");
  EXPECT_EQ(all[1].name, "work_save_calendar");
  EXPECT_EQ(all[2].name, "work_edit_draft");
  EXPECT_EQ(all.back().name, "swipe_region");
  // The whole list: host values never listed (a front-end argument may still share a host value's name), flags,
  // bare commands, commands without a result, and no deprecation.
  std::size_t asynchronous = 0;
  std::size_t bare = 0;
  std::size_t without_result = 0;
  std::size_t documented = 0;
  const std::set<std::string_view> identifier_names{"id", "space", "tab", "profile", "tab_id", "profile_id"};
  const std::set<std::string_view> work_identifiers{
      "nomvel_core::work::ids::WorkId", "nomvel_core::work::ids::WorkCommandId",
      "nomvel_core::work::ids::WorkExecutionId", "nomvel_core::work::ids::WorkArtifactId"};
  for (const CommandSignature& sig : all) {
    SCOPED_TRACE(sig.name);
    // A bool adds 0 or 1, so these sums count the commands that meet each condition.
    asynchronous += sig.asynchronous;
    bare += sig.arguments.empty();
    without_result += !sig.result;
    documented += !sig.doc.empty();
    EXPECT_FALSE(sig.deprecation);
    for (const auto& a : sig.arguments) {
      for (std::string_view host : {"caller", "app", "shell", "overlay", "gate", "updates"}) EXPECT_NE(a.name, host);
      // The host value extensions is left out of the loop above because one front-end argument has
      // the same name. Only sidebar_menu_popup may use it that way.
      if (a.name == "extensions") EXPECT_EQ(sig.name, "sidebar_menu_popup");
      // Identifiers cross as text, which the wrappers parse; only the Work identifiers are named types.
      if (identifier_names.contains(a.name)) {
        // Compares the whole type, so a list of strings or a named record under one of these names
        // would fail, while a nullable text is accepted.
        EXPECT_TRUE(a.type == json::TypeRef::string() || a.type == json::TypeRef::optional(json::TypeRef::string()))
            << a.name;
      }
      if (a.type.kind == json::TypeRef::Kind::Named && a.type.name.starts_with("nomvel_core::work::ids::")) {
        EXPECT_TRUE(work_identifiers.contains(a.type.name)) << a.type.name;
      }
    }
  }
  // Totals over all 249 commands, so 128 are synchronous. Adding a command or changing its form
  // moves one or more of them, and they have to be updated together with the table.
  EXPECT_EQ(asynchronous, 121u);
  EXPECT_EQ(bare, 47u);
  EXPECT_EQ(without_result, 17u);
  // Every documentation text the commands' descriptions give, and no other.
  EXPECT_EQ(documented, 88u);
  // The start-up builder takes the whole list, then the events, into one registry.
  const auto builder = build_typed_commands(nullptr, collect_command_signatures);
  EXPECT_EQ(builder.commands().size(), 249u);
  EXPECT_EQ(builder.events().size(), 34u);
  EXPECT_EQ(builder.registry().conflicts(), std::vector<std::string>{});
}

// The names of the host values and the number of hosts in a shape come from different places. If
// they disagreed, the shape would skip the wrong number of parameters and the arguments would be
// shifted.
TEST(CommandSignatures, HostValuesLineUpWithEveryShape) {
  std::map<std::vector<std::string_view>, std::size_t> combinations;
  std::map<std::string_view, std::size_t> each;
  for (const CommandRow& row : contract_command_rows()) {
    SCOPED_TRACE(row.name);
    const auto host = commands::command_host_arguments(row.name);
    EXPECT_EQ(host.size(), row.shape.hosts());
    // front() on an empty span is undefined, so the check must stop the test.
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(host.front(), "caller");
    ++combinations[names_of(host)];
    for (std::string_view h : host) ++each[h];
    // The front-end never passes what the host supplies.
    const auto sig = described(row.name);
    EXPECT_EQ(sig.arguments.size(), row.shape.arguments().size());
    // Compared with the command's own host values only, which is why sidebar_menu_popup may have
    // an argument called extensions.
    for (const auto& a : sig.arguments) EXPECT_EQ(std::find(host.begin(), host.end(), a.name), host.end()) << a.name;
  }
  EXPECT_EQ(combinations.size(), 8u);
  // caller stands at 231, the size of the table, so it is supplied to each command. The others
  // show how few commands depend on the rarer values, such as updates with a single one.
  EXPECT_EQ(each, (std::map<std::string_view, std::size_t>{{"caller", 231},
                                                           {"app", 88},
                                                           {"shell", 84},
                                                           {"extensions", 10},
                                                           {"overlay", 2},
                                                           {"gate", 2},
                                                           {"updates", 1}}));
  // Two host values in both cases, but of different kinds: the count alone cannot tell which ones
  // a command needs.
  EXPECT_EQ(names_of(commands::command_host_arguments("panel_layout")),
            (std::vector<std::string_view>{"caller", "overlay"}));
  EXPECT_EQ(names_of(commands::command_host_arguments("run_command")),
            (std::vector<std::string_view>{"caller", "app"}));
}

// Gathers the keys of all rows in one set, then looks for a sample with two words, such as
// expected_profile turned into expectedProfile, and for single words that stay as they are. The
// last loop covers the rest: no key may keep an underscore.
TEST(CommandSignatures, ArgumentKeysAreTheContractsCamelCase) {
  std::set<std::string> keys;
  json::Registry registry;
  for (const CommandRow& row : contract_command_rows()) {
    for (const auto& a : describe_row(row, registry).arguments) keys.insert(commands::command_argument_key(a.name));
  }
  for (const char* key : {"expectedProfile", "failedGeneration", "profileId", "installId", "runtimeGeneration",
                          "actionRevision", "anchorX", "anchorHeight", "reviewId", "tabId", "requestId", "itemId",
                          "sessionId", "operationId", "canSplit", "pageOnly", "andSwitch", "call", "x"}) {
    EXPECT_TRUE(keys.contains(key)) << key;
  }
  for (const std::string& key : keys) EXPECT_EQ(key.find('_'), std::string::npos) << key;
}

TEST(CommandSignatures, SharedDescriptionOperations) {
  // 231 rows need only 168 operations, because rows with equal shapes share one. The pairs and
  // groups below show what does and does not count as equal.
  EXPECT_EQ(description_operations().size(), 168u);
  // Host values never reach the description: two hosts of any kind are one shape.
  const SignatureShape& admit_text = row_named("tabs_activate").shape;
  std::size_t sharing = 0;
  // Counts tabs_activate itself as well, so 17 other rows share its shape.
  for (const CommandRow& row : contract_command_rows()) sharing += row.shape == admit_text;
  EXPECT_EQ(sharing, 18u);
  EXPECT_EQ(row_named("run_command").shape, admit_text);
  EXPECT_EQ(row_named("blocker_retry").shape, admit_text);
  // Proves that the equality two lines up is not trivial: the host values do differ by name, and
  // the shape records only how many there are.
  EXPECT_NE(names_of(commands::command_host_arguments("run_command")),
            names_of(commands::command_host_arguments("tabs_activate")));
  // The asynchronous flag is the collector's.
  EXPECT_EQ(row_named("work_clear_website_data").shape, row_named("operation_acknowledge").shape);
  EXPECT_TRUE(described("work_clear_website_data").asynchronous);
  EXPECT_FALSE(described("operation_acknowledge").asynchronous);

  // Names within a group may have different argument names, since a shape holds types and not
  // names. Comparing each member with the first is enough, as equality carries over to the others.
  const std::vector<std::vector<std::string_view>> groups{
      {"page_assist_stop", "page_assist_new", "page_assist_pick_cancel", "page_assist_close", "import_open_permission"},
      {"tabs_navigate", "tabs_continue_past_block", "profiles_rename", "spaces_move_tab"},
      {"spaces_menu_popup", "menu_popup", "profile_menu_popup", "tools_menu_popup"},
      {"web_extension_prepare", "web_extension_prepare_file", "web_extension_review_update"},
      {"web_extension_confirm", "web_extension_retry"},
      {"web_extension_set_enabled", "web_extension_set_pinned"},
      {"extension_action_invoke", "extension_action_menu"},
  };
  for (const auto& group : groups) {
    for (std::string_view name : group) EXPECT_EQ(row_named(name).shape, row_named(group.front()).shape) << name;
  }
  // Same arguments, different hosts or answers: other operations.
  EXPECT_NE(row_named("sidebar_resize").shape, row_named("sidebar_set_width").shape);
  EXPECT_NE(row_named("tab_drag_over").shape, row_named("divider_release").shape);
  EXPECT_NE(row_named("page_assist_stop").shape, row_named("work_clear_website_data").shape);
}

// Describers that log the order in which the operation asks for each type.
std::vector<int>& asked() {
  static std::vector<int> log;
  return log;
}
// Each N gives a function of its own, which lets the log tell the four positions of a shape apart.
// The answer is always string, which needs no entry in the registry.
template <int N>
json::TypeRef logged(json::Registry&) {
  asked().push_back(N);
  return json::TypeRef::string();
}

// Describers are what enter record types in the registry, so the order in which they run is the
// order in which entries can arrive. It is arguments from left to right, then the success type,
// then the failure type.
TEST(CommandSignatures, RegistrationOrderAndOnce) {
  // One host, two arguments, the second wrapped in a list, and a result that can fail. With the
  // names caller, a and b, the host takes caller and leaves a and b for the arguments.
  constexpr SignatureShape shape{
      1,
      {ShapeType{&logged<1>, {}, ShapeType::Wrap::Plain}, ShapeType{&logged<2>, {}, ShapeType::Wrap::List}},
      ShapeResult(ShapeType{&logged<3>, {}, ShapeType::Wrap::Plain},
                  ShapeType{&logged<4>, {}, ShapeType::Wrap::Plain})};
  const std::vector<std::string_view> names{"caller", "a", "b"};
  json::Registry registry;
  asked().clear();
  const auto sig = shape.describe(false, "probe", registry, names, {}, std::nullopt, false);
  EXPECT_EQ(asked(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(commands::describe_command_signature(sig),
            "probe sync (a: string, b: list<string>) -> result<string, string>");
  // Without this the numbers of the first description would still be in the log, and the second
  // would seem to ask for six types.
  asked().clear();
  shape.describe(false, "probe", registry, names, {}, std::nullopt, true);
  EXPECT_EQ(asked(), (std::vector<int>{1, 2}));  // no result declared: the answer's types are never asked for

  // Two commands naming one record register it once.
  json::Registry models;
  describe_row(row_named("work_test_provider_key"), models);
  // Makes sure the first command really entered the record. Otherwise the unchanged size below
  // would prove nothing.
  ASSERT_NE(models.find("nomvel_desktop_lib::work_models::WorkModelsV1"), nullptr);
  const std::size_t size = models.size();
  describe_row(row_named("work_clear_provider_key"), models);
  EXPECT_EQ(models.size(), size);
}

// The texts keep the space that opens each line, and their line breaks, exactly as given. Trimming
// or rewrapping them would change the signature.
TEST(CommandSignatures, DocumentationKeepsItsLines) {
  EXPECT_EQ(described("spaces_step").doc, " The next (1) or previous (-1) space, for a swipe over the tab list.");
  EXPECT_EQ(described("swipe_region").doc,
            " Where the sidebar column stands, or `null` when swipes should not be read.\n"
            " Resolves whether the native stream is live; when it is not, the frame reads\n"
            " the swipe from wheel events as before.");
  EXPECT_EQ(described("keymap_bind").doc,
            " Binds `id` to `accelerator`, or unbinds it when null. A conflict is\n"
            " reported, never resolved silently: the person decides what loses its key,\n"
            " and `replace` takes it from the other command in the same change.");
  EXPECT_EQ(described("run_command").doc, "");
  for (const CommandRow& row : contract_command_rows()) {
    // An empty text means no documentation and would fail the check for a leading space.
    if (row.doc.empty()) continue;
    std::size_t start = 0;
    // Walks the text line by line. For " ab\n cd", 7 characters long, the lines start at 0 and 4;
    // then start becomes 8, past the size, and the loop ends.
    for (std::size_t end = 0; start <= row.doc.size(); start = end + 1) {
      // find gives npos on the last line, and min turns that into the size of the text. Without
      // it, end + 1 would wrap around to 0 and the loop would never finish.
      end = std::min(row.doc.find('\n', start), row.doc.size());
      EXPECT_EQ(row.doc.substr(start, 1), " ") << row.name;
      // Exactly one space opens a line, so indentation carried over by accident is caught.
      EXPECT_NE(row.doc.substr(start + 1, 1), " ") << row.name;
    }
  }
}

TEST(CommandSignatures, FallibleAnswersAreTheGenericInstances) {
  // Every fallible pair this layer declares is what the rows of its commands answer.
  for (const FallibleResult& pair : fallible_results()) {
    json::Registry registry;
    const json::TypeRef type = pair.describe(registry);
    for (const CommandRow& row : contract_command_rows()) {
      // The commands of a pair are held in one text and looked up as a substring. A name contained
      // in a longer listed one matches too, as web_extension_prepare does in
      // web_extension_prepare_file, and must then answer the same type.
      if (pair.commands.find(row.name) == std::string_view::npos) continue;
      const auto sig = describe_row(row, registry);
      ASSERT_TRUE(sig.result) << row.name;
      // type() joins success and failure into a single reference, so one comparison covers both
      // sides of the pair.
      EXPECT_EQ(sig.result->type(), type) << row.name;
    }
  }
}

// Finds the named types that signatures mention but the registry does not hold, whether they are
// arguments or answers. A set is enough, since the same type may be used by many commands.
std::set<std::string> unentered(const std::vector<CommandSignature>& all, const json::Registry& registry) {
  std::set<std::string> out;
  // A lambda cannot name itself, so it receives itself as an argument. The return type has to be
  // written out, because it could not be deduced while the body is already calling itself.
  const auto walk = [&](const json::TypeRef& type, const auto& self) -> void {
    if (type.kind == json::TypeRef::Kind::Named && !registry.find(type.name)) out.insert(type.name);
    // Goes into the type arguments, so a record inside an optional, a list or a result is found as
    // well.
    for (const auto& a : type.args) self(a, self);
  };
  for (const auto& sig : all) {
    for (const auto& a : sig.arguments) walk(a.type, walk);
    if (sig.result) walk(sig.result->type(), walk);
  }
  return out;
}

TEST(CommandSignatures, EveryNamedTypeIsEnteredButTheDesktopsOwn) {
  json::Registry registry;
  const auto all = collect_command_signatures(registry);
  EXPECT_EQ(registry.conflicts(), std::vector<std::string>{});
  // Empty even though the signatures below name types without an entry: those are mentioned by
  // commands, not by the registry's own entries.
  EXPECT_EQ(registry.dangling_references(), std::vector<std::string>{});
  // An exact list in both directions. A new type without an entry fails here, and so does a listed
  // type that gains one, which must then be taken off the list. The prefix alone does not decide
  // it: nomvel_desktop_lib::work_models::WorkModelsV1 has an entry and is not listed.
  EXPECT_EQ(unentered(all, registry), (std::set<std::string>{
                                          "nomvel_desktop_lib::PagePermissionPromptDecisionInput",
                                          "nomvel_desktop_lib::UiInfo",
                                          "nomvel_desktop_lib::about::AboutInfo",
                                          "nomvel_desktop_lib::data_export::ExportKindView",
                                          "nomvel_desktop_lib::default_browser::DefaultBrowserStatus",
                                          "nomvel_desktop_lib::haptics::HapticKind",
                                          "nomvel_desktop_lib::keymap::KeymapEntry",
                                          "nomvel_desktop_lib::keymap::KeymapOutcome",
                                          "nomvel_desktop_lib::launcher_trigger::DoubleTap",
                                          "nomvel_desktop_lib::launcher_trigger::LauncherTrigger",
                                          "nomvel_desktop_lib::launcher_trigger::TriggerChange",
                                          "nomvel_desktop_lib::login_item::LoginItemStatus",
                                          "nomvel_desktop_lib::passwords::PasswordCall",
                                          "nomvel_desktop_lib::passwords::PasswordReply",
                                          "nomvel_desktop_lib::updates::UpdateHighlights",
                                          "nomvel_desktop_lib::updates::UpdateStatus",
                                          "nomvel_desktop_lib::voice::VoiceStartV1",
                                          "nomvel_desktop_lib::voice::VoiceStatusV1",
                                          "nomvel_desktop_lib::webext::WebExtensionReview",
                                          "nomvel_desktop_lib::webext::WebExtensionView",
                                          "nomvel_desktop_lib::work_models::WorkLocalServerV1",
                                          "nomvel_desktop_lib::work_models::WorkModelsReadyV1",
                                      }));
  // Collected again into the same registry: the same entries.
  const std::size_t size = registry.size();
  collect_command_signatures(registry);
  EXPECT_EQ(registry.size(), size);
}

// Each signature as one line with its position, host values and documentation, then the registry it filled.
std::string signatures_dump() {
  json::Registry registry;
  const auto all = collect_command_signatures(registry);
  std::map<std::string_view, unsigned> positions;
  // Positions are not part of a signature, so they are gathered by name from the same two tables
  // that the collector's list covers.
  for (const CommandRow& row : contract_command_rows()) positions[row.name] = row.position;
  for (const CommandPosition& p : core_command_positions()) positions[p.name] = p.position;
  std::string out;
  for (const CommandSignature& sig : all) {
    // operator[] adds a 0 for a name it does not know. Positions start at 1, so a 0 in the output
    // would mean a command missing from both tables.
    out += std::to_string(positions[sig.name]) + " " + commands::describe_command_signature(sig) + "\n";
    out += "  host";
    for (std::string_view h : commands::command_host_arguments(sig.name)) out += " " + std::string(h);
    out += "\n";
    if (!sig.doc.empty()) {
      out += "  doc ";
      // Escaping turns the line breaks of a longer text into \n, which keeps each documentation on
      // one line of the dump.
      json::append_escaped(out, sig.doc);
      out += "\n";
    }
  }
  return out + registry.dump();
}

// Covers what the counts and samples above leave out: a change to a signature, position, host
// value, documentation text or registered type alters the dump and has to be matched in the golden
// file.
TEST(CommandSignatures, DumpMatchesTheGoldenFile) {
  golden_file::expect_golden(signatures_dump(), "signatures.golden");
}

}  // namespace nomvel::ipc::command_signatures_test
