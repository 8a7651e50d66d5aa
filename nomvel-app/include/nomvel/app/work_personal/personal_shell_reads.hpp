#pragma once
// The personal tools' reads of the person's notes, tasks and open tabs through the shell: the notes library's search
// and read forms of its call, the task lists' listing, and the tabs of the focused window's active space. Each waits at
// most 10 seconds on the runtime; a closed slot, a late answer or one that does not read is a failed request.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/lookup/task_note.hpp"
#include "nomvel/app/work_personal/personal_dispatch.hpp"

namespace nomvel::app::work_personal {

// The notes library's answer as the tools read it, with the profile it names; none when it does not read.
std::optional<PersonalNotesHeard> personal_notes_of(std::string_view reply);
std::optional<PersonalNoteHeard> personal_note_of(std::string_view reply);
// The task lists' answer with the profile it names; none when it does not read.
std::optional<PersonalTasksHeard> personal_tasks_of(std::string_view reply);
// The shell's open-tab list; none when it does not read.
std::optional<std::vector<PersonalTab>> personal_tabs_of(std::string_view reply);

template <class Timer = asio::steady_timer>
class ShellPersonalReads final : public PersonalShellReads {
 public:
  explicit ShellPersonalReads(ShellActorHandle shell) : shell_(std::move(shell)) {}

  asio::awaitable<std::optional<PersonalNotesHeard>> search_notes(core::ids::ProfileId profile, std::string words,
                                                                  std::uint16_t limit) override {
    auto receiver = request_note_listing(shell_, profile, core::notes::NoteQuery{std::move(words), false, {}, limit});
    const auto bytes = co_await wait_for_reply_within<ShellBytes, Timer>(receiver, kPersonalStoreLimit);
    if (!bytes) co_return std::nullopt;
    co_return personal_notes_of(text_of(*bytes));
  }
  asio::awaitable<std::optional<PersonalNoteHeard>> read_note(core::ids::ProfileId profile, std::string id) override {
    auto receiver = request_note_read(shell_, profile, std::move(id));
    const auto bytes = co_await wait_for_reply_within<ShellBytes, Timer>(receiver, kPersonalStoreLimit);
    if (!bytes) co_return std::nullopt;
    co_return personal_note_of(text_of(*bytes));
  }
  asio::awaitable<std::optional<std::vector<PersonalTab>>> window_tabs(core::ids::ProfileId profile) override {
    auto receiver = request_shell_kind_143(shell_, profile.value().hi, profile.value().lo);
    const auto bytes = co_await wait_for_reply_within<ShellBytes, Timer>(receiver, kPersonalStoreLimit);
    if (!bytes) co_return std::nullopt;
    co_return personal_tabs_of(text_of(*bytes));
  }
  asio::awaitable<std::optional<PersonalTasksHeard>> list_tasks(core::ids::ProfileId profile,
                                                                core::resources::TaskQuery query) override {
    auto receiver = request_task_listing(shell_, profile, query);
    const auto bytes = co_await wait_for_reply_within<ShellBytes, Timer>(receiver, kPersonalStoreLimit);
    if (!bytes) co_return std::nullopt;
    co_return personal_tasks_of(text_of(*bytes));
  }

 private:
  static std::string_view text_of(const ShellBytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  ShellActorHandle shell_;
};

extern template class ShellPersonalReads<asio::steady_timer>;

}  // namespace nomvel::app::work_personal
