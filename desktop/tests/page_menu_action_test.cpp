/*
 * Runs the program's own page menu items against a recording host and checks where each one ends
 * up. run_page_menu_action goes from the window handle to a view's label and from the label to a
 * browser window. Link and search items then become an operation in the shell's mailbox with a
 * token in the ledger, while Hide Elements becomes a command projected to the chrome. The helpers
 * that pick an item's text and build the image search address are checked on their own at the end.
 */
#include "nomvel/desktop/page_menu_action.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/desktop/operation_ledger.hpp"

namespace page_menu_action_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace w32 = platform::win32;

// The page the menu was opened on, which link operations carry as the tab they come from.
const core::ids::ItemId kSource(core::Ulid{7, 9});
constexpr w32::HWND kMainWindow{0x41};
constexpr w32::HWND kPanelWindow{0x42};

// The main window's chrome and the panel, the view named "lost" whose handle cannot be read, over a real ledger and
// a real shell mailbox.
class RecordingHost final : public PageMenuActionHost {
 public:
  // The unreadable view comes first, so the lookup has to pass over it to reach "main".
  std::vector<PrivilegedViewWindow> views{{"lost", std::nullopt}, {"main", kMainWindow}, {"panel", kPanelWindow}};
  // The panel has a window but no entry here, so its label leads to no browser window.
  std::map<std::string, std::uint64_t> browser_windows{{"main", 1}};
  bool has_services = true;
  std::vector<std::pair<std::string, std::string>> projected;
  admission_stand_ins::Shell shell;
  PendingOperationLedger ledger;

  std::vector<PrivilegedViewWindow> privileged_view_windows() override { return views; }
  std::optional<std::uint64_t> browser_window_for_label(std::string_view label) override {
    const auto found = browser_windows.find(std::string(label));
    if (found == browser_windows.end()) return std::nullopt;
    return found->second;
  }
  // A null handle tells the action that the services are absent.
  const app::ShellActorHandle* app_services_shell() override { return has_services ? &shell.owner : nullptr; }
  PendingOperationLedger* operation_ledger() override { return &ledger; }
  bool project_ui_command(std::string_view label, std::string_view command) override {
    projected.emplace_back(label, command);
    return true;
  }

  // Each queued operation as "<window> <kind> [<item>] <text> <flag>".
  std::vector<std::string> take_queued() {
    std::vector<std::string> out;
    while (shell.queued() > 0) {
      app::ShellMessage envelope = app::recv_shell_message(*shell.state);
      EXPECT_EQ(envelope.kind(), app::kShellEnvelope);
      // Messages are nested: the envelope carries the browser window's number in the word at 8 and
      // the operation at 16, and the operation carries the command at 8.
      const app::ShellMessage* operation = envelope.attached<app::ShellMessage>(16);
      EXPECT_EQ(operation->kind(), app::kShellOperation);
      const app::ShellMessage* command = operation->attached<app::ShellMessage>(8);
      const std::string* text = command->attached<std::string>(app::kCommandTextAt);
      std::string line = std::to_string(envelope.word(8)) + " " + std::to_string(command->kind());
      // Kind 121 names its source tab; for kind 120 no item is read, so its line is one field
      // shorter.
      if (command->kind() == app::shell_kind::kOpenLinkFromTab) {
        const auto item = app::command_item(*command);
        line += " " + (item ? item->to_string() : std::string("<none>"));
      }
      // The flag separates the two link items, 0 for split view and 1 for the private window; both
      // searches carry 1.
      line += " " + (text ? *text : std::string("<none>")) + " " + std::to_string(command->byte(app::kCommandFlagAt));
      out.push_back(std::move(line));
    }
    return out;
  }
};

