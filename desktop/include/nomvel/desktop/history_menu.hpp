#pragma once
// The native menu of a tab's session history, behind a long press or right click on the back or forward button: the
// command asks the shell for the tab's back and forward entries, keeps at most 20 of the wanted direction with the
// tab until the person picks one, and pops the menu up at the point the front-end gave; a picked "historymenu." item
// goes back to the shell as a move to that entry, named by the number the shell gave it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/app/shell/history_navigation.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/ui_command_dispatch.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

inline constexpr std::size_t kMaxHistoryMenuItems = 20;
inline constexpr std::size_t kMaxHistoryLabelChars = 64;
inline constexpr std::string_view kHistoryMenuPrefix = "historymenu.";

// The title's words joined by single spaces; for an empty or "Untitled" title the address's host (the address when
// it has none); at most 64 characters (63 and "…" beyond); every "&" doubled.
std::string history_entry_label(std::string_view title, std::string_view url);
// The entries of the forward list when `forward` is set, else of the back list, in the reply's order, at most 20.
std::vector<app::HistoryListEntry> take_history_entries(app::HistoryListReply reply, bool forward);
// One item per entry: "historymenu." and the entry's number, with the entry's label.
std::expected<std::vector<NativeMenuItem>, std::string> history_menu_items(
    NativeMenuHost& host, std::span<const app::HistoryListEntry> entries);

// Everything up to the send: the caller, the tab, the menu point and the request; none when the command answers
// false at once.
struct PreparedHistoryMenu {
  app::ShellActorHandle shell;
  app::ShellMessage message;
  base::ReplyReceiver<app::HistoryListReply> reply;
  std::chrono::seconds limit{0};
  core::ids::ItemId tab;
  bool forward = false;
  double x = 0;
  double y = 0;
};
// Steps 1 to 4: the arguments, the caller, the tab, the point and the shell; a call that ends there has its answer
// instead (false, or the decoding failure).
std::expected<PreparedHistoryMenu, CommandAnswer> prepare_history_menu(const CommandCall& call,
                                                                      platform::Clock& clock);
// What follows the shell's reply: the wanted entries kept with the tab, made into the menu, its pop-up posted to the
// UI thread.
bool show_history_menu(const CommandCall& call, const PreparedHistoryMenu& prepared, app::HistoryListReply reply);

// A picked item: the distance after "historymenu." (an optional sign, then digits), found among the kept entries,
// sent to the shell as the move to that entry of the kept tab. Any pick empties the kept menu.
ipc::OperationAdmission run_history_menu_action(HistoryMenuTarget* target, PendingOperationLedger* ledger,
                                                const app::ShellActorHandle* shell, std::uint64_t window,
                                                std::string_view index);

// The whole body: the request sent, its reply awaited within the command's limit (a refused send, a dropped reply and
// the deadline answer false), then the menu. The timer type is a parameter for the tests' manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_history_menu(const CommandCall& call,
                                                platform::Clock& clock = platform::real_clock()) {
  auto prepared = prepare_history_menu(call, clock);
  if (!prepared) co_return std::move(prepared).error();
  if (!app::send_to_shell_actor(prepared->shell, std::move(prepared->message))) co_return answer_value(false);
  auto reply = co_await app::wait_for_reply_within<app::HistoryListReply, Timer>(prepared->reply, prepared->limit);
  if (!reply) co_return answer_value(false);
  co_return answer_value(show_history_menu(call, *prepared, std::move(*reply)));
}

// The asynchronous body of history_menu_popup, or none for any other command.
AsyncCommandBody history_menu_body(std::string_view name);

}  // namespace nomvel::desktop
