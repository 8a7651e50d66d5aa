// The history menu of the back and forward buttons: the command on an io_context the test polls with the manual
// clock, in a real host with scripted windows and a shell whose mailbox the test reads and answers.

#include "nomvel/desktop/history_menu.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace history_menu_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using platform::host::json_body;
using Reply = app::HistoryListReply;

// A well-formed id of 26 characters. The refusal cases derive their bad ids from it, one character
// short (25) and one too long (27).
constexpr std::string_view kTab = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
// A refused menu is not reported as a separate kind of answer: both constants have `true` as first
// field and differ only in the JSON text, so tests compare whole answers.
const InvokeAnswer kTrue{true, "true"};
const InvokeAnswer kFalse{true, "false"};

// The host is given `manual_history_menu` as a plain function, which cannot capture the fixture's
// clock, so the clock reaches it through this global. It is dereferenced unchecked, so the command
// may start only while a fixture is alive.
platform::ManualClock* history_clock = nullptr;
asio::awaitable<CommandAnswer> manual_history_menu(const CommandCall& call) {
  return run_history_menu<ManualTimer>(call, *history_clock);
}

// The tab text is spliced in without escaping, so it must hold no quotes or backslashes. The
// defaults (10, 10) lie inside the 800 by 600 window that the fixture sets up.
std::string body(bool forward, double x = 10, double y = 10, std::string_view tab = kTab) {
  std::string out = R"({"id":")" + std::string(tab) + R"(","forward":)" + (forward ? "true" : "false") + R"(,"x":)";
  json::append_real(out, x);
  out += R"(,"y":)";
  json::append_real(out, y);
  return out + "}";
}

// A reply of `count` back entries, one step apart, the nearest first.
Reply back_pages(std::size_t count) {
  Reply out;
  for (std::size_t i = 1; i <= count; ++i) {
    // The cast comes before the minus sign, since negating the unsigned `i` would wrap.
    // `back_pages(30)` yields offsets -1 to -30.
    out.back.push_back({"Page " + std::to_string(i), "https://example.org/" + std::to_string(i),
                        -static_cast<std::int32_t>(i)});
  }
  return out;
}

// One round trip goes in steps: `invoke` runs the command until it waits on the shell,
// `take_request` pulls its request from the mailbox, `answer` replies and moves the clock, and the
// command then leaves its popup task in `posted`. Nothing is shown until the test runs that task
// itself, so the state before and after each step can be checked.
class HistoryMenu : public ::testing::Test {
 protected:
  HistoryMenu() {
    ManualAsioClock::source = &clock;
    history_clock = &clock;
    // Window 2 is in the admitted set, which is why `browser-2` gets through while `browser-9` is
    // refused.
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(ledger);
    host.state().manage(target);
    // Only `main` gets a size and a scale here. A test that opens the menu in `browser-2` must add
    // both first, or the request is refused.
    windows->sizes["main"] = {800, 600};
    windows->scales["main"] = 1.0;
    host.state().manage(std::make_shared<NativeMenuPopups>(NativeMenuPopups{windows, {}}));
    // Tasks for the UI thread are queued instead of run, and `true` reports them as accepted. This
    // lets a test tell a command that has answered from a menu that has appeared.
    host.state().manage(std::make_shared<MainThreadRunner>(MainThreadRunner{[this](std::move_only_function<void()> task) {
      posted.push_back(std::move(task));
      return true;
    }}));
  }
  // The mailbox is closed first and the context polled once more, so that commands still waiting
  // can react while the clock pointers are valid. Clearing the pointers before that poll would
  // leave a resumed command without its clock.
  ~HistoryMenu() override {
    static_cast<void>(app::close_shell_mailbox(*shell.state));
    run_ready();
    ManualAsioClock::source = nullptr;
    history_clock = nullptr;
  }
  void run_ready() {
    // An `io_context` that has run out of work stays stopped, and `poll` then returns at once.
    // Without the restart, commands spawned after an earlier drain would not run.
    io.restart();
    for (int i = 0; i < 3; ++i) io.poll();
  }
  // Stderr is captured only around the call and its text discarded. On return a refused request
  // has already been answered, while an accepted one has its message queued and no answer yet.
  void invoke(std::string_view label, const std::string& text) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, "history_menu_popup", json_body(text));
    run_ready();
    static_cast<void>(::testing::internal::GetCapturedStderr());
  }
  // The request as the shell receives it, for window `window`; its reply sender taken out.
  base::ReplySender<Reply> take_request(std::uint64_t window, bool forward) {
    // These checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
    // function returning a sender cannot do.
    EXPECT_EQ(shell.queued(), 1u);
    app::ShellMessage envelope = app::recv_shell_message(*shell.state);
    EXPECT_EQ(envelope.word(8), window);
    auto& request = const_cast<app::ShellMessage&>(envelope.innermost());
    EXPECT_EQ(request.kind(), app::shell_kind::kHistoryList);
    EXPECT_EQ(app::command_item(request), core::ids::ItemId(*core::parse_identifier_text(kTab)));
    EXPECT_EQ(request.byte(app::kCommandFlagAt), forward ? 1 : 0);
    // The sender is detached because the envelope is destroyed on return. The caller then decides
    // the outcome: send a reply, hold the sender, or let it drop.
    auto sender = request.detach<base::ReplySender<Reply>>(app::kCommandTextAt);
    EXPECT_TRUE(sender);
    return std::move(*sender);
  }
  void answer(base::ReplySender<Reply> sender, Reply reply) {
    // Sending alone does not resume the command, which looks at the channel on a timer. The manual
    // clock has to move by one poll interval before the reply is seen.
    sender.send(std::move(reply));
    clock.advance(app::kChannelPollInterval);
    run_ready();
  }
  std::optional<InvokeAnswer> last() const { return host.last(); }

  platform::ManualClock clock;
  asio::io_context io;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::shared_ptr<HistoryMenuTarget> target = std::make_shared<HistoryMenuTarget>();
  std::shared_ptr<platform::host::ScriptedWindowMenus> windows =
      std::make_shared<platform::host::ScriptedWindowMenus>();
  std::vector<std::move_only_function<void()>> posted;
  // Declared last, so it is destroyed first, before the `io` its lambda spawns on. The fixture
  // keeps its own shares of the ledger, target and windows, so tests inspect the same objects the
  // command uses.
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, &manual_history_menu);
  }};
};