TEST(PageMenuAction, EachOwnItemBecomesItsShellOperationOrTheChromesCommand) {
  const std::string source = kSource.to_string();
  struct Case {
    std::string_view name;
    PageMenuChoice choice;
    std::vector<std::string> queued;
    std::vector<std::pair<std::string, std::string>> projected = {};
  };
  // The image address is encoded as a form value, so its space becomes "+" and its "?", "=" and
  // "&" become %3F, %3D and %26. The selection is queued as it stands, without an address built
  // around it.
  const std::vector<Case> cases = {
      {"split view", {OwnPageMenuItem::OpenLinkInSplitView, "https://link.test/a"},
       {"1 121 " + source + " https://link.test/a 0"}},
      {"private window", {OwnPageMenuItem::OpenLinkInPrivateWindow, "https://link.test/a"},
       {"1 121 " + source + " https://link.test/a 1"}},
      {"search image", {OwnPageMenuItem::SearchImage, "https://img.test/a b.png?x=1&y=2"},
       {"1 120 https://lens.google.com/uploadbyurl?url=https%3A%2F%2Fimg.test%2Fa+b.png%3Fx%3D1%26y%3D2 1"}},
      {"search for", {OwnPageMenuItem::SearchForSelection, "two words"}, {"1 120 two words 1"}},
      {"hide elements", {OwnPageMenuItem::HideElements, ""}, {}, {{"main", "protection.hide"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    RecordingHost host;
    run_page_menu_action(host, kSource, kMainWindow, c.choice);
    EXPECT_EQ(host.take_queued(), c.queued);
    EXPECT_EQ(host.projected, c.projected);
    // A queued operation holds its token in the ledger until the shell reports it.
    EXPECT_EQ(host.ledger.size(), c.queued.size());
  }
}

TEST(PageMenuAction, NothingHappensWithoutABrowserWindowsViewOrTheServices) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*arrange)(RecordingHost&);
    w32::HWND window;
  };
  const Case cases[] = {
      {"no view has the window", [](RecordingHost&) {}, w32::HWND{0x99}},
      {"the panel's view names no browser window", [](RecordingHost&) {}, kPanelWindow},
      {"no services", [](RecordingHost& h) { h.has_services = false; }, kMainWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // One item goes to the mailbox and the other to the chrome, so both routes have to stop, Hide
    // Elements included when the services are absent.
    for (const auto kind : {OwnPageMenuItem::OpenLinkInSplitView, OwnPageMenuItem::HideElements}) {
      RecordingHost host;
      c.arrange(host);
      run_page_menu_action(host, kSource, c.window, {kind, "https://link.test/"});
      EXPECT_TRUE(host.take_queued().empty());
      EXPECT_TRUE(host.projected.empty());
      // No token may stay held for an operation that never reached the mailbox.
      EXPECT_EQ(host.ledger.size(), 0u);
    }
  }
}

TEST(PageMenuAction, AnImageSearchAddressIsBuiltOnlyOnAnEndpointWithoutAQuery) {
  EXPECT_EQ(image_search_address(kImageSearchEndpoint, "https://i.test/x.png"),
            "https://lens.google.com/uploadbyurl?url=https%3A%2F%2Fi.test%2Fx.png");
  EXPECT_EQ(image_search_address("not an address", "https://i.test/x.png"), std::nullopt);
  // An endpoint that already has a query is refused, not extended with a second parameter.
  EXPECT_EQ(image_search_address("https://search.test/up?k=1", "https://i.test/x.png"), std::nullopt);
  // The image's text is only ever the query's value, whatever it holds.
  EXPECT_EQ(image_search_address(kImageSearchEndpoint, "#frag&url=evil"),
            "https://lens.google.com/uploadbyurl?url=%23frag%26url%3Devil");
}

TEST(PageMenuAction, AChoiceTakesTheTextOfItsItemFromTheRequest) {
  PageMenuRequest request;
  request.link_url = "https://link.test/";
  request.selection = "words";
  EXPECT_EQ(page_menu_choice(OwnPageMenuItem::OpenLinkInPrivateWindow, request)->text, "https://link.test/");
  EXPECT_EQ(page_menu_choice(OwnPageMenuItem::SearchForSelection, request)->text, "words");
  EXPECT_EQ(page_menu_choice(OwnPageMenuItem::SearchImage, request), std::nullopt);  // no image under the click
  // Hide Elements needs nothing from the request, so an empty one still gives a choice.
  EXPECT_TRUE(page_menu_choice(OwnPageMenuItem::HideElements, PageMenuRequest{}).has_value());
}

}  // namespace page_menu_action_test
