// The descriptions of the desktop's view records as the front-end bindings receive them: each under its path, with
// its keys in order and its doc texts, and the JSON its writer gives (absent values as null, enums in snake case).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/core/work/providers.hpp"
#include "nomvel/desktop/desktop_integration.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/desktop/voice_commands.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/window_arguments.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/registry.hpp"

namespace nomvel::desktop {
namespace view_records_test {

// Checks the contract between C++ view types and their readers by name. One test registers ten
// types in a local json::Registry, flattens each entry into a name list and a doc list, and
// compares both with a table of literals. The other writes values through json::write and compares
// the text, then reads one enum back. The table fixes order as well as content, so reordering a
// key or editing a doc text in a registered type has to be matched here.
struct Described {
  const char* path;
  std::vector<std::string_view> names;  // keys of a record, variants of an enumeration, in order
  // The whole list is compared, so a name left out here must have no doc text. WebExtensionView
  // lists docs for three of its nineteen keys; a doc on a fourth would fail the test.
  std::vector<std::pair<std::string_view, std::string_view>> docs;  // name (or "" for the type) and doc text
};

TEST(ViewRecords, EachIsDescribedUnderItsPathWithItsNamesInOrderAndItsDocTexts) {
  // A registry of its own keeps the closing check on dangling references to these ten types and
  // whatever their registration brings in.
  json::Registry registry;
  registry.add<WebExtensionView>();
  registry.add<WebExtensionReview>();
  registry.add<LoginItemStatus>();
  registry.add<core::work::commands::PageSourceView>();
  registry.add<ipc::SpaceLookInputV1>();
  registry.add<voice_status::VoicePermissionV1>();
  registry.add<ipc::desktop::data_export::ExportKindView>();
  registry.add<ipc::desktop::launcher_trigger::DoubleTap>();
  registry.add<core::work::model::WorkKeyStateV1>();
  registry.add<launcher_trigger::Rejection>();
  // The paths differ from the C++ namespaces: core::work::commands::PageSourceView is expected
  // under page_source. Doc texts keep their leading space, which takes part in the comparison.
  const Described described[] = {
      {"nomvel_desktop_lib::webext::WebExtensionView",
       {"profile_id", "install_id", "id", "name", "version", "description", "enabled", "icon", "state", "error",
        "warnings", "limitations", "access", "sites", "site_scoped", "has_options", "held_update", "sideloaded",
        "pinned"},
       {{"state", " `running`, `starting`, `failed` or `off`."},
        {"access", " `all`, `click` or `sites`; meaningful only when `site_scoped`."},
        {"site_scoped", " Whether the extension asked for access to websites at all."}}},
      {"nomvel_desktop_lib::webext::WebExtensionReview",
       {"review_id", "id", "name", "version", "description", "warnings", "limitations", "icon", "update", "from_file"},
       {{"review_id", " Identifies the package/profile shown by this particular review."},
        {"limitations", " What this browser can't do for the extension, apart from its access."},
        {"from_file", " Installed from a file, so not checked against the Web Store."}}},
      {"nomvel_desktop_lib::login_item::LoginItemStatus",
       {"supported", "enabled", "needs_approval"},
       {{"supported", " False where this build cannot register, such as an unbundled binary."},
        {"needs_approval", " Registered, but the person still has to allow it in System Settings."}}},
      {"nomvel_desktop_lib::page_source::PageSourceView",
       {"url", "text", "truncated"},
       {{"truncated", " The page was longer than the engine reads."}}},
      {"nomvel_desktop_lib::spaces::SpaceLookInputV1", {"icon", "color", "theme"}, {}},
      {"nomvel_desktop_lib::voice::VoicePermissionV1", {"Granted", "Undetermined", "Denied"}, {}},
      {"nomvel_desktop_lib::data_export::ExportKindView", {"Bookmarks", "History"}, {}},
      {"nomvel_desktop_lib::launcher_trigger::DoubleTap", {"Off", "Command", "Option"}, {}},
      {"nomvel_desktop_lib::work_models::WorkKeyStateV1", {"Missing", "Set", "Valid", "Invalid"}, {}},
      {"nomvel_desktop_lib::launcher_trigger::Rejection",
       {"Invalid", "NeedsModifier", "System", "AppCommand", "Unavailable", "Unsupported"},
       {{"", " Why a recorded shortcut was not taken."},
        {"NeedsModifier", " Shift alone does not make a key global; it would type a capital."},
        {"System", " The system itself answers to it, such as Spotlight or input sources."},
        {"AppCommand", " Apps use it for their own commands, such as Redo."},
        {"Unavailable", " Registration failed, usually because another application holds it."},
        {"Unsupported", " This platform's shortcut is managed elsewhere."}}},
  };
  for (const Described& d : described) {
    SCOPED_TRACE(d.path);
    // An unknown path gives null. The assertion then ends the whole test, not just this round,
    // because the entry is dereferenced below.
    const json::TypeEntry* entry = registry.find(d.path);
    ASSERT_NE(entry, nullptr);
    std::vector<std::string_view> names;
    std::vector<std::pair<std::string_view, std::string_view>> docs;
    // The type's own doc goes first under an empty name, which is why the expected docs of
    // Rejection start with "".
    if (!entry->doc.empty()) docs.emplace_back("", entry->doc);
    for (const auto& field : entry->fields) {
      names.push_back(field.name);
      if (!field.doc.empty()) docs.emplace_back(field.name, field.doc);
    }
    // Variants go into the same two lists as fields, so one comparison serves both records and
    // enumerations.
    for (const auto& variant : entry->variants) {
      names.push_back(variant.name);
      if (!variant.doc.empty()) docs.emplace_back(variant.name, variant.doc);
    }
    // Names and docs are separate non-fatal checks, so one run reports both mismatches of a type
    // and goes on to the next.
    EXPECT_EQ(names, d.names);
    EXPECT_EQ(docs, d.docs);
  }
  // Runs after the last add, when everything a type may refer to has had its chance to be
  // registered.
  EXPECT_TRUE(registry.dangling_references().empty());
}

TEST(ViewRecords, AbsentTextsAreWrittenAsNullAndEnumsInSnakeCase) {
  WebExtensionView view;
  view.id = "e";
  const std::string written = json::write(view);
  // Searches for single keys instead of comparing the whole text, so fields that don't matter here
  // can change without breaking the test.
  for (const char* key : {R"("icon":null)", R"("error":null)", R"("held_update":null)"}) {
    EXPECT_NE(written.find(key), std::string::npos) << key << " in " << written;
  }
  // The three values are positional: supported true, enabled false, needs_approval true. Mixed
  // values would expose some swaps of keys.
  EXPECT_EQ(json::write(LoginItemStatus{true, false, true}),
            R"({"supported":true,"enabled":false,"needs_approval":true})");
  using launcher_trigger::Rejection;
  struct Form {
    std::string written;
    const char* expected;
  };
  // The expected texts include the JSON quotes. Two-word names show where the underscore goes
  // (NeedsModifier becomes needs_modifier); one-word names show the lower case.
  const Form forms[] = {
      {json::write(Rejection::NeedsModifier), R"("needs_modifier")"},
      {json::write(Rejection::AppCommand), R"("app_command")"},
      {json::write(core::work::model::WorkKeyStateV1::Set), R"("set")"},
      {json::write(voice_status::VoicePermissionV1::Undetermined), R"("undetermined")"},
      {json::write(ipc::desktop::launcher_trigger::DoubleTap::Option), R"("option")"},
      {json::write(ipc::desktop::data_export::ExportKindView::History), R"("history")"},
  };
  for (const Form& form : forms) EXPECT_EQ(form.written, form.expected);
  // The reverse direction must accept the spelling the writer gives, here with the front_end
  // options.
  const auto read = json::read<Rejection>(R"("app_command")", json::front_end);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, Rejection::AppCommand);
}

}  // namespace view_records_test
}  // namespace nomvel::desktop