TEST_F(HistoryMenu, ThirtyBackEntriesShowTheNearestTwentyAndAPickMovesTheTab) {
  invoke("main", body(false));
  EXPECT_FALSE(last());
  answer(take_request(1, false), back_pages(30));
  // The answer is already true here although no menu is up: it follows the posting of the task,
  // not the popup.
  EXPECT_EQ(last(), kTrue);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(windows->popups(), 0u);  // shown by the UI thread's task
  posted[0]();
  ASSERT_EQ(windows->popups(), 1u);
  const auto& popup = windows->popup(0);
  EXPECT_EQ(popup.label, "main");
  EXPECT_EQ(popup.x, 10);
  ASSERT_EQ(popup.items.size(), 20u);
  // An item id is `historymenu.` followed by the entry's signed offset, and that offset is the
  // text a pick passes back.
  EXPECT_EQ(popup.items[0].id, "historymenu.-1");
  EXPECT_EQ(popup.items[0].label, "Page 1");
  EXPECT_EQ(popup.items[19].id, "historymenu.-20");

  // A pick sends the move to that entry, with the address it must still show; the menu is then forgotten.
  const app::ShellActorHandle handle = shell.owner.registered_copy();
  // Admitted with a token, settled later by the shell's report.
  const ipc::OperationAdmission admitted = run_history_menu_action(target.get(), ledger.get(), &handle, 1, "-3");
  EXPECT_TRUE(admitted.accepted);
  ASSERT_TRUE(admitted.operation_id.has_value());
  EXPECT_EQ(admitted.operation_id->size(), 16u);
  ASSERT_EQ(shell.queued(), 1u);
  app::ShellMessage envelope = app::recv_shell_message(*shell.state);
  EXPECT_EQ(envelope.word(8), 1u);
  // The move sits two envelopes deep, under the window's envelope read above, hence the two
  // `attached` steps.
  const app::ShellMessage* move = envelope.attached<app::ShellMessage>(16)->attached<app::ShellMessage>(8);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->kind(), app::shell_kind::kHistoryOffset);
  // The offset travels as an unsigned word, so -3 arrives as 4294967293 and needs the cast back to
  // signed.
  EXPECT_EQ(static_cast<std::int32_t>(move->u32(app::kHistoryOffsetAt)), -3);
  EXPECT_EQ(*move->attached<std::string>(app::kCommandTextAt), "https://example.org/3");
  // The first pick took the stored entries, so repeating it finds none and sends nothing.
  EXPECT_FALSE(run_history_menu_action(target.get(), ledger.get(), &handle, 1, "-3").accepted);
  EXPECT_EQ(shell.queued(), 0u);
}

