/*
 * Answers the commands that read state back: one setting, the site permissions, and the blocker's
 * status, stats and picker. A setting comes from the screenshots switch or, through a blocking
 * job, from the store. The other four are split into an ask step, which checks the call, raises
 * that question's flag and sends a request with a reply limit, and an answer step, which turns the
 * reply into the command's answer; run_shell_question receives the pair. The flags live in one
 * process-wide object. A constant table maps command names to coroutine bodies.
 */
#include "nomvel/desktop/settings_futures.hpp"

#include <array>
#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/work/screenshots_switch.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/settings_commands.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/host/invoke.hpp"

namespace nomvel::desktop {

namespace settings_futures {

using app::ShellOptionalReply;

// The shell handle scoped to the caller's window, or none without a shell in state.
std::optional<app::ShellActorHandle> question_shell(const CommandCall& call) {
  // Gives no answer of its own when the services are missing; the ask functions return their
  // prepared refusal instead.
  const auto services = installed_state<AppServices>(call);
  if (!services) return std::nullopt;
  return window_scoped_shell(call, services->shell);
}

// The view the shell wrote as JSON text, answered as read back: a text that does not read as the view answers
// `fallback`.
template <class View>
CommandAnswer answer_view_text(const ShellOptionalReply& text, CommandAnswer fallback) {
  if (!text) return fallback;
  const auto& bytes = *text;
  // The reply's bytes are viewed in place, not copied, so the reply has to outlive the read.
  auto view = json::read<View>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               json::persisted);
  if (!view) return fallback;
  // The answer is written from the decoded view, so the shell's raw text is not passed on.
  return answer_value(*view);
}

// Used for a refused status question as well as a missing or unreadable reply, so the front end
// still receives a status view where the other shell questions answer with failure_null.
CommandAnswer empty_status() { return answer_value(ipc::empty_blocker_status()); }

CommandAnswer answer_setting_text(const std::optional<std::string>& text) {
  // A setting is answered as a JSON string even when it spells a flag: the stored text true goes
  // out in quotes, not as a boolean. No value gives a bare null.
  return answer_json(text ? platform::host::json_string_literal(*text) : std::string("null"));
}

// ---- setting_get ------------------------------------------------------------------------------------------------

asio::awaitable<CommandAnswer> setting_get_body(const CommandCall& call) {
  // An unreadable key answers with its own error, while the later refusals answer null. The call
  // is held by reference and an asio awaitable starts suspended, so the call must outlive this
  // coroutine.
  auto key = future_argument<std::string>(call, 0);
  if (!key) co_return std::move(key).error();
  const CommandAnswer none = answer_json("null");
  // Panels may read settings as well; the four shell questions admit browser windows alone.
  if (!future_admits_caller(call, InvokeCallerSet::PanelOrBrowserWindows)) co_return none;
  if (!core::is_settable_setting_key(*key)) co_return none;
  if (*key == core::setting_key::kWorkScreenshots) {
    const auto screenshots = installed_state<app::work_page::WorkScreenshotsSwitch>(call);
    // This key is read from the live switch without a blocking job, so no store is passed. A
    // missing switch ends as null inside the reader.
    co_return answer_setting_text(read_setting_for_front_end(*key, nullptr, screenshots.get()));
  }
  auto store = installed_state<app::AppStorePort>(call);
  if (!store) co_return none;
  // The store is read in a blocking job so the coroutine can suspend meanwhile. The job owns both
  // the store handle and the key, and neither may be used here afterwards.
  auto read = co_await run_blocking_job(
      [store = std::move(store), key = std::move(*key)] { return read_setting_for_front_end(key, store.get(), nullptr); });
  // Two levels again: no result from the job is caught here, and a result without a value becomes
  // null in the line below.
  if (!read) co_return none;
  co_return answer_setting_text(*read);
}

// ---- site_permissions -------------------------------------------------------------------------------------------

std::expected<AskedShell<ShellOptionalReply>, CommandAnswer> ask_site_permissions(const CommandCall& call) {
  auto origin = optional_future_argument<std::string>(call, 0);
  if (!origin) return std::unexpected(std::move(origin).error());
  const auto refused = std::unexpected(failure_null());
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) return refused;
  // An absent origin skips the check and is sent on as absent; one that is present must parse.
  if (*origin && !core::parse_site_origin_text(**origin)) return refused;
  const auto shell = question_shell(call);
  if (!shell) return refused;
  // Raised last, so a refusal above leaves the flag untouched. If it cannot be raised the question
  // is refused, not queued.
  auto hold = settings_future_flags().site_permissions.try_raise();
  if (!hold) return refused;
  // Braced initialisers are evaluated left to right, so the request goes out while the hold is
  // still in this function, and then the hold moves into the result to stay with the pending
  // question.
  return AskedShell<ShellOptionalReply>{
      app::request_shell_optional(*shell, app::site_permissions_message(std::move(*origin))), std::move(*hold),
      kSitePermissionsReplyLimit};
}

