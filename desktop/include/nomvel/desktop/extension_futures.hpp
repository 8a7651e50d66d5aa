#pragma once
// The Extensions page's commands: the list of a profile's installed extensions, an extension's options page, and
// the retry of one installation that failed. Each asks the shell for the calling window's extension profile first,
// and every wait for the shell has its limit. At most eight extension operations run at once in the process, and one
// retry at a time.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/shell/extension_requests.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/chrome_futures.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/settings_futures.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/host/native_ui.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kExtensionsUnavailableText = "Extensions are unavailable in this build.";
inline constexpr std::string_view kBrowserUnavailableText = "The browser is unavailable.";
inline constexpr std::string_view kNotInThisWindowText = "Extensions can't be installed in this window.";
inline constexpr std::string_view kBrowserDidNotRespondText = "The browser did not respond.";
inline constexpr std::string_view kInvalidInstallationText = "Invalid installation.";
inline constexpr std::string_view kRetryRunningText = "Another extension retry is still running. Try again shortly.";
inline constexpr std::string_view kExtensionProfileChangedText =
    "The extension profile changed. Open Extensions again.";
inline constexpr std::string_view kInstalledExtensionChangedText =
    "The installed extension changed. Open Extensions again.";
inline constexpr std::string_view kExtensionStateUnavailableText = webext::kExtensionStateUnavailableText;
inline constexpr std::string_view kExtensionNeverStartedText =
    "The browser could not start this extension. Retry to start it again.";

// How long the commands wait for the shell's answers, read from its own state like the other eight-second reads.
inline constexpr std::chrono::seconds kExtensionContextReplyLimit{8};
inline constexpr std::chrono::seconds kLiveExtensionsReplyLimit{8};


// The calling window's extension profile, or the failure's text. None (the reply closed or late) reads as the
// browser being unavailable.
std::expected<app::ExtensionContext, std::string> extension_context_of(
    const std::optional<app::ShellOutcomeReply>& reply);

