/*
 * Applies an optional change to a person's memories and answers with the list as it stands
 * afterwards. build_work_memories_view turns the change into a store command through
 * memory_change_step, sends it, and then sends a separate listing request. A refused text sends no
 * command but is still answered with the list, while a failed change ends the call with the
 * failure alone. The two store calls run in that order so that the list reflects the change.
 */
#include "nomvel/app/work_personal/memories_view.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_personal {

namespace {

namespace pr = core::work::personal::personal_request;
namespace mc = ipc::work::personal::memory_change;
using core::work::personal::MemoryTextVerdict;

// The command a change sends, or the refusal of its text; none for a change that sends nothing.
struct MemoryChangeStep {
  // Each return of memory_change_step fills exactly one of the two fields.
  std::optional<PersonalRequest> command;
  std::optional<WorkMemoryRefusalV1> refused;
};

// Takes the change by value and moves its text and id into the command.
MemoryChangeStep memory_change_step(WorkMemoryChangeV1 change) {
  return std::visit(
      [](auto&& c) -> MemoryChangeStep {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, mc::Add> || std::is_same_v<C, mc::Edit>) {
          // Only added and edited texts are judged, and this happens before the text is moved
          // away.
          if (auto refused = memory_refusal_of(core::work::personal::memory_text_verdict(c.text))) {
            return {std::nullopt, refused};
          }
          if constexpr (std::is_same_v<C, mc::Add>) {
            // Written by the person: no Work and no execution; the store stamps the time.
            return {pr::Remember{core::new_time_ordered_id(), std::move(c.text), c.memory, std::nullopt, std::nullopt},
                    std::nullopt};
          } else {
            return {pr::EditMemory{std::move(c.id), std::move(c.text), c.memory}, std::nullopt};
          }
        } else if constexpr (std::is_same_v<C, mc::Forget>) {
          return {pr::ForgetMemory{std::move(c.id)}, std::nullopt};
        } else {
          // This branch takes whatever was not matched above, so a new kind of change needs its
          // own branch before it or it would forget everything.
          return {pr::ForgetAllMemories{}, std::nullopt};
        }
      },
      std::move(change));
}

// Why an answer to a change means it was not made: the store's failure, or what the change expected and did not get.
std::optional<WorkFailureV1> memory_change_failure(const PersonalRequest& sent, const PersonalStoreReply& reply) {
  // A failure named by the store wins over the one inferred from the kind of reply.
  if (const auto* failed = std::get_if<personal_reply::Failed>(&reply)) return failed->failure;
  const bool memory = std::holds_alternative<personal_reply::Memory>(reply);
  if (std::holds_alternative<pr::Remember>(sent) && !memory) return WorkFailureV1::Invalid;
  // Remember and EditMemory must be answered with a memory. An edit without one means that its id
  // was not found, whereas for an addition it is Invalid. The two forget commands count as made on
  // any reply other than Failed.
  if (std::holds_alternative<pr::EditMemory>(sent) && !memory) return WorkFailureV1::NotFound;
  return std::nullopt;
}

bool holds_only_white_space(std::string_view text) { return core::utf8::trim_white_space(text).empty(); }

}  // namespace

WorkMemoryResponseV1 refused_memories_view(std::string profile, WorkFailureV1 failure) {
  WorkMemoryResponseV1 out;
  out.profile = std::move(profile);
  out.error = failure;
  return out;
}

// Returns nothing for an accepted text, which callers read as leave to go on.
std::optional<WorkMemoryRefusalV1> memory_refusal_of(MemoryTextVerdict verdict) {
  switch (verdict) {
    case MemoryTextVerdict::Empty: return WorkMemoryRefusalV1::Empty;
    case MemoryTextVerdict::TooLong: return WorkMemoryRefusalV1::TooLong;
    case MemoryTextVerdict::ControlCharacter: return WorkMemoryRefusalV1::Lines;
    case MemoryTextVerdict::LooksSecret: return WorkMemoryRefusalV1::Secret;
    case MemoryTextVerdict::Accepted: break;
  }
  return std::nullopt;
}

asio::awaitable<WorkMemoryResponseV1> build_work_memories_view(PersonalStore& store, WorkMemoriesRequest request) {
  if (!request.admitted) co_return refused_memories_view(std::move(request.profile), request.admitted.error());
  // The store is addressed with the admitted id. The profile text of the request is only echoed in
  // the answer.
  const core::ids::ProfileId profile = *request.admitted;
  WorkMemoryResponseV1 out;
  out.profile = std::move(request.profile);
  if (request.change) {
    auto step = memory_change_step(std::move(*request.change));
    out.refused = step.refused;
    if (step.command) {
      // The command is moved into the store call, so a copy stays behind to tell which reply was
      // expected.
      const PersonalRequest sent = *step.command;
      const auto reply = co_await store.call(profile, std::move(*step.command));
      if (const auto failure = memory_change_failure(sent, reply)) co_return refused_memories_view(std::move(out.profile), *failure);
    }
  }
  std::optional<std::string> words;
  // A blank search counts as none and lists without words. Any other search is passed on
  // untrimmed, so " tea " keeps its spaces.
  if (request.query.query && !holds_only_white_space(*request.query.query)) words = std::move(request.query.query);
  // The listing is capped at kMemoriesViewLimit and carries the work filter of the query whether
  // or not there are words.
  auto listed = co_await store.call(profile, pr::ListMemories{std::move(words), kMemoriesViewLimit, request.query.work});
  if (auto* memories = std::get_if<personal_reply::Memories>(&listed)) {
    out.memories = std::move(memories->memories);
  } else if (const auto* failed = std::get_if<personal_reply::Failed>(&listed)) {
    out.error = failed->failure;
  } else {
    // A reply that is neither a list nor a failure is reported as Invalid, so an empty list
    // without an error means that the store returned no memories.
    out.error = WorkFailureV1::Invalid;
  }
  co_return out;
}

}  // namespace nomvel::app::work_personal