// The items carry the numbers the shell gave its entries, which skip the pages it left out; a pick names its entry by
// that number. The list of the other direction is dropped.
TEST_F(HistoryMenu, ItemsAndPicksUseTheShellsNumbersOfTheWantedDirection) {
  struct Case {
    bool forward;
    std::vector<std::string> ids;
    std::string pick;
    std::string url;
  };
  const Case cases[] = {
      {false, {"historymenu.-1", "historymenu.-3"}, "-3", "https://example.org/b"},
      {true, {"historymenu.2"}, "2", "https://example.org/f"},
  };
  const app::ShellActorHandle handle = shell.owner.registered_copy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forward);
    // The last answer and the posted tasks are reset for each case, but the popup count keeps
    // growing, so `shown` below serves as the index of this case's popup.
    host.clear();
    posted.clear();
    invoke("main", body(c.forward));
    // Both cases get the same two-sided reply. Back offset -2 is absent, so the pick "-3" must
    // find the second entry by its number; counting positions would miss it.
    answer(take_request(1, c.forward), Reply{{{"A", "https://example.org/a", -1}, {"B", "https://example.org/b", -3}},
                                             {{"F", "https://example.org/f", 2}}});
    EXPECT_EQ(last(), kTrue);
    ASSERT_EQ(posted.size(), 1u);
    const std::size_t shown = windows->popups();
    posted[0]();
    ASSERT_EQ(windows->popups(), shown + 1);
    std::vector<std::string> ids;
    for (const auto& item : windows->popup(shown).items) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids);

    EXPECT_TRUE(run_history_menu_action(target.get(), ledger.get(), &handle, 1, c.pick).accepted);
    ASSERT_EQ(shell.queued(), 1u);
    app::ShellMessage envelope = app::recv_shell_message(*shell.state);
    const app::ShellMessage* move = envelope.attached<app::ShellMessage>(16)->attached<app::ShellMessage>(8);
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(std::to_string(static_cast<std::int32_t>(move->u32(app::kHistoryOffsetAt))), c.pick);
    EXPECT_EQ(*move->attached<std::string>(app::kCommandTextAt), c.url);
  }
}

TEST_F(HistoryMenu, NothingToShowAnswersFalseAndShowsNothing) {
  invoke("browser-2", body(true));
  // Set only after the first `invoke` has returned, so that request still saw a window without a
  // size and the next one sees 800 by 600.
  windows->sizes["browser-2"] = {800, 600};
  windows->scales["browser-2"] = 1.0;
  EXPECT_EQ(last(), kFalse);  // the second window has no size yet: refused before sending
  EXPECT_EQ(shell.queued(), 0u);
  invoke("browser-2", body(true));
  answer(take_request(2, true), {});
  EXPECT_EQ(last(), kFalse);
  // Back entries only: the forward menu has nothing to show.
  invoke("browser-2", body(true));
  // The reply is not empty, but its three entries all lie in the direction that was not asked for.
  answer(take_request(2, true), back_pages(3));
  EXPECT_EQ(last(), kFalse);
  // The shell dropping the reply.
  invoke("main", body(true));
  { auto dropped = take_request(1, true); }
  clock.advance(app::kChannelPollInterval);
  run_ready();
  EXPECT_EQ(last(), kFalse);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(windows->popups(), 0u);
}

TEST_F(HistoryMenu, TheShellHasTwoSecondsToReply) {
  EXPECT_EQ(shell_reply_limit("history_menu_popup"), 2s);
  invoke("main", body(false));
  // Kept in a variable so the sender stays alive. Dropping it would end the wait early and the
  // time limit would not be tested.
  auto held = take_request(1, false);
  clock.advance(1900ms);
  run_ready();
  EXPECT_FALSE(last());
  // 1900 ms plus 100 ms lands exactly on the limit, so the command gives up at two seconds and not
  // after it.
  clock.advance(100ms);
  run_ready();
  EXPECT_EQ(last(), kFalse);
  // A reply that comes after the limit must not open a menu the caller was already told is absent.
  held.send(back_pages(1));
  run_ready();
  EXPECT_TRUE(posted.empty());
}

