#pragma once
// The body of `media_open`: a media resource of the profile, opened from its stored blob with the desktop's default
// application. Only the record's own digest names the file; the front-end names the record, never a path.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/chrome_futures.hpp"
#include "nomvel/desktop/media_operations.hpp"
#include "nomvel/desktop/resource_call.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/platform/desktop_opener.hpp"
#include "nomvel/store/media/record_media.hpp"

namespace nomvel::desktop {

// The program's opener of media files; managed state may hold another, which is used instead.
platform::DesktopOpener& media_opener();

// The stored record of `id`, read as the front-end's resource calls read it; none for a refusal or no answer.
template <class Timer>
asio::awaitable<std::optional<core::resources::ResourceRecord>> read_media_record(const app::ShellActorHandle& shell,
                                                                                  core::ids::ProfileId profile,
                                                                                  std::string id,
                                                                                  platform::Clock& clock) {
  PreparedResourceCall prepared{shell, core::resources::call::Get{std::move(id)}, profile,
                                clock.now() + kResourceCallReplyLimit};
  if (!core::resources::resource_call_is_valid(prepared.call)) co_return std::nullopt;
  auto permit = co_await wait_for_call_permit<Timer>(resource_call_gate(), clock, clock.now() + kResourceCallPermitWait);
  if (!permit) co_return std::nullopt;
  auto ends = base::make_reply<core::resources::ResourceReply>(clock);
  app::ResourceCallReply reply([sender = std::move(ends.sender)](core::resources::ResourceReply answer) mutable {
    sender.send(std::move(answer));
  });
  if (!app::try_send_to_shell_actor(shell,
                                    resource_call_message(std::move(prepared), std::move(reply), std::move(*permit)))) {
    co_return std::nullopt;
  }
  auto answer =
      co_await app::wait_for_reply_within<core::resources::ResourceReply, Timer>(ends.receiver, kResourceCallReplyLimit);
  if (!answer) co_return std::nullopt;
  auto* record = std::get_if<core::resources::response::Record>(&answer->response);
  if (record == nullptr) co_return std::nullopt;
  co_return std::move(record->record);
}

template <class Timer>
asio::awaitable<CommandAnswer> run_media_open(const CommandCall& call, platform::Clock& clock) {
  const auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto id = future_argument<std::string>(call, 1);
  if (!id) co_return id.error();
  const CommandAnswer refused = answer_value(false);
  if (!admit_open_browser_future(call)) co_return refused;
  // The shell is never asked for a name that is not a record's own canonical text.
  if (!core::is_canonical_id_text(*id)) co_return refused;
  const auto profile = core::parse_canonical_ulid(*expected);
  const auto services = installed_state<AppServices>(call);
  const auto folder = installed_state<MediaFolder>(call);
  const auto reveal = installed_state<FileManagerReveal>(call);
  if (!profile || !services || !folder || !reveal) co_return refused;
  const auto record = co_await read_media_record<Timer>(window_scoped_shell(call, services->shell),
                                                        core::ids::ProfileId(*profile), std::move(*id), clock);
  const auto* media = record ? std::get_if<core::resources::content::Media>(&record->draft.content) : nullptr;
  if (media == nullptr || record->trashed) co_return refused;
  // Stored files are named by the lower-case digest, and names here are case-sensitive.
  const auto path = store::record_media_path(folder->path, core::ids::ProfileId(*profile),
                                             core::utf8::ascii_lower(media->asset.digest));
  if (!path) co_return refused;
  std::shared_ptr<platform::DesktopOpener> opener = installed_state<platform::DesktopOpener>(call);
  co_return answer_value((co_await run_blocking_job([path = *path, reveal, opener] {
                           return is_plain_file(path) &&
                                  open_path_in_shell(path, false, opener ? *opener : media_opener(), *reveal);
                         })).value_or(false));
}

}  // namespace nomvel::desktop
