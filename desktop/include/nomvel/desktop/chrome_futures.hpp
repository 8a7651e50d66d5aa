#pragma once
// The browser frame's asynchronous commands: the profiles list asked of the shell, the photo picked for a profile's
// avatar, a tab's page source, and the sidebar and swipe commands that only check their caller and arguments. Every
// wait for the shell runs on the runtime's timer under a limit, so a shell that keeps a reply object holds no thread:
// the blocking pool is kept for the file chooser and the picture's reading and conversion.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/ports/profile_avatar.hpp"
#include "nomvel/app/shell/page_source.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform::host {
class BlockingFileChooser;
struct FileDialogRequest;
}

namespace nomvel::desktop {

// For a blocking-pool job: the file the person chose in `chooser`, none when they closed it without a choice, an
// empty path for a location that is no local file; throws when no chooser could be shown.
std::optional<std::string> choose_local_file(platform::host::BlockingFileChooser& chooser,
                                             platform::host::FileDialogRequest request);

// ---- profiles_get -------------------------------------------------------------------------------------------------

// The shell answers the profiles list from its own state, like the other eight-second reads; a shell that never
// answers ends the wait here instead of holding anything for good.
inline constexpr std::chrono::seconds kProfilesReplyLimit{8};

// ---- page_source --------------------------------------------------------------------------------------------------

// The page-source request (kind 25) for the item named by `id`: either case, exactly 26 characters; none for any
// other text.
std::optional<app::ShellMessage> page_source_request(std::string_view id);
// The view of a record the shell answered; the engine's flag marks a source it cut at the most it reads.
core::work::commands::PageSourceView page_source_view(const app::PageSourceRecord& record);

// ---- profile_avatar_pick ------------------------------------------------------------------------------------------

inline constexpr std::string_view kAvatarPickerTitle = "Choose a Photo";
inline constexpr std::string_view kAvatarPickerFilterName = "Images";
inline constexpr std::string_view kAvatarPickerExtensions[] = {"png", "jpg", "jpeg", "webp", "gif"};

// The picture read from the chosen file: none for an entry that is not a regular file (a link is refused, never
// followed), a file above 33,554,432 bytes, a read error, or bytes that do not convert to an avatar picture.
app::ProfilePhoto read_avatar_picture(platform::FileSystem& files, const std::string& path);

// A picked photo: the chooser waited on and the chosen file read on the blocking pool, the pending pick replaced.
// The chooser and the file system are parameters for the tests.
asio::awaitable<CommandAnswer> run_avatar_pick(const CommandCall& call, platform::host::BlockingFileChooser* chooser,
                                               platform::FileSystem& files = platform::real_file_system());

// ---- Bodies -------------------------------------------------------------------------------------------------------

// Caller admitted among the browser windows while commands are still open.
bool admit_open_browser_future(const CommandCall& call);

// The bodies that wait for the shell, on a timer type the tests replace with the manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_profiles_get(const CommandCall& call) {
  const auto services = installed_state<AppServices>(call);
  // The invoking window is worked out before the admission, as the shell scope of the request.
  const auto shell = services ? std::optional(window_scoped_shell(call, services->shell)) : std::nullopt;
  if (!admit_open_browser_future(call) || !shell) co_return answer_json("null");
  auto receiver = app::request_shell_kind_61(*shell);
  auto reply =
      co_await app::wait_for_reply_within<app::ShellBytes, Timer>(receiver, *shell_reply_limit(call.command.name));
  if (!reply || reply->empty()) co_return answer_json("null");
  auto view = json::read<ipc::ProfilesView>(
      std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()), json::persisted);
  if (!view) co_return answer_json("null");
  co_return answer_value(*view);
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_page_source(const CommandCall& call) {
  const auto id = future_argument<std::string>(call, 0);
  if (!id) co_return id.error();
  const CommandAnswer none = answer_json("null");
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return none;
  if (commands_closed(call.context)) co_return none;
  auto request = page_source_request(*id);
  const auto services = installed_state<AppServices>(call);
  if (!request || !services) co_return none;
  auto reply = co_await request_shell_reply<app::PageSourceReply, Timer>(
      window_scoped_shell(call, services->shell), std::move(*request), app::kPageSourceReplyAt,
      *shell_reply_limit(call.command.name));
  if (!reply || !*reply) co_return none;
  co_return answer_value(page_source_view(**reply));
}

// The body of one of these commands, or none for any other.
AsyncCommandBody chrome_future_body(std::string_view name);

}  // namespace nomvel::desktop