namespace extension_futures {

std::optional<app::ShellActorHandle> extension_shell(const CommandCall& call);
CommandAnswer answer_views(const std::vector<WebExtensionView>& views);
// What the list, the options page and the retry do once the profile is known.
std::vector<WebExtensionView> list_views(const WebExtensions& extensions, core::ids::ProfileId profile,
                                         const app::ShellListReply& statuses);
struct RetryArguments {
  core::ids::ProfileId profile;
  core::Ulid install;
  SingleFlightFlag::Hold hold;
};
std::expected<RetryArguments, CommandAnswer> check_retry(const CommandCall& call);
asio::awaitable<CommandAnswer> run_retry(const CommandCall& call, RetryArguments retry,
                                         const app::ExtensionContext& context);

template <class Timer>
asio::awaitable<std::expected<app::ExtensionContext, std::string>> ask_extension_context(const CommandCall& call) {
  const auto shell = extension_shell(call);
  if (!shell) co_return std::unexpected(std::string(kBrowserUnavailableText));
  auto receiver = app::request_shell_kind_111(*shell, {0, 0, 0, 0});
  auto reply =
      co_await app::wait_for_reply_within<app::ShellOutcomeReply, Timer>(receiver, kExtensionContextReplyLimit);
  co_return extension_context_of(reply ? std::optional(std::move(*reply)) : std::nullopt);
}

}  // namespace extension_futures

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_list_body(const CommandCall& call) {
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return failure_text(kExtensionsUnavailableText);
  const auto context = co_await extension_futures::ask_extension_context<Timer>(call);
  if (!context) co_return extension_futures::answer_views({});
  app::ShellListReply statuses;
  if (const auto shell = extension_futures::extension_shell(call)) {
    const core::Ulid profile = context->profile.value();
    auto receiver = app::request_shell_kind_112(*shell, profile.hi, profile.lo);
    auto reply = co_await app::wait_for_reply_within<app::ShellListReply, Timer>(receiver, kLiveExtensionsReplyLimit);
    if (reply) statuses = std::move(*reply);
  }
  auto extensions = installed_state<WebExtensions>(call);
  if (!extensions) co_return extension_futures::answer_views({});
  auto views = co_await run_blocking_job(
      [extensions = std::move(extensions), profile = context->profile, statuses = std::move(statuses)] {
        return extension_futures::list_views(*extensions, profile, statuses);
      });
  co_return extension_futures::answer_views(views ? std::move(*views) : std::vector<WebExtensionView>{});
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_open_options_body(const CommandCall& call) {
  auto id = future_argument<std::string>(call, 0);
  if (!id) co_return std::move(id).error();
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return failure_text(kExtensionsUnavailableText);
  const auto context = co_await extension_futures::ask_extension_context<Timer>(call);
  if (!context) co_return failure_text(context.error());
  if (const auto shell = extension_futures::extension_shell(call)) {
    static_cast<void>(app::try_send_to_shell_actor(*shell, app::extension_options_message(context->profile, *id)));
  }
  co_return answer_json("null");
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_retry_body(const CommandCall& call) {
  auto retry = extension_futures::check_retry(call);
  if (!retry) co_return std::move(retry).error();
  const auto context = co_await extension_futures::ask_extension_context<Timer>(call);
  if (!context) co_return failure_text(context.error());
  co_return co_await extension_futures::run_retry(call, std::move(*retry), *context);
}

// ---- Installing and managing extensions --------------------------------------------------------------------------

inline constexpr std::string_view kInvalidTabText = "Invalid tab.";
inline constexpr std::string_view kOpenStorePageText = "Open an extension's Chrome Web Store page first.";
inline constexpr std::string_view kNotExtensionPageText = "This isn't an extension page.";
inline constexpr std::string_view kFileNotChosenText = "The file couldn't be chosen.";
inline constexpr std::string_view kInstallProfileChangedText =
    "The extension profile changed. Review it again before installing.";
inline constexpr std::string_view kUnknownSiteAccessText = "Unknown site access.";
inline constexpr std::string_view kRegistryUnavailableText = webext::kRegistryUnavailableText;
inline constexpr std::string_view kPackageFilterName = "Chrome extension";
inline constexpr std::string_view kPackageFilterExtensions[] = {"crx", "zip"};

namespace extension_install {

// The `sites` argument: at most this many texts of at most this many bytes each.
inline constexpr std::size_t kMaxAccessSites = 1'000;
inline constexpr std::size_t kMaxAccessSiteBytes = 2'048;
struct AccessSites {
  std::vector<std::string> sites;
  static std::expected<AccessSites, std::string> read_argument(std::string_view text);
};

// The gate of the install commands (admission under the command's own name, then the shutdown check) and of the
// management commands (admission only).
bool install_gate_admits(const CommandCall& call);
// 26 characters, each a digit of the Crockford alphabet in either case; none for any other text.
std::optional<core::Ulid> tab_of(std::string_view text);
// The file chooser of `web_extension_choose_file`.
platform::host::FileDialogRequest package_dialog(bool folder);
// The site access handed on for `mode`, or none for a mode that is refused: every site, or the sites' hosts sorted
// and without repeats (a site that yields no host dropped).
std::optional<ExtensionChange> access_change(std::string_view mode, std::vector<std::string> sites);
// The manager and the calling window's shell, or the text of what is missing.
struct ExtensionServices {
  std::shared_ptr<WebExtensions> extensions;
  app::ShellActorHandle shell;
};
std::expected<ExtensionServices, std::string_view> extension_services(const CommandCall& call);
// Message 111's reply as the install and management commands read it: a wait that ran out is the browser not
// responding, a closed or refused request the browser being unavailable.
std::expected<app::ExtensionContext, std::string> context_of_wait(
    const std::expected<app::ShellOutcomeReply, app::ChannelWaitEnd>& reply);

template <class Timer>
asio::awaitable<std::expected<app::ExtensionContext, std::string>> ask_window_context(
    const CommandCall& call, std::optional<core::Ulid> tab = std::nullopt) {
  const auto shell = extension_futures::extension_shell(call);
  if (!shell) co_return std::unexpected(std::string(kBrowserUnavailableText));
  const std::array<std::uint64_t, 4> words{tab ? 1u : 0u, tab ? tab->hi : 0u, tab ? tab->lo : 0u, 0};
  auto receiver = app::request_shell_kind_111(*shell, words);
  co_return context_of_wait(
      co_await app::wait_for_reply_within<app::ShellOutcomeReply, Timer>(receiver, kExtensionContextReplyLimit));
}

asio::awaitable<void> discard_on_pool(std::shared_ptr<WebExtensions> extensions, PendingExtensionReview review);

// Stages the package on the blocking pool, checks that the window still uses the profile, keeps the review as the
// pending one (the one it replaces is discarded) and answers it.
template <class Timer>
asio::awaitable<CommandAnswer> prepare_package_review(const CommandCall& call, const ExtensionServices& services,
                                                      ExtensionPackageSource source, core::ids::ProfileId profile) {
  auto staged = co_await run_blocking_job([extensions = services.extensions, source = std::move(source), profile] {
    return extensions->stage_package_review(source, profile);
  });
  if (!staged) co_return failure_text(kExtensionStateUnavailableText);
  if (!*staged) co_return failure_text(staged->error());
  PendingExtensionReview pending = std::move(**staged);
  const auto again = co_await ask_window_context<Timer>(call);
  if (!again || again->profile != profile) {
    co_await discard_on_pool(services.extensions, std::move(pending));
    co_return failure_text(again ? std::string(kReviewProfileChangedText) : again.error());
  }
  const CommandAnswer answer = answer_value(pending.review);
  if (auto replaced = services.extensions->keep_pending_review(std::move(pending))) {
    co_await discard_on_pool(services.extensions, std::move(*replaced));
  }
  co_return answer;
}

template <class Timer>
asio::awaitable<CommandAnswer> prepare_from_store(const CommandCall& call, const ExtensionServices& services,
                                                  std::string id, core::ids::ProfileId profile) {
  auto download = co_await run_blocking_job(
      [extensions = services.extensions, id, profile] { return extensions->download_store_package(id, profile); });
  if (!download) co_return failure_text(kExtensionStateUnavailableText);
  if (!*download) co_return failure_text(download->error());
  co_return co_await prepare_package_review<Timer>(call, services, std::move(**download), profile);
}

template <class Timer>
asio::awaitable<CommandAnswer> prepare_from_path(const CommandCall& call, const ExtensionServices& services,
                                                 std::string path) {
  const auto context = co_await ask_window_context<Timer>(call);
  if (!context) co_return failure_text(context.error());
  ExtensionPackageSource source;
  source.path = std::move(path);
  source.from_file = true;
  co_return co_await prepare_package_review<Timer>(call, services, std::move(source), context->profile);
}

// One change through the manager: a slot, then the catalog work on the blocking pool, which lets go of the slot as
// it ends.
asio::awaitable<CommandAnswer> apply_change(const ExtensionServices& services, core::ids::ProfileId profile,
                                            std::string id, ExtensionChange change);
asio::awaitable<CommandAnswer> confirm_claimed(const ExtensionServices& services, ClaimedExtensionReview claimed,
                                               ExtensionRegistration registration,
                                               const std::expected<app::ExtensionContext, std::string>& context);

template <class Timer>
asio::awaitable<CommandAnswer> change_body(const CommandCall& call, std::string id,
                                           std::optional<ExtensionChange> change) {
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return failure_text(kExtensionsUnavailableText);
  if (!change) co_return failure_text(kUnknownSiteAccessText);
  const auto services = extension_services(call);
  if (!services) co_return failure_text(services.error());
  const auto context = co_await ask_window_context<Timer>(call);
  if (!context) co_return failure_text(context.error());
  co_return co_await apply_change(*services, context->profile, std::move(id), std::move(*change));
}

}  // namespace extension_install

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_prepare_body(const CommandCall& call) {
  namespace xi = extension_install;
  auto tab_text = future_argument<std::string>(call, 0);
  if (!tab_text) co_return std::move(tab_text).error();
  if (!xi::install_gate_admits(call)) co_return failure_text(kExtensionsUnavailableText);
  const auto tab = xi::tab_of(*tab_text);
  if (!tab) co_return failure_text(kInvalidTabText);
  const auto services = xi::extension_services(call);
  if (!services) co_return failure_text(services.error());
  const auto context = co_await xi::ask_window_context<Timer>(call, *tab);
  if (!context) co_return failure_text(context.error());
  if (!context->page) co_return failure_text(kOpenStorePageText);
  auto id = core::extension_id_of_store_url(*context->page);
  if (!id) co_return failure_text(kNotExtensionPageText);
  co_return co_await xi::prepare_from_store<Timer>(call, *services, std::move(*id), context->profile);
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_prepare_file_body(const CommandCall& call) {
  namespace xi = extension_install;
  auto path = future_argument<std::string>(call, 0);
  if (!path) co_return std::move(path).error();
  if (!xi::install_gate_admits(call)) co_return failure_text(kExtensionsUnavailableText);
  const auto services = xi::extension_services(call);
  if (!services) co_return failure_text(services.error());
  co_return co_await xi::prepare_from_path<Timer>(call, *services, std::move(*path));
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_choose_file_body(const CommandCall& call) {
  namespace xi = extension_install;
  const auto folder = future_argument<bool>(call, 0);
  if (!folder) co_return folder.error();
  if (!xi::install_gate_admits(call)) co_return failure_text(kExtensionsUnavailableText);
  const auto services = xi::extension_services(call);
  if (!services) co_return failure_text(services.error());
  const auto chooser = installed_state<platform::host::BlockingFileChooser>(call);
  if (!chooser) co_return failure_text(kFileNotChosenText);
  const auto chosen = co_await run_blocking_job(
      [chooser, request = xi::package_dialog(*folder)]() mutable { return choose_local_file(*chooser, request); });
  if (!chosen) co_return failure_text(kFileNotChosenText);
  if (!*chosen || (*chosen)->empty()) co_return answer_json("null");
  co_return co_await xi::prepare_from_path<Timer>(call, *services, std::move(**chosen));
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_review_update_body(const CommandCall& call) {
  namespace xi = extension_install;
  auto id = future_argument<std::string>(call, 0);
  if (!id) co_return std::move(id).error();
  if (!xi::install_gate_admits(call)) co_return failure_text(kExtensionsUnavailableText);
  const auto services = xi::extension_services(call);
  if (!services) co_return failure_text(services.error());
  const auto context = co_await xi::ask_window_context<Timer>(call);
  if (!context) co_return failure_text(context.error());
  if (!core::parse_extension_id(*id)) co_return failure_text(kNotInstalledText);
  co_return co_await xi::prepare_from_store<Timer>(call, *services, std::move(*id), context->profile);
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_confirm_body(const CommandCall& call) {
  namespace xi = extension_install;
  const auto id = future_argument<std::string>(call, 0);
  if (!id) co_return id.error();
  const auto review_id = future_argument<std::string>(call, 1);
  if (!review_id) co_return review_id.error();
  if (!xi::install_gate_admits(call)) co_return failure_text(kExtensionsUnavailableText);
  const auto services = xi::extension_services(call);
  if (!services) co_return failure_text(services.error());
  auto claimed = services->extensions->claim_pending_review(*review_id, *id);
  if (!claimed) co_return failure_text(claimed.error());
  auto registration = services->extensions->register_pending_installation(claimed->pending);
  if (!registration) {
    co_await xi::discard_on_pool(services->extensions, std::move(claimed->pending));
    co_return failure_text(registration.error());
  }
  const auto context = co_await xi::ask_window_context<Timer>(call);
  co_return co_await xi::confirm_claimed(*services, std::move(*claimed), std::move(*registration), context);
}

// Refused callers and unknown reviews alike answer null: a cancel never fails once its argument is read.
asio::awaitable<CommandAnswer> web_extension_cancel_body(const CommandCall& call);

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_set_enabled_body(const CommandCall& call) {
  auto id = future_argument<std::string>(call, 0);
  if (!id) co_return std::move(id).error();
  const auto enabled = future_argument<bool>(call, 1);
  if (!enabled) co_return enabled.error();
  co_return co_await extension_install::change_body<Timer>(
      call, std::move(*id), ExtensionChange{ExtensionChangeKind::SetEnabled, *enabled, std::nullopt});
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_set_pinned_body(const CommandCall& call) {
  auto id = future_argument<std::string>(call, 0);
  if (!id) co_return std::move(id).error();
  const auto pinned = future_argument<bool>(call, 1);
  if (!pinned) co_return pinned.error();
  co_return co_await extension_install::change_body<Timer>(
      call, std::move(*id), ExtensionChange{ExtensionChangeKind::SetPinned, *pinned, std::nullopt});
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_set_access_body(const CommandCall& call) {
  auto id = future_argument<std::string>(call, 0);
  if (!id) co_return std::move(id).error();
  const auto mode = future_argument<std::string>(call, 1);
  if (!mode) co_return mode.error();
  auto sites = future_argument<extension_install::AccessSites>(call, 2);
  if (!sites) co_return std::move(sites).error();
  co_return co_await extension_install::change_body<Timer>(
      call, std::move(*id), extension_install::access_change(*mode, std::move(sites->sites)));
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> web_extension_uninstall_body(const CommandCall& call) {
  auto id = future_argument<std::string>(call, 0);
  if (!id) co_return std::move(id).error();
  co_return co_await extension_install::change_body<Timer>(
      call, std::move(*id), ExtensionChange{ExtensionChangeKind::Uninstall, false, std::nullopt});
}

// The record is handed on exactly as the front-end sent it: the manager grants only a pending request equal to it.
asio::awaitable<CommandAnswer> web_extension_answer_access_body(const CommandCall& call);

// The body of one of these commands, or none for any other.
AsyncCommandBody extension_future_body(std::string_view name);

}  // namespace nomvel::desktop
