#pragma once
// The person's Work memories on the desktop: the admission every personal command passes (its caller, the program
// not closing, the canonical profile), the store's answers as the personal store's replies, and the two memories
// commands over the profile's Work tables.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <expected>
#include <memory>
#include <string_view>

#include "nomvel/app/work_personal/memories_view.hpp"
#include "nomvel/app/work_personal/personal_store.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/store/hub/work_call.hpp"

namespace nomvel::desktop {

// The caller under `command` among the browser windows, then `Shutdown` once the program closes, then the canonical
// profile (`Invalid`); the profile it names.
std::expected<core::ids::ProfileId, ipc::work::WorkFailureV1> admit_personal_work_call(const CommandCall& call,
                                                                                        std::string_view command,
                                                                                        std::string_view expected);

// The store's answer to a personal request as its reply; none for an answer of another kind.
std::optional<app::work_personal::PersonalStoreReply> personal_store_reply(store::WorkCallAnswer answer);

// Requesters the storage port can answer, which hand the reply on for the profile they were made for.
std::shared_ptr<app::work_personal::PersonalAnswerPort> store_personal_answers();

// The personal store of the running program: its shell and the store's answers.
std::shared_ptr<app::work_personal::PersonalStore> program_personal_store(const CommandCall& call);

asio::awaitable<CommandAnswer> work_memories_body(const CommandCall& call);
asio::awaitable<CommandAnswer> work_change_memory_body(const CommandCall& call);

}  // namespace nomvel::desktop
