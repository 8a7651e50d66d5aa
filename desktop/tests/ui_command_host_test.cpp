#include "nomvel/desktop/ui_command_host.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/window_chrome_port.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace ui_command_host_test {

using namespace nomvel;
using namespace nomvel::desktop;

// The window layer as the host reaches it: window 4's chrome is the web view "browser-4", and tasks for the UI
// thread go to the application's own loop.
class LoopWindows final : public ChromeWindowHost {
 public:
  explicit LoopWindows(host::Application& app) : app_(app) {}
  std::optional<std::string> webview_label_for_window(std::uint64_t window) override {
    if (window != 4) return std::nullopt;
    return "browser-4";
  }
  bool post_to_main_thread(std::function<void()> task) override { return app_.post_to_main_thread(std::move(task)); }
  void apply_caption_layout(std::string_view, const CaptionLayout&) override {}
  std::uint8_t project_browser_return(std::string_view, std::uint64_t, const ipc::ItemsState&,
                                      app::ReturnLayoutCompletion) override {
    return kCheckNotHanded;
  }
  std::uint8_t evaluate_tab_presentation(std::string_view, const app::PresentationRequest&,
                                         app::PresentationCallback) override {
    return kCheckNotHanded;
  }

 private:
  host::Application& app_;
};

// The application with what set-up manages (the coordinator, the ledger, the core's services over a shell without
// threads) and the dispatch the program installs, its scripts recorded with the label they ran in.
struct Program {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  admission_stand_ins::Shell shell;
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::unique_ptr<host::Application> app;
  std::vector<std::pair<std::string, std::string>> scripts;

  explicit Program(bool with_services = true) {
    host::Builder builder;
    builder.manage(coordinator).manage(ledger);
    if (with_services) builder.manage(std::make_shared<AppServices>(AppServices{std::move(shell.owner)}));
    auto made = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                 "app.nomvel.ui-commands", std::nullopt, {}, {}});
    if (made) app = std::move(std::get<std::unique_ptr<host::Application>>(*made));
  }

  ipc::OperationAdmission dispatch(std::uint64_t window, std::string_view id) {
    const UiCommandDispatch installed = program_ui_command_dispatch(
        std::make_shared<LoopWindows>(*app), [this](std::string_view label, std::string script) {
          scripts.emplace_back(std::string(label), std::move(script));
          return true;
        });
    return installed.run(*app, window, id);
  }
};

using Scripts = std::vector<std::pair<std::string, std::string>>;

struct HostCase {
  std::string_view id;
  bool accepted;
  std::vector<std::string> queued;
  // The commands forwarded to the chrome, each as the script that dispatches it.
  std::vector<std::string_view> forwarded;
};

TEST(ProgramUiCommandHost, IdsReachTheShellThroughTheLedgerAndTheChromeOnTheLoop) {
  const std::vector<HostCase> cases = {
      {"tab.new", true, {"4 run tab.new"}, {}},
      {"nav.reload.alt", true, {"4 run nav.reload"}, {}},
      {"settings.about", true, {"4 surface 1"}, {"settings.section.about"}},
      {"browser.time", true, {"4 surface 7"}, {}},
      {"theme.dark", true, {"4 set appearance=dark"}, {}},
      {"tool.bookmarks", true, {}, {"tool.bookmarks"}},
      {"no.such.command", false, {}, {}},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    Program program;
    ASSERT_TRUE(program.app);
    const ipc::OperationAdmission answer = program.dispatch(4, c.id);
    EXPECT_EQ(answer.accepted, c.accepted);
    EXPECT_EQ(program.shell.take_queued_operations(), c.queued);
    // A queued operation's token is pending in the process's ledger until the shell reports it.
    EXPECT_EQ(answer.operation_id.has_value(), !c.queued.empty());
    if (answer.operation_id) {
      EXPECT_EQ(operation_status(*program.ledger, *answer.operation_id),
                ipc::OperationStatus{ipc::operation_status::Pending{}});
    }
    // The web view is reached from the loop only.
    EXPECT_TRUE(program.scripts.empty());
    program.loop.run_until_idle();
    Scripts expected;
    for (const std::string_view command : c.forwarded) expected.emplace_back("browser-4", ui_command_event_script(command));
    EXPECT_EQ(program.scripts, expected);
  }
}

TEST(ProgramUiCommandHost, TheProgramsStateRefusesBeforeAnythingIsQueuedOrForwarded) {
  {
    SCOPED_TRACE("shutdown requested");
    Program program;
    ASSERT_TRUE(program.app);
    mark_shutdown_requested(*program.coordinator);
    EXPECT_FALSE(program.dispatch(4, "tab.new").accepted);
    EXPECT_FALSE(program.dispatch(4, "tool.bookmarks").accepted);
    program.loop.run_until_idle();
    EXPECT_EQ(program.shell.queued(), 0u);
    EXPECT_TRUE(program.scripts.empty());
  }
  {
    SCOPED_TRACE("the core's services not managed");
    Program program(false);
    ASSERT_TRUE(program.app);
    EXPECT_FALSE(program.dispatch(4, "tab.new").accepted);
    EXPECT_EQ(program.shell.queued(), 0u);
  }
  {
    SCOPED_TRACE("a window without chrome");
    Program program;
    ASSERT_TRUE(program.app);
    EXPECT_FALSE(program.dispatch(9, "tool.bookmarks").accepted);
    EXPECT_FALSE(program.dispatch(9, "tab.new").accepted);
    program.loop.run_until_idle();
    EXPECT_EQ(program.shell.queued(), 0u);
    EXPECT_TRUE(program.scripts.empty());
  }
}

TEST(ProgramUiCommandHost, QuitEndsTheLoopWithZeroEvenAfterShutdownWasRequested) {
  Program program;
  ASSERT_TRUE(program.app);
  mark_shutdown_requested(*program.coordinator);
  EXPECT_TRUE(program.dispatch(4, "browser.quit").accepted);
  program.loop.run_until_idle();
  EXPECT_EQ(program.loop.pending_quit(), std::optional<int>(0));
}

}  // namespace ui_command_host_test