CommandAnswer answer_site_permissions(std::optional<ShellOptionalReply> reply) {
  // No reply at all is folded into an empty one, so both give the same failure answer.
  return answer_view_text<ipc::SitePermissionsView>(reply.value_or(ShellOptionalReply{}), failure_null());
}

// ---- blocker_status ---------------------------------------------------------------------------------------------

std::expected<AskedShell<app::ShellKind140Reply>, CommandAnswer> ask_blocker_status(const CommandCall& call) {
  const auto refused = std::unexpected(empty_status());
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) return refused;
  const auto shell = question_shell(call);
  if (!shell) return refused;
  auto hold = settings_future_flags().blocker_status.try_raise();
  if (!hold) return refused;
  return AskedShell<app::ShellKind140Reply>{app::request_shell_kind_140(*shell), std::move(*hold),
                                            kBlockerStatusReplyLimit};
}

CommandAnswer answer_blocker_status(std::optional<app::ShellKind140Reply> reply) {
  // Covers a reply that did not come; a reply whose status is empty or unreadable reaches the same
  // empty view through the fallback.
  if (!reply) return empty_status();
  return answer_view_text<ipc::BlockerStatusView>(reply->status, empty_status());
}

// ---- blocker_stats ----------------------------------------------------------------------------------------------

std::expected<AskedShell<ShellOptionalReply>, CommandAnswer> ask_blocker_stats(const CommandCall& call) {
  const auto profile = future_argument<std::string>(call, 0);
  if (!profile) return std::unexpected(profile.error());
  const auto refused = std::unexpected(failure_null());
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) return refused;
  // Either case: the identifier is decoded without writing it back.
  const auto id = profile->size() == core::kUlidTextLength ? core::parse_lenient_ulid(*profile) : std::nullopt;
  // A text of the wrong length was not decoded at all, so it and an undecodable one are refused
  // together.
  if (!id) return refused;
  const auto shell = question_shell(call);
  if (!shell) return refused;
  auto hold = settings_future_flags().blocker_stats.try_raise();
  if (!hold) return refused;
  // The identifier travels as two halves, high first; swapping them would ask about a different
  // profile.
  return AskedShell<ShellOptionalReply>{app::request_shell_kind_139(*shell, id->hi, id->lo), std::move(*hold),
                                        kBlockerStatsReplyLimit};
}

CommandAnswer answer_blocker_stats(std::optional<ShellOptionalReply> reply) {
  return answer_view_text<ipc::BlockerStatsView>(reply.value_or(ShellOptionalReply{}), failure_null());
}

// ---- blocker_picker ---------------------------------------------------------------------------------------------

bool picker_session_within_bounds(const ipc::BlockerPickerAction& action) {
  namespace act = ipc::blocker_picker_action;
  // A start action passes without a session check, even if its type has a session field.
  if (std::holds_alternative<act::Start>(action)) return true;
  return std::visit(
      [](const auto& named) {
        // Decided at compile time for each alternative: one with a session field must carry a
        // session of exactly the required size, and one without passes. A new action with such a
        // field is therefore checked without editing this function.
        if constexpr (requires { named.session; }) {
          return named.session.size() == kBlockerSessionBytes;
        } else {
          return true;
        }
      },
      action);
}

std::expected<AskedShell<ShellOptionalReply>, CommandAnswer> ask_blocker_picker(const CommandCall& call) {
  auto context = future_argument<ipc::BlockerSiteContext>(call, 0);
  if (!context) return std::unexpected(std::move(context).error());
  auto action = future_argument<ipc::BlockerPickerAction>(call, 1);
  if (!action) return std::unexpected(std::move(action).error());
  const auto refused = std::unexpected(failure_null());
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) return refused;
  // Sizes are checked before the shell lookup and the flag, so an oversized context does not
  // occupy the picker's flag.
  if (!blocker_context_within_bounds(*context) || !picker_session_within_bounds(*action)) return refused;
  const auto shell = question_shell(call);
  if (!shell) return refused;
  auto hold = settings_future_flags().blocker_picker.try_raise();
  if (!hold) return refused;
  return AskedShell<ShellOptionalReply>{
      app::request_shell_optional(*shell, app::blocker_picker_message(std::move(*context), std::move(*action))),
      std::move(*hold), kBlockerPickerReplyLimit};
}

