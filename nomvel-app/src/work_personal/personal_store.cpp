/*
 * Sends personal commands to the Work store and turns what comes back into a reply or a failure.
 * submit_personal_command checks the command, takes an admission slot and posts an envelope that
 * carries the command, the sending end of a reply and the slot, while its caller keeps the
 * receiving end. personal_reply_of maps what was heard, or how the wait ended, to one reply. The
 * memory coroutines go through PersonalStore::call and narrow its reply to the shape they asked
 * for.
 */
#include "nomvel/app/work_personal/personal_store.hpp"

#include <utility>

#include "nomvel/app/actor/workers.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_personal {

namespace {

namespace pr = core::work::personal::personal_request;

// One admitted Work command: the slot is given back when the last holder lets go, wherever the envelope ends.
class PersonalAdmission {
 public:
  // Build this only after admit_work_command has succeeded on the same workers: the destructor
  // gives a slot back without checking that one was taken.
  explicit PersonalAdmission(std::shared_ptr<AppWorkerSet> workers) : workers_(std::move(workers)) {}
  ~PersonalAdmission() { release_work_command_admission(workers_->work_admission); }
  PersonalAdmission(const PersonalAdmission&) = delete;
  PersonalAdmission& operator=(const PersonalAdmission&) = delete;

 private:
  // Shared ownership keeps work_admission alive until the slot is given back, even when the shell
  // has let go of its workers.
  std::shared_ptr<AppWorkerSet> workers_;
};

}  // namespace

WorkFailureV1 personal_failure_of_code(std::uint8_t code) {
  // The gate's and the store's codes are the positions of the failures.
  if (code > static_cast<std::uint8_t>(WorkFailureV1::ReviewRequired)) return WorkFailureV1::Unavailable;
  return static_cast<WorkFailureV1>(code);
}

bool personal_command_passes(const PersonalRequest& command) {
  if (core::work::personal::personal_request_is_valid(command) != core::work::kAccepted) return false;
  if (const auto* search = std::get_if<pr::RecentHistory>(&command)) {
    // The words are measured in bytes, not characters, and a count of 0 is refused just like one
    // above kHistorySearchMax.
    return search->count >= 1 && search->count <= kHistorySearchMax && search->words.size() <= kHistoryWordsBytes;
  }
  return true;
}

std::expected<base::ReplyReceiver<PersonalStoreHeard>, WorkFailureV1> submit_personal_command(
    const PersonalStoreServices& services, core::ids::ProfileId profile, PersonalRequest command) {
  // The command is judged before a slot is taken, so an invalid one uses no capacity.
  if (!personal_command_passes(command)) return std::unexpected(WorkFailureV1::Invalid);
  const auto& workers = services.shell.workers();
  if (!workers || !services.answers) return std::unexpected(WorkFailureV1::Unavailable);
  if (!admit_work_command(workers->work_admission)) return std::unexpected(WorkFailureV1::Capacity);
  // The slot is wrapped as soon as it is taken: a return placed between these two lines would
  // leave it taken.
  auto admission = std::make_shared<PersonalAdmission>(workers);
  auto ends = base::make_reply<PersonalStoreHeard>(*services.clock);
  core::work::store::WorkStoreRequest request(core::work::store::WorkModelOrigin::PersonalTools,
                                              core::work::store::request::Personal{std::move(command)});
  WorkStorePayload payload{std::move(request), profile, false, false, nullptr,
                           services.answers->requester(profile, std::move(ends.sender)), std::move(admission)};
  submit_work_store_request(services.shell,
                            std::make_shared<WorkStoreEnvelope>(WorkRequestSender::WorkRuntime, std::move(payload)));
  return std::move(ends.receiver);
}

PersonalStoreReply personal_reply_of(core::ids::ProfileId profile,
                                     std::expected<PersonalStoreHeard, ChannelWaitEnd> heard) {
  // A timeout counts as Unavailable. After another end of the wait nobody can tell whether the
  // command took effect, hence OutcomeUnknown.
  if (!heard) {
    return personal_reply::Failed{heard.error() == ChannelWaitEnd::TimedOut ? WorkFailureV1::Unavailable
                                                                            : WorkFailureV1::OutcomeUnknown};
  }
  if (heard->refused) return personal_reply::Failed{personal_failure_of_code(*heard->refused)};
  // An answer that names another profile is dropped as Invalid, so one profile's data is not
  // handed to another.
  if (!heard->reply || heard->profile != profile) return personal_reply::Failed{WorkFailureV1::Invalid};
  return std::move(*heard->reply);
}

asio::awaitable<std::expected<WorkMemoryV1, WorkFailureV1>> add_memory(
    PersonalStore& store, core::ids::ProfileId profile, std::optional<core::work::ids::WorkId> work,
    std::optional<core::work::ids::WorkExecutionId> execution, std::string text, WorkMemoryKindV1 kind) {
  auto reply = co_await store.call(
      profile, pr::Remember{core::new_time_ordered_id(), std::move(text), kind, work, execution});
  if (auto* memory = std::get_if<personal_reply::Memory>(&reply)) co_return std::move(memory->memory);
  if (const auto* failed = std::get_if<personal_reply::Failed>(&reply)) co_return std::unexpected(failed->failure);
  co_return std::unexpected(WorkFailureV1::Invalid);
}

// Keeps whole words within the byte limit. If the limit were 12, "book cheap flights" would be cut
// inside "flights" and go back to the space at 10, giving "book cheap"; with a limit of 10 the cut
// already falls on a space and stays.
std::string memory_search_words(std::string_view request) {
  if (request.size() <= core::work::personal::kMemoryWordsBytes) return std::string(request);
  std::size_t cut = core::utf8::floor_char_boundary(request, core::work::personal::kMemoryWordsBytes);
  // A word cut in two would look for every word its first letters begin.
  constexpr std::string_view kSpaces = " \t\r\n";
  if (!kSpaces.contains(request[cut])) {
    const std::size_t space = request.substr(0, cut).find_last_of(kSpaces);
    // One long word without a space is cut at the character boundary. A space at position 0 is
    // passed over too, since cutting there would leave no words at all.
    if (space != std::string_view::npos && space > 0) cut = space;
  }
  return std::string(request.substr(0, cut));
}

asio::awaitable<std::vector<WorkMemoryV1>> recall_memories(PersonalStore& store, core::ids::ProfileId profile,
                                                           std::string request) {
  auto reply = co_await store.call(
      profile, pr::ListMemories{memory_search_words(request), kRunMemoriesListed, std::nullopt});
  auto* listed = std::get_if<personal_reply::Memories>(&reply);
  // A failed call looks the same as having no memories, so a caller cannot tell the two apart.
  if (listed == nullptr) co_return std::vector<WorkMemoryV1>{};
  co_return std::move(listed->memories);
}

asio::awaitable<void> mark_memories_used(PersonalStore& store, core::ids::ProfileId profile,
                                         std::vector<std::string> ids) {
  // An empty list costs no store call. For the others the reply is dropped, so a failed mark goes
  // unreported.
  if (ids.empty()) co_return;
  co_await store.call(profile, pr::MarkMemoriesUsed{std::move(ids)});
}

}  // namespace nomvel::app::work_personal
