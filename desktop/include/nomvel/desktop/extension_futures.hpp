#pragma once
// The Extensions page's commands: the list of a profile's installed extensions, an extension's options page, and
// the retry of one installation that failed. Each asks the shell for the calling window's extension profile first,
// and every wait for the shell has its limit. At most eight extension operations run at once in the process, and one
// retry at a time.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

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
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/settings_futures.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kExtensionsUnavailableText = "Extensions are unavailable in this build.";
inline constexpr std::string_view kExtensionsBusyText = "Extensions are busy. Try again in a moment.";
inline constexpr std::string_view kBrowserUnavailableText = "The browser is unavailable.";
inline constexpr std::string_view kNotInThisWindowText = "Extensions can't be installed in this window.";
inline constexpr std::string_view kBrowserDidNotRespondText = "The browser did not respond.";
inline constexpr std::string_view kInvalidProfileText = "Invalid profile.";
inline constexpr std::string_view kInvalidInstallationText = "Invalid installation.";
inline constexpr std::string_view kRetryRunningText = "Another extension retry is still running. Try again shortly.";
inline constexpr std::string_view kExtensionProfileChangedText =
    "The extension profile changed. Open Extensions again.";
inline constexpr std::string_view kInstalledExtensionChangedText =
    "The installed extension changed. Open Extensions again.";
inline constexpr std::string_view kExtensionStateUnavailableText = "Extension state is unavailable.";
inline constexpr std::string_view kExtensionNeverStartedText =
    "The browser could not start this extension. Retry to start it again.";

// How long the commands wait for the shell's answers, read from its own state like the other eight-second reads.
inline constexpr std::chrono::seconds kExtensionContextReplyLimit{8};
inline constexpr std::chrono::seconds kLiveExtensionsReplyLimit{8};

// The process's extension operations: at most eight at once; a ninth is refused at once rather than queued.
inline constexpr std::uint32_t kMaxExtensionOperations = 8;
class ExtensionOperationSlot {
 public:
  ExtensionOperationSlot(ExtensionOperationSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ExtensionOperationSlot& operator=(ExtensionOperationSlot&&) = delete;
  ExtensionOperationSlot(const ExtensionOperationSlot&) = delete;
  ~ExtensionOperationSlot();

 private:
  friend std::expected<ExtensionOperationSlot, std::string_view> acquire_extension_operation_slot();
  ExtensionOperationSlot() = default;
  bool held_ = true;
};
std::expected<ExtensionOperationSlot, std::string_view> acquire_extension_operation_slot();
std::uint32_t extension_operations_running();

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

// The body of one of these commands, or none for any other.
AsyncCommandBody extension_future_body(std::string_view name);

}  // namespace nomvel::desktop
