#pragma once
// The one way the personal tools, the consent step and the memories page reach the person's Work tables: a personal
// request for one explicit profile travels as a runtime envelope through the shell's Work gate to the store, and the
// caller waits at most 10 seconds for its answer. Every way the answer can fail to come is told apart (the command
// path full, no answer in time, the answer slot dropped, an answer that is not a personal one or not for this
// profile) and is a failure value, never an exception.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/memory_facts.hpp"
#include "nomvel/ipc/work_failure.hpp"

namespace nomvel::app::work_personal {

using core::work::personal::PersonalRequest;
using core::work::personal::WorkMemoryKindV1;
using core::work::personal::WorkMemoryV1;
using ipc::work::WorkFailureV1;

inline constexpr std::chrono::seconds kPersonalStoreLimit{10};
// What a history search may ask of the store, tighter than the request's own shape check.
inline constexpr std::uint16_t kHistorySearchMax = 12;
inline constexpr std::size_t kHistoryWordsBytes = 256;
// How many of the person's memories a run's prompt is offered; its memory block keeps what fits.
inline constexpr std::uint16_t kRunMemoriesListed = 24;

enum class PersonalConsent : std::uint8_t { Yes, No, NotAsked };

// One visited page as the history answers name it: its address, title and last visit in Unix seconds.
struct PersonalVisit {
  std::string url;
  std::string title;
  std::int64_t visited_s = 0;
  friend bool operator==(const PersonalVisit&, const PersonalVisit&) = default;
};

namespace personal_reply {
struct Memory {
  WorkMemoryV1 memory;
  friend bool operator==(const Memory&, const Memory&) = default;
};
struct Memories {
  std::vector<WorkMemoryV1> memories;
  friend bool operator==(const Memories&, const Memories&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Consent {
  PersonalConsent answer = PersonalConsent::NotAsked;
  friend bool operator==(const Consent&, const Consent&) = default;
};
struct Visits {
  std::vector<PersonalVisit> visits;
  friend bool operator==(const Visits&, const Visits&) = default;
};
struct Failed {
  WorkFailureV1 failure = WorkFailureV1::Unavailable;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace personal_reply

using PersonalStoreReply = std::variant<personal_reply::Memory, personal_reply::Memories, personal_reply::Done,
                                        personal_reply::Consent, personal_reply::Visits, personal_reply::Failed>;

// What the requester heard: the gate's or the store's refusal code, or an answer made for a profile, which is no
// personal answer at all when the store answered another kind.
struct PersonalStoreHeard {
  std::optional<std::uint8_t> refused;
  std::optional<core::ids::ProfileId> profile;
  std::optional<PersonalStoreReply> reply;
};

// Makes the requester that turns the store's answer into what was heard. The store's answer types live beside the
// store, so the program's side of the store supplies it.
class PersonalAnswerPort {
 public:
  virtual ~PersonalAnswerPort() = default;
  virtual std::unique_ptr<WorkStoreRequester> requester(core::ids::ProfileId profile,
                                                        base::ReplySender<PersonalStoreHeard> sender) = 0;
};

struct PersonalStoreServices {
  ShellActorHandle shell;
  std::shared_ptr<PersonalAnswerPort> answers;
  platform::Clock* clock = &platform::real_clock();
};

// A refusal or failure code of the gate or the store; a code with no failure of its own is `Unavailable`.
WorkFailureV1 personal_failure_of_code(std::uint8_t code);

// The request's own shape check, and for a history search a limit of 1 to 12 and at most 256 bytes of words.
bool personal_command_passes(const PersonalRequest& command);

// The check, the admission (at most four Work commands in flight; the slot is held until the answer is given or
// dropped), then the envelope posted; the reply end, or the failure that kept the command from being posted.
std::expected<base::ReplyReceiver<PersonalStoreHeard>, WorkFailureV1> submit_personal_command(
    const PersonalStoreServices& services, core::ids::ProfileId profile, PersonalRequest command);

// What the wait gave, as the reply: a timeout is `Unavailable`, a dropped slot `OutcomeUnknown`, a refusal its code's
// failure, an answer that is no personal one or names another profile `Invalid`.
PersonalStoreReply personal_reply_of(core::ids::ProfileId profile,
                                     std::expected<PersonalStoreHeard, ChannelWaitEnd> heard);

// The timer type is a parameter for the tests' manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<PersonalStoreReply> call_personal_store(const PersonalStoreServices& services,
                                                        core::ids::ProfileId profile, PersonalRequest command) {
  auto receiver = submit_personal_command(services, profile, std::move(command));
  if (!receiver) co_return personal_reply::Failed{receiver.error()};
  auto heard = co_await wait_for_reply_within<PersonalStoreHeard, Timer>(*receiver, kPersonalStoreLimit);
  co_return personal_reply_of(profile, std::move(heard));
}

// What the memory operations and the memories page send their commands through.
class PersonalStore {
 public:
  virtual ~PersonalStore() = default;
  virtual asio::awaitable<PersonalStoreReply> call(core::ids::ProfileId profile, PersonalRequest command) = 0;
};

template <class Timer = asio::steady_timer>
class ShellPersonalStore final : public PersonalStore {
 public:
  explicit ShellPersonalStore(PersonalStoreServices services) : services_(std::move(services)) {}
  asio::awaitable<PersonalStoreReply> call(core::ids::ProfileId profile, PersonalRequest command) override {
    return call_personal_store<Timer>(services_, profile, std::move(command));
  }

 private:
  PersonalStoreServices services_;
};

// One fact a run remembers, under a new time-ordered identifier; the store stamps its creation time. The memory, the
// store's failure, or `Invalid` for any other answer.
asio::awaitable<std::expected<WorkMemoryV1, WorkFailureV1>> add_memory(
    PersonalStore& store, core::ids::ProfileId profile, std::optional<core::work::ids::WorkId> work,
    std::optional<core::work::ids::WorkExecutionId> execution, std::string text, WorkMemoryKindV1 kind);

// The person's memories for a run's request, most recently used first: those that the request's first words find, or
// the newest when the words hold nothing to look for. None when the store failed or answered otherwise, so that a
// run goes on without them.
asio::awaitable<std::vector<WorkMemoryV1>> recall_memories(PersonalStore& store, core::ids::ProfileId profile,
                                                           std::string request);

// The request's first words as a memory search takes them: at most the store's 256 bytes, never ending inside a
// character or, when a space lies before the cut, inside a word.
std::string memory_search_words(std::string_view request);

// Records that a run drew on these memories now; nothing is sent for none, and the outcome is not looked at.
asio::awaitable<void> mark_memories_used(PersonalStore& store, core::ids::ProfileId profile,
                                         std::vector<std::string> ids);

}  // namespace nomvel::app::work_personal
