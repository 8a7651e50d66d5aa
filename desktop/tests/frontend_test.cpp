/*
 * Tests the embedded web assets as built text: bytes are read out of the asset table and searched
 * with string finds and regexes, so no page is loaded and no script runs. The checks go from the
 * table itself (paths, order, script digests) to the three pages, then to the contract module,
 * whose event and command lists are compared with the native registries. The last test joins both
 * sides: a registered command must be quoted in some module or stand in kUncalled with a reason.
 * The helpers report a missing file as a test failure and return empty text, so the caller goes
 * on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embed_assets.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/ipc/command_signatures.hpp"
#include "nomvel/ipc/typed_events.hpp"

namespace frontend_test {

using namespace nomvel::desktop;

// Counts matches that do not overlap, as the search resumes after the whole match: "aa" is found
// twice in "aaaa". `part` must not be empty, since the search would then resume where it stood.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string read(std::string_view path) {
  auto bytes = read_embedded_asset(embedded_asset_table(), path);
  EXPECT_TRUE(bytes) << path;
  return bytes.value_or("");
}

// The text between two marker comments of a module.
std::string_view block(std::string_view text, std::string_view begin, std::string_view end) {
  // Both markers are looked for from the start of the text, so the first `end` in the whole module
  // has to follow `begin`; an earlier one gives an empty view. The result includes the begin
  // marker, leaves out the end marker and points into `text`, which must outlive it.
  const std::size_t from = text.find(begin), to = text.find(end);
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) return {};
  return text.substr(from, to - from);
}

std::string contract_module() {
  for (const EmbeddedAsset& file : embedded_asset_table().files) {
    // The part of the name between prefix and extension is left open, so a rebuilt module under
    // another generated name is still found. The first match in table order is taken.
    if (file.path.starts_with("/assets/contract-") && file.path.ends_with(".js")) return read(file.path);
  }
  // The empty text returned after this makes the block each caller cuts from it empty too, and the
  // caller's own assertion then stops the test.
  ADD_FAILURE() << "no contract module";
  return {};
}

TEST(EmbeddedFrontend, RootFilesAndGeneratedAssetNames) {
  const EmbeddedAssetTable table = embedded_asset_table();
  // A generated name ends in a dash and exactly eight lowercase hex digits before its extension:
  // "/assets/panel-0a1b2c3d.js" fits, "/assets/panel.js" does not.
  const std::regex generated(R"(/assets/[A-Za-z0-9_.~@-]+-[0-9a-f]{8}\.(js|css|png|svg))");
  std::vector<std::string_view> root;
  for (std::size_t i = 0; i < table.files.size(); ++i) {
    const std::string_view path = table.files[i].path;
    if (i > 0) {
      // Strictly less, so the table is sorted and holds no path twice. The page test's binary
      // search depends on this order.
      EXPECT_LT(table.files[i - 1].path, path);
    }
    EXPECT_EQ(embed::check_asset_path(path), std::nullopt) << path;
    EXPECT_TRUE(read_embedded_asset(table, path)) << path;
    if (path.starts_with("/assets/")) {
      EXPECT_TRUE(std::regex_match(std::string(path), generated)) << path;
    } else {
      root.push_back(path);
    }
  }
  EXPECT_EQ(root, (std::vector<std::string_view>{"/browser.html", "/nomvel-icon.png", "/nomvel-icon@2x.png",
                                                 "/nomvel-wordmark.svg", "/onboarding.html", "/panel.html"}));
}

TEST(EmbeddedFrontend, OneDigestPerScriptOverItsBytesAndEmptyPageLists) {
  const EmbeddedAssetTable table = embedded_asset_table();
  std::vector<std::string> expected;
  for (const EmbeddedAsset& file : table.files) {
    // The digest is computed again from the embedded bytes and the list follows table order, so
    // the comparison below catches a stale digest, a missing one and a wrong order.
    if (file.path.ends_with(".js")) expected.push_back(embed::script_digest_source(read(file.path)));
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(std::vector<std::string>(table.script_digests.begin(), table.script_digests.end()), expected);
  ASSERT_EQ(table.page_digests.size(), 3u);
  for (const PageScriptDigests& page : table.page_digests) EXPECT_TRUE(page.digests.empty()) << page.page;

  const HostContext context = generated_host_context(table);
  const auto browser = lookup_asset(context, "/browser.html");
  // Both the lookup and its policy can be absent, so a fatal check stands before the dereference.
  ASSERT_TRUE(browser && browser->policy);
  // The page's policy must name as many digests as there are scripts, so a module added to the
  // table has to reach the policy as well.
  EXPECT_EQ(count_of(*browser->policy, "'sha256-"), expected.size());
}

// What one entry page must contain. The stylesheet count is exact, so adding or dropping a sheet
// means changing the row; an empty entry in `calls` is an unused slot, which the test skips.
struct PageCase {
  std::string_view page;
  std::size_t stylesheets;
  std::string_view calls[2];  // what the page's module asks of the native side
};
constexpr PageCase kPages[] = {
    {"/browser.html", 9, {"uiReady()", "invoke('tabs_bootstrap')"}},
    {"/panel.html", 3, {"invoke('panel_ready')", ""}},
    {"/onboarding.html", 2, {"uiReady()", "invoke('onboarding_finish')"}},
};

TEST(EmbeddedFrontend, PagesAreSmallDocumentsWithOneModuleAndNoInlineScript) {
  const EmbeddedAssetTable table = embedded_asset_table();
  // Looks the path up by binary search, which is right only while the table is sorted by path.
  const auto in_table = [&](std::string_view path) {
    return std::ranges::binary_search(table.files, path, {}, &EmbeddedAsset::path);
  };
  // Group 1 is the attribute's name and group 2 its value. The raw string needs its own delimiter
  // because the pattern contains a parenthesis followed by a quote, which would end a plain one.
  const std::regex reference(R"re((src|href)="([^"]*)")re");
  for (const PageCase& c : kPages) {
    const std::string html = read(c.page);
    EXPECT_EQ(count_of(html, "<html lang=\"en\">"), 1u) << c.page;
    EXPECT_EQ(count_of(html, "<title>Nomvel</title>"), 1u) << c.page;
    EXPECT_EQ(count_of(html, "id=\"root\""), 1u) << c.page;
    // This count and the two below only work together: the one script tag found here must also be
    // the module tag and the empty element.
    EXPECT_EQ(count_of(html, "<script"), 1u) << c.page;
    EXPECT_EQ(count_of(html, "<script type=\"module\" src=\"/assets/"), 1u) << c.page;
    EXPECT_EQ(count_of(html, "></script>"), 1u) << c.page;  // an empty element: no inline code
    EXPECT_EQ(count_of(html, "rel=\"stylesheet\""), c.stylesheets) << c.page;
    std::string module;
    for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
      const std::string target = (*it)[2];
      EXPECT_TRUE(in_table(target)) << c.page << " names " << target;
      // The page's own module; the modules it imports are named too, to be fetched at once.
      if ((*it)[1] == "src" && target.ends_with(".js")) module = target;
    }
    const std::string code = read(module);
    // Both modules lie under /assets/, so the import is relative; the search stops at the dash
    // because the rest of the name is generated.
    EXPECT_NE(code.find("from './contract-"), std::string::npos) << module;
    for (std::string_view call : c.calls) {
      if (!call.empty()) {
        EXPECT_NE(code.find(call), std::string::npos) << module << " lacks " << call;
      }
    }
  }
  EXPECT_FALSE(in_table("/index.html"));
}

TEST(EmbeddedFrontend, ContractListensForEveryNativeDomEvent) {
  const std::string contract = contract_module();
  const std::string_view events = block(contract, "export const DOM_EVENTS", "];");
  ASSERT_FALSE(events.empty());
  std::size_t typed = 0;
  for (const nomvel::ipc::TypedEventRow& row : nomvel::ipc::typed_events()) {
    if (!row.dom_event) continue;
    ++typed;
    // With its quotes the name must match as a whole: 'nomvel:resource-close' is not satisfied by
    // 'nomvel:resource-close-cancelled'.
    EXPECT_NE(events.find("'" + std::string(*row.dom_event) + "'"), std::string_view::npos) << *row.dom_event;
  }
  // Exactly two typed events carry no DOM name: with 20 rows, 18 must have been counted above. A
  // new event without a DOM name changes the 2.
  EXPECT_EQ(typed + 2, nomvel::ipc::typed_events().size());
  // These names are asked for outright, whether or not the typed table holds them, so a change to
  // that table cannot drop them from the check.
  for (std::string_view name :
       {"nomvel:resource-close", "nomvel:resource-close-cancelled", "nomvel:ui-command", "nomvel:operation-processed",
        "nomvel:browser-return", "nomvel:presentation-tab", "nomvel:web-extension-dropped", "nomvel:work-paths-dropped",
        "nomvel:launcher", "nomvel:tab-switcher", "nomvel:sidebar-edge"}) {
    EXPECT_NE(events.find("'" + std::string(name) + "'"), std::string_view::npos) << name;
  }
  // The searched text ends with the command's name, so the arguments can change without touching
  // the test.
  EXPECT_NE(contract.find("invoke('resource_close_ready'"), std::string::npos);
  EXPECT_NE(contract.find("invoke('operation_acknowledge'"), std::string::npos);
}

TEST(EmbeddedFrontend, ContractCanCallEveryCollectedCommand) {
  const std::string contract = contract_module();
  const std::string_view table = block(contract, "// commands:begin", "// commands:end");
  ASSERT_FALSE(table.empty());
  nomvel::json::Registry registry;
  const auto signatures = nomvel::ipc::signatures::collect_command_signatures(registry);
  // The count is pinned, so adding or removing a command fails here until the number is changed
  // with it. The comparison below would not notice a command dropped from both lists.
  ASSERT_EQ(signatures.size(), 249u);
  // The table names exactly the registry's commands, in its order.
  std::vector<std::string> registered;
  for (const auto& signature : signatures) registered.push_back(signature.name);
  std::vector<std::string> listed;
  // A command's entry starts a line with exactly two spaces. Keys nested deeper do not match,
  // because the character after the second space must belong to a name.
  const std::regex entry(R"(\n  ([a-z0-9_]+): \{)");
  // The iterator type is spelled out because the text is a view, while sregex_iterator walks a
  // std::string; a default-made iterator is the end.
  for (auto it = std::regex_iterator<std::string_view::const_iterator>(table.begin(), table.end(), entry);
       it != std::regex_iterator<std::string_view::const_iterator>(); ++it) {
    listed.push_back((*it)[1].str());
  }
  EXPECT_EQ(listed, registered);
  // The commands run only on the test switch, never on load.
  EXPECT_NE(contract.find("if (switches.runCommands()) runAllCommands();"), std::string::npos);
}

// Why no surface calls a command. A command leaves this list when a surface starts calling it (the test below fails
// while it is on both), and a new command needs a caller or a line here.
constexpr std::string_view kWorkPane =
    "a picture or a video link placed beside a canvas element: both name a link, subject or finding element of a Work "
    "canvas, and the Work pane's only canvas is the composer's context, which holds attached files alone";
constexpr std::string_view kVoice = "the microphone's privacy page: this desktop has none to open";
constexpr std::string_view kOnboardingRename =
    "onboarding's rename of the profile it sets up: the Profiles page renames a profile with profiles_rename";
constexpr std::string_view kEssentials =
    "onboarding's choice of the catalogue's essential sites (the only caller the commands admit): the onboarding page "
    "asks only the network question; a tab is kept as an essential with tabs_set_essential";
constexpr std::string_view kIntro = "onboarding's introduction film: the onboarding page has none";
constexpr std::string_view kExtensions =
    "an extension's own menu and the store page's install button: extensions show their toolbar buttons only";
constexpr std::string_view kPasskeys = "passkeys: the vault keeps passwords only";
constexpr std::string_view kModal =
    "a dialog of the chrome's own that the native side must hold input for: the chrome has none";
constexpr std::string_view kSpaces =
    "the rail-width switcher's native menu: the spaces strip switches by a click, the tab list by a swipe";
constexpr std::string_view kPanel =
    "the floating panel's own layout and hiding: the panel is placed and put away by the native side";
constexpr std::string_view kLauncher =
    "the launcher's double tap and the system's accessibility settings for it: this desktop offers no double tap";
constexpr std::string_view kOtherDesktop = "a system setting of another desktop: nothing on this one opens it";
constexpr std::string_view kFacts =
    "a fact of the desktop (its clock format, the program's build, haptic feedback) no built surface "
    "needs";
constexpr std::string_view kIcons = "a site icon probe: the tab rows take icons from the tabs' events";

// The commands no surface calls, in the registry's order, and why not.
constexpr std::pair<std::string_view, std::string_view> kUncalled[] = {
    {"media_admit_remote", kWorkPane},
    {"link_describe", kWorkPane},
    {"voice_open_privacy", kVoice},
    {"essentials_keep", kEssentials},
    {"essentials_release", kEssentials},
    {"profile_rename", kOnboardingRename},
    {"onboarding_play_intro", kIntro},
    {"extension_action_menu", kExtensions},
    {"web_extension_store_button", kExtensions},
    {"browser_credential_capability", kPasskeys},
    {"browser_passkey_authorization_request", kPasskeys},
    {"chrome_modal", kModal},
    {"spaces_menu_popup", kSpaces},
    {"panel_hide", kPanel},
    {"panel_layout", kPanel},
    {"launcher_set_double_tap", kLauncher},
    {"launcher_open_accessibility", kLauncher},
    {"windows_diagnostics_settings", kOtherDesktop},
    {"windows_reputation_managed", kOtherDesktop},
    {"favicon_probe", kIcons},
    {"download_open_access_settings", kOtherDesktop},
    {"system_clock_24h", kFacts},
    {"open_software_update", kOtherDesktop},
    {"login_item_open_settings", kOtherDesktop},
    {"haptic", kFacts},
    {"import_open_permission", kOtherDesktop},
};

// The names a module holds in quotes, which is how every surface names the command it calls (directly to invoke, or
// as the first of the pair its handler returns). The contract's own table, which names every command for the test
// switch, is left out.
std::set<std::string> quoted_names() {
  std::set<std::string> names;
  // The closing quote must be the same as the opening one. 'tabs_bootstrap' gives tabs_bootstrap,
  // while 'nomvel:launcher' gives nothing, since a colon cannot be part of the name.
  const std::regex quoted(R"re((['"`])([a-z][a-z0-9_]*)\1)re");
  for (const EmbeddedAsset& file : embedded_asset_table().files) {
    if (!file.path.ends_with(".js")) continue;
    std::string code = read(file.path);
    if (file.path.starts_with("/assets/contract-")) {
      const std::string_view table = block(code, "// commands:begin", "// commands:end");
      EXPECT_FALSE(table.empty());
      // `table` points into `code`, so its offset is worked out before the erase moves the bytes,
      // and the view is not used after that.
      code.erase(static_cast<std::size_t>(table.data() - code.data()), table.size());
    }
    for (std::sregex_iterator it(code.begin(), code.end(), quoted), end; it != end; ++it) names.insert((*it)[2]);
  }
  return names;
}

TEST(EmbeddedFrontend, EveryCommandIsCalledByASurfaceOrListedWithWhyNot) {
  const std::set<std::string> quoted = quoted_names();
  nomvel::json::Registry registry;
  const auto signatures = nomvel::ipc::signatures::collect_command_signatures(registry);
  // The set holds views, not copies, so the names they point at have to outlive it.
  std::set<std::string_view> registered;
  for (const auto& signature : signatures) registered.insert(signature.name);
  std::set<std::string_view> listed;
  for (const auto& [name, reason] : kUncalled) {
    EXPECT_TRUE(listed.insert(name).second) << name << " is listed twice";
    EXPECT_TRUE(registered.contains(name)) << name << " is listed but is no command";
    EXPECT_FALSE(reason.empty()) << name;
  }
  std::size_t called = 0;
  for (const auto& signature : signatures) {
    // The two checks below let exactly one of the pair be true: neither means an unexplained
    // command, both means a stale line in the list.
    const bool calls = quoted.contains(signature.name), lists = listed.contains(signature.name);
    called += calls ? 1 : 0;
    EXPECT_TRUE(calls || lists) << signature.name << ": no surface calls it and it is not listed with why";
    EXPECT_FALSE(calls && lists) << signature.name << " is called now: take it off the list";
  }
  RecordProperty("commands", static_cast<int>(signatures.size()));
  RecordProperty("called", static_cast<int>(called));
  // Closes the count: with 249 commands and the 26 lines of kUncalled, 223 must be called.
  EXPECT_EQ(called + listed.size(), signatures.size());
}

}  // namespace frontend_test