TEST_F(HistoryMenu, RefusalsComeBeforeAnythingIsSent) {
  // In order: a label that is no browser window, x beyond the width of 800, a negative y, an id of
  // 25 characters, one of 27, and a window outside the admitted set.
  const std::pair<std::string, std::string> cases[] = {
      {"panel", body(false)},
      {"main", body(false, 801, 10)},
      {"main", body(false, 10, -1)},
      {"main", body(false, 10, 10, kTab.substr(1))},
      {"main", body(false, 10, 10, std::string(kTab) + "0")},
      {"browser-9", body(false)},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label + " " + text);
    host.clear();
    invoke(label, text);
    EXPECT_EQ(last(), kFalse);
    EXPECT_EQ(shell.queued(), 0u);
  }
  // Once shutdown began, a well-formed request from an admitted window is refused the same way.
  const auto coordinator = std::make_shared<ShutdownCoordinator>();
  coordinator->shutdown_begun = true;
  // Registered only after the loop, since from here on this host refuses even valid requests.
  host.state().manage(coordinator);
  host.clear();
  invoke("main", body(false));
  EXPECT_EQ(last(), kFalse);
  EXPECT_EQ(shell.queued(), 0u);
}

TEST(HistoryMenuLabels, TitlesAreTidiedShortenedAndTheirAmpersandsDoubled) {
  const std::string seventy(70, 'a');
  struct Case {
    std::string title;
    std::string url;
    std::string label;
  };
  // The limit is 64 characters including the ellipsis: 70 letters become 63 plus the ellipsis,
  // while exactly 64 stay whole. With 62 letters and " cd" the cut after 63 leaves a trailing
  // space, which is dropped before the ellipsis. Blank titles and "Untitled" fall back to the host
  // without its port, or to the whole address when it has no host.
  const Case cases[] = {
      {"  News   of \t the  day ", "https://example.org/", "News of the day"},
      {"", "https://example.org/a", "example.org"},
      {"Untitled", "https://sub.example.org:8443/a", "sub.example.org"},
      {"   ", "about:blank", "about:blank"},
      {seventy, "https://example.org/", std::string(63, 'a') + "\u2026"},
      {std::string(62, 'b') + " cd", "https://example.org/", std::string(62, 'b') + "\u2026"},
      {"Fish & Chips", "https://example.org/", "Fish && Chips"},
      {std::string(64, 'c'), "https://example.org/", std::string(64, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(history_entry_label(c.title, c.url), c.label);
  }
}

TEST(HistoryMenuPicks, AnIndexThatDoesNotParseIsRefusedAndEmptiesTheMenu) {
  admission_stand_ins::Shell shell;
  const app::ShellActorHandle handle = shell.owner.registered_copy();
  PendingOperationLedger ledger;
  HistoryMenuTarget target;
  const auto tab = core::ids::ItemId(*core::parse_identifier_text(kTab));
  // Covers text without digits, a lone sign, trailing characters, and a number above the 32-bit
  // maximum of 2147483647.
  for (const std::string_view index : {"x", "", "-", "+", "1x", "99999999999"}) {
    SCOPED_TRACE(index);
    // Stored anew on each pass, because the refused pick empties the target.
    ASSERT_TRUE(target.store(tab, {{1, "https://example.org/1"}}));
    EXPECT_FALSE(run_history_menu_action(&target, &ledger, &handle, 1, index).accepted);
    EXPECT_FALSE(target.take());
  }
  ASSERT_TRUE(target.store(tab, {{1, "https://example.org/1"}, {2, "https://example.org/2"}}));
  // A leading plus is accepted, so "+2" picks the entry numbered 2.
  EXPECT_TRUE(run_history_menu_action(&target, &ledger, &handle, 1, "+2").accepted);
  // The queue was not drained since the start, so a count of one also shows that none of the
  // refused picks sent a message.
  EXPECT_EQ(shell.queued(), 1u);
  // Without a shell the menu is kept.
  ASSERT_TRUE(target.store(tab, {{1, "https://example.org/1"}}));
  // The missing shell is noticed before the entries are taken, so `take` still finds them
  // afterwards.
  EXPECT_FALSE(run_history_menu_action(&target, &ledger, nullptr, 1, "1").accepted);
  EXPECT_TRUE(target.take());
}

}  // namespace history_menu_test
