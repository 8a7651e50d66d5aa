#include "nomvel/desktop/history_menu.hpp"

#include <charconv>
#include <utility>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace history_menu {

// The title's words, each run of white space between them made one space.
std::string collapse_white_space(std::string_view title) {
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < title.size()) {
    const std::size_t start = pos;
    const auto c = core::utf8::next(title, pos);
    if (!c) {
      pos = start + 1;
      pending_space = false;
      out += core::utf8::kReplacement;
      continue;
    }
    if (core::utf8::is_white_space(*c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(title.substr(start, pos - start));
  }
  return out;
}

// The distance after "historymenu.": an optional sign, then decimal digits, within 32 bits.
std::optional<std::int32_t> parse_distance(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!core::utf8::is_ascii_digit(c)) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

asio::awaitable<CommandAnswer> history_menu_popup_body(const CommandCall& call) { return run_history_menu(call); }

}  // namespace history_menu

bool HistoryMenuTarget::store(core::ids::ItemId tab, std::vector<HistoryMenuChoice> choices) {
  std::lock_guard lock(mutex_);
  menu_ = Menu{tab, std::move(choices)};
  return true;
}

std::optional<HistoryMenuTarget::Menu> HistoryMenuTarget::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(menu_, std::nullopt);
}

std::string history_entry_label(std::string_view title, std::string_view url) {
  std::string label = history_menu::collapse_white_space(title);
  if (label.empty() || label == "Untitled") {
    const auto parsed = url::parse(url);
    label = parsed && parsed->has_host() && !parsed->host().empty() ? std::string(parsed->host()) : std::string(url);
  }
  if (core::utf8::count_chars(label).value_or(label.size()) > kMaxHistoryLabelChars) {
    std::string_view kept = core::utf8::first_chars(label, kMaxHistoryLabelChars - 1);
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t')) kept.remove_suffix(1);
    label = std::string(kept) + "\u2026";
  }
  return escape_menu_mnemonics(label);
}

std::vector<app::HistoryListEntry> take_history_entries(app::HistoryListReply reply, bool forward) {
  std::vector<app::HistoryListEntry> entries = forward ? std::move(reply.forward) : std::move(reply.back);
  if (entries.size() > kMaxHistoryMenuItems) entries.resize(kMaxHistoryMenuItems);
  return entries;
}

std::expected<std::vector<NativeMenuItem>, std::string> history_menu_items(
    NativeMenuHost& host, std::span<const app::HistoryListEntry> entries) {
  std::vector<NativeMenuItem> items;
  for (const app::HistoryListEntry& entry : entries) {
    auto item = host.make_menu_item(NativeMenuItem{std::string(kHistoryMenuPrefix) + std::to_string(entry.index),
                                                   history_entry_label(entry.title, entry.url), true, std::nullopt,
                                                   false});
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

std::expected<PreparedHistoryMenu, CommandAnswer> prepare_history_menu(const CommandCall& call,
                                                                      platform::Clock& clock) {
  const auto fail = [](CommandAnswer answer) { return std::unexpected(std::move(answer)); };
  auto id = future_argument<std::string>(call, 0);
  if (!id) return fail(id.error());
  auto forward = future_argument<bool>(call, 1);
  if (!forward) return fail(forward.error());
  auto x = future_argument<NumberArgument>(call, 2);
  if (!x) return fail(x.error());
  auto y = future_argument<NumberArgument>(call, 3);
  if (!y) return fail(y.error());
  const auto refused = std::unexpected(answer_value(false));
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || commands_closed(call.context)) return refused;
  const auto tab = id->size() == 26 ? core::parse_identifier_text(*id) : std::nullopt;
  if (!tab) return refused;
  const auto popups = installed_state<NativeMenuPopups>(call);
  if (!popups || !menu_point_in_calling_window(popups->windows.get(), call.context.label(), x->value, y->value)) {
    return refused;
  }
  const auto manager = call.context.app().manager;
  auto shell = manager ? scoped_services_of_webview(manager->state, call.context.label()) : std::nullopt;
  if (!shell) return refused;
  auto ends = base::make_reply<app::HistoryListReply>(clock);
  const core::ids::ItemId item(*tab);
  app::ShellMessage message = app::item_command_message(app::shell_kind::kHistoryList, item, *forward);
  message.attach(app::kCommandTextAt, std::move(ends.sender));
  return PreparedHistoryMenu{std::move(*shell),
                             std::move(message),
                             std::move(ends.receiver),
                             shell_reply_limit(call.command.name).value_or(std::chrono::seconds(2)),
                             item,
                             *forward,
                             x->value,
                             y->value};
}

bool show_history_menu(const CommandCall& call, const PreparedHistoryMenu& prepared, app::HistoryListReply reply) {
  std::vector<app::HistoryListEntry> entries = take_history_entries(std::move(reply), prepared.forward);
  const auto target = installed_state<HistoryMenuTarget>(call);
  if (entries.empty() || !target) return false;
  ProgramMenuHost host;
  auto items = history_menu_items(host, entries);
  if (!items) return false;
  std::vector<HistoryMenuChoice> choices;
  for (app::HistoryListEntry& entry : entries) choices.push_back(HistoryMenuChoice{entry.index, std::move(entry.url)});
  if (!target->store(prepared.tab, std::move(choices))) return false;
  const auto runner = installed_state<MainThreadRunner>(call);
  const auto popups = installed_state<NativeMenuPopups>(call);
  if (!runner || !runner->post || !popups) return false;
  return runner->post([popups, label = call.context.label(), x = prepared.x, y = prepared.y,
                       items = std::move(*items)] { static_cast<void>(popup_native_menu(*popups, label, x, y, items)); });
}

ipc::OperationAdmission run_history_menu_action(HistoryMenuTarget* target, PendingOperationLedger* ledger,
                                                const app::ShellActorHandle* shell, std::uint64_t window,
                                                std::string_view index) {
  const auto distance = history_menu::parse_distance(index);
  if (shell == nullptr || target == nullptr) return ipc::OperationAdmission{std::nullopt, false};
  const auto menu = target->take();
  if (!distance || !menu) return ipc::OperationAdmission{std::nullopt, false};
  for (const HistoryMenuChoice& choice : menu->choices) {
    if (choice.index != *distance) continue;
    app::ShellMessage message = app::item_text_command_message(app::shell_kind::kHistoryOffset, menu->tab, choice.url);
    message.set_u32(app::kHistoryOffsetAt, static_cast<std::uint32_t>(choice.index));
    return submit_shell_operation(ledger, shell->window_scoped(window), std::move(message));
  }
  return ipc::OperationAdmission{std::nullopt, false};
}

AsyncCommandBody history_menu_body(std::string_view name) {
  return name == "history_menu_popup" ? &history_menu::history_menu_popup_body : nullptr;
}

}  // namespace nomvel::desktop