CommandAnswer answer_blocker_picker(std::optional<ShellOptionalReply> reply) {
  return answer_view_text<ipc::BlockerPickerView>(reply.value_or(ShellOptionalReply{}), failure_null());
}

// ---- Bodies -----------------------------------------------------------------------------------------------------

asio::awaitable<CommandAnswer> site_permissions_body(const CommandCall& call) {
  // This function is not a coroutine itself: it hands back the awaitable from run_shell_question.
  // The three bodies below follow the same pattern.
  return run_shell_question(call, site_permissions_question());
}
asio::awaitable<CommandAnswer> blocker_status_body(const CommandCall& call) {
  return run_shell_question(call, blocker_status_question());
}
asio::awaitable<CommandAnswer> blocker_stats_body(const CommandCall& call) {
  return run_shell_question(call, blocker_stats_question());
}
asio::awaitable<CommandAnswer> blocker_picker_body(const CommandCall& call) {
  return run_shell_question(call, blocker_picker_question());
}

struct SettingsFuture {
  std::string_view name;
  AsyncCommandBody body;
};
// As with the table of wrappers, the count must match the rows, or a blank row with a null body
// appears at the end.
constexpr std::array<SettingsFuture, 5> kSettingsFutures{{
    {"setting_get", &setting_get_body},
    {"site_permissions", &site_permissions_body},
    {"blocker_status", &blocker_status_body},
    {"blocker_stats", &blocker_stats_body},
    {"blocker_picker", &blocker_picker_body},
}};

}  // namespace settings_futures

SettingsFutureFlags& settings_future_flags() {
  // Built on first use and shared by calls from every window, so a flag raised for one window is
  // seen by the others. Each question has its own flag, so a pending status does not block stats.
  static SettingsFutureFlags flags;
  return flags;
}

std::optional<std::string> normalize_search_shortcuts_value(std::string_view key, std::optional<std::string> stored) {
  // Other keys, missing values and empty texts go back unchanged; the rewriting below is for
  // non-empty search shortcuts.
  if (!stored || key != core::setting_key::kSearchShortcuts || stored->empty()) return stored;
  namespace shortcuts = core::search::shortcuts;
  const auto list = shortcuts::parse_search_shortcuts(*stored);
  // Shortcuts that do not parse become an empty text, not a missing value, so the front end
  // receives an empty string instead of null.
  if (!list) return std::string();
  auto normal = shortcuts::search_shortcuts_to_json(*list);
  // If the parsed list cannot be written back as JSON, the stored text is returned as it was.
  return normal ? std::move(*normal) : std::move(stored);
}

std::optional<std::string> read_setting_for_front_end(std::string_view key, app::AppStorePort* store,
                                                      const app::work_page::WorkScreenshotsSwitch* screenshots) {
  // Repeats the check made by setting_get, so a direct caller cannot read a key outside the
  // settable ones either.
  if (!core::is_settable_setting_key(key)) return std::nullopt;
  if (key == core::setting_key::kWorkScreenshots) {
    if (screenshots == nullptr) return std::nullopt;
    // Produces the same "true" spelling that setting_set compares against.
    return std::string(screenshots->value() ? "true" : "false");
  }
  // Each key needs just one of the two pointers, and the other may be null. A null for the one
  // that is needed reads as no value.
  if (store == nullptr) return std::nullopt;
  return normalize_search_shortcuts_value(key, store->read_application_setting(key));
}

ShellQuestion<app::ShellOptionalReply> site_permissions_question() {
  // The ask and answer functions must agree on the reply type, which the question's template
  // argument fixes for both.
  return {&settings_futures::ask_site_permissions, &settings_futures::answer_site_permissions};
}
ShellQuestion<app::ShellKind140Reply> blocker_status_question() {
  return {&settings_futures::ask_blocker_status, &settings_futures::answer_blocker_status};
}
ShellQuestion<app::ShellOptionalReply> blocker_stats_question() {
  return {&settings_futures::ask_blocker_stats, &settings_futures::answer_blocker_stats};
}
ShellQuestion<app::ShellOptionalReply> blocker_picker_question() {
  return {&settings_futures::ask_blocker_picker, &settings_futures::answer_blocker_picker};
}

AsyncCommandBody settings_future_body(std::string_view name) {
  const auto found = std::ranges::find(settings_futures::kSettingsFutures, name, &settings_futures::SettingsFuture::name);
  // A null body means the name is not one of these commands, so the caller must test it before
  // use.
  return found == settings_futures::kSettingsFutures.end() ? nullptr : found->body;
}

}  // namespace nomvel::desktop
