/*
 * Answers the two memories commands and supplies the pieces that carry a personal request to the
 * work store and back. A command body reads its arguments, then memories_answer admits the call,
 * fetches the program's personal store and awaits the view. That store is given an answer port
 * that makes requesters; a requester turns the store's answer into a personal reply and sends it
 * with the profile it was made for. Admission comes before the store is fetched, so a refused call
 * does not get that far.
 */
#include "nomvel/desktop/work_memories.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/async_command_group.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/desktop/work_commands.hpp"

namespace nomvel::desktop {

namespace {

namespace wp = app::work_personal;
namespace pr = wp::personal_reply;
namespace mo = store::work_memory_outcome;
using ipc::work::WorkFailureV1;

// Folds the store's refusals into the failures the commands can report. Leaving the switch by
// break, or with a value it does not name, ends in Unavailable.
WorkFailureV1 memory_store_failure(store::WorkStoreRefusal refusal) {
  switch (refusal) {
    case store::WorkStoreRefusal::Invalid: return WorkFailureV1::Invalid;
    case store::WorkStoreRefusal::Capacity: return WorkFailureV1::Capacity;
    case store::WorkStoreRefusal::Conflict: return WorkFailureV1::Conflict;
    case store::WorkStoreRefusal::NotFound: return WorkFailureV1::NotFound;
    // A failed commit is a storage failure like any other to the person: the memory tables answer it so.
    case store::WorkStoreRefusal::StorageFailure:
    case store::WorkStoreRefusal::CommitFailed: break;
  }
  return WorkFailureV1::Unavailable;
}

// Empty is returned in one case, a Memory outcome that holds no memory; a refusal becomes a Failed
// reply instead. The outcome is taken by value so that its contents can be moved out.
std::optional<wp::PersonalStoreReply> memory_outcome_reply(store::WorkMemoryOutcome outcome) {
  return std::visit(
      [](auto&& o) -> std::optional<wp::PersonalStoreReply> {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, mo::Memory>) {
          if (!o.memory) return std::nullopt;
          return pr::Memory{std::move(*o.memory)};
        } else if constexpr (std::is_same_v<O, mo::Memories>) {
          return pr::Memories{std::move(o.memories)};
        } else if constexpr (std::is_same_v<O, mo::Consent>) {
          // The answer's number is the index, so this table has to keep the order of the store's
          // enum and grow with it: number 0 gives Yes and number 2 gives NotAsked.
          constexpr wp::PersonalConsent kAnswers[] = {wp::PersonalConsent::Yes, wp::PersonalConsent::No,
                                                      wp::PersonalConsent::NotAsked};
          return pr::Consent{kAnswers[static_cast<std::size_t>(o.answer)]};
        } else if constexpr (std::is_same_v<O, mo::Done>) {
          return pr::Done{};
        } else {
          // This branch takes whatever alternative is left and reads its refusal, so a new
          // alternative without that member stops the build here.
          return pr::Failed{memory_store_failure(o.refusal)};
        }
      },
      std::move(outcome));
}

// The member pointer picks the time field, which lets two entry types with different names for it
// share one loop. The texts are moved out of the entries, which are taken by value for that
// reason.
template <class Entry, class Visited>
pr::Visits personal_visits(std::vector<Entry> entries, Visited visited) {
  pr::Visits out;
  out.visits.reserve(entries.size());
  for (Entry& entry : entries) out.visits.push_back({std::move(entry.url), std::move(entry.title), entry.*visited});
  return out;
}

// Hears one personal request's outcome for the profile it was sent for. The personal commands never take the
// observation detour, so an observation coming back is a request this requester cannot serve.
class PersonalStoreRequester final : public WorkStoreAnswerSink {
 public:
  PersonalStoreRequester(core::ids::ProfileId profile, base::ReplySender<wp::PersonalStoreHeard> sender)
      : profile_(profile), sender_(std::move(sender)) {}
  // A refusal carries its code and no profile, while an answer carries the profile and no code. A
  // profile without a reply means that personal_store_reply could make nothing of the answer.
  void refuse(std::uint8_t code) override { sender_.send(wp::PersonalStoreHeard{code, std::nullopt, std::nullopt}); }
  void observed(core::ids::ProfileId, const core::work::store::WorkStoreRequest&,
                std::shared_ptr<const app::WorkObservation>) override {
    refuse(app::kWorkGateUnanswerable);
  }
  void answered(store::WorkCallAnswer answer, const app::WorkStoreReplyContext&) override {
    sender_.send(wp::PersonalStoreHeard{std::nullopt, profile_, personal_store_reply(std::move(answer))});
  }

 private:
  core::ids::ProfileId profile_;
  base::ReplySender<wp::PersonalStoreHeard> sender_;
};

// Holds no state, so one port can serve requests for different profiles: what belongs to a request
// lives in the requester made for it.
class StorePersonalAnswers final : public wp::PersonalAnswerPort {
 public:
  std::unique_ptr<app::WorkStoreRequester> requester(core::ids::ProfileId profile,
                                                     base::ReplySender<wp::PersonalStoreHeard> sender) override {
    return std::make_unique<PersonalStoreRequester>(profile, std::move(sender));
  }
};

// Both memories commands: the admission, then the change and the listing through the program's personal store.
asio::awaitable<CommandAnswer> memories_answer(const CommandCall& call, std::string expected,
                                               wp::WorkMemoryQueryV1 query,
                                               std::optional<wp::WorkMemoryChangeV1> change) {
  // Admission only views expected; the string is moved into the view further down, once this call
  // is done with it.
  auto admitted = admit_personal_work_call(call, call.command.name, expected);
  const auto personal = admitted ? program_personal_store(call) : nullptr;
  if (!personal) {
    // Two causes meet here: a refused admission keeps its own failure, and an admitted call with
    // no store becomes Unavailable.
    co_return answer_value(wp::refused_memories_view(std::move(expected),
                                                     admitted ? WorkFailureV1::Unavailable : admitted.error()));
  }
  // The shared pointer stays in this coroutine's frame, so the store lives until the awaited view
  // is built.
  co_return answer_value(co_await wp::build_work_memories_view(
      *personal, {std::move(admitted), std::move(expected), std::move(query), std::move(change)}));
}

}  // namespace

// The order of the checks decides which failure a caller sees: one that is not admitted gets
// Unavailable even with a malformed id, and an admitted one gets Shutdown before its id is parsed.
std::expected<core::ids::ProfileId, WorkFailureV1> admit_personal_work_call(const CommandCall& call,
                                                                            std::string_view command,
                                                                            std::string_view expected) {
  // A command of a group (the memories, the two site lists) admits and is logged under its group's name.
  if (!admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows,
                           command_admission_name(command))) {
    return std::unexpected(WorkFailureV1::Unavailable);
  }
  if (commands_closed(call.context)) return std::unexpected(WorkFailureV1::Shutdown);
  const auto profile = core::parse_canonical_ulid(expected);
  if (!profile) return std::unexpected(WorkFailureV1::Invalid);
  return core::ids::ProfileId(*profile);
}

// Empty marks an answer of a kind not handled here, or a memory outcome with nothing in it. Both
// history kinds become Visits, one timed by visited_at and the other by last_visit.
std::optional<wp::PersonalStoreReply> personal_store_reply(store::WorkCallAnswer answer) {
  namespace answer_kind = store::work_call_answer;
  if (auto* memories = std::get_if<answer_kind::Memories>(&answer)) return memory_outcome_reply(std::move(memories->outcome));
  if (auto* page = std::get_if<answer_kind::HistoryPage>(&answer)) {
    return personal_visits(std::move(page->entries), &store::HistoryEntry::visited_at);
  }
  if (auto* recent = std::get_if<answer_kind::RecentHistory>(&answer)) {
    return personal_visits(std::move(recent->entries), &store::RecentHistoryEntry::last_visit);
  }
  if (const auto* failure = std::get_if<answer_kind::Failure>(&answer)) {
    return pr::Failed{wp::personal_failure_of_code(failure->code)};
  }
  return std::nullopt;
}

std::shared_ptr<wp::PersonalAnswerPort> store_personal_answers() { return std::make_shared<StorePersonalAnswers>(); }

// Each call makes a new store object around the shell that the services hold. Null means that
// there is no manager or that its state has no services yet, so callers must check for it.
std::shared_ptr<wp::PersonalStore> program_personal_store(const CommandCall& call) {
  const auto manager = call.context.app().manager;
  const auto services = manager ? manager->state.try_state<AppServices>() : nullptr;
  if (!services) return nullptr;
  return std::make_shared<wp::ShellPersonalStore<>>(wp::PersonalStoreServices{services->shell, store_personal_answers()});
}

asio::awaitable<CommandAnswer> work_memories_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto query = future_argument<wp::WorkMemoryQueryV1>(call, 1);
  if (!query) co_return query.error();
  // Passing no change turns the shared path into a plain listing.
  co_return co_await memories_answer(call, std::move(*expected), std::move(*query), std::nullopt);
}

// Arguments are read by position, 0 to 2, and the first that fails ends the command with its own
// error, before admission and before the change is passed on.
asio::awaitable<CommandAnswer> work_change_memory_body(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  auto query = future_argument<wp::WorkMemoryQueryV1>(call, 1);
  if (!query) co_return query.error();
  auto change = future_argument<wp::WorkMemoryChangeV1>(call, 2);
  if (!change) co_return change.error();
  co_return co_await memories_answer(call, std::move(*expected), std::move(*query), std::move(*change));
}

}  // namespace nomvel::desktop
