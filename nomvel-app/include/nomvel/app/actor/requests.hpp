#pragma once
// Requests to the shell that need an answer. Each carries the sender of a one-shot reply slot inside the message and
// hands the receiver to the requester. When the mailbox refuses a request it is answered at once with the fixed
// failure answer of its kind, so that no requester waits for an answer that cannot come.
//
// The reply types belong to the shell, which gives them their contents; what is fixed here is where each request
// carries its reply sender and what a refused request answers.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/reply_slot.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

using ShellBytes = std::vector<std::uint8_t>;
struct LeaseMark;

// A value or the error: kinds 3 and 111. A granted kind 3 also hands over the lease it grants.
struct ShellOutcomeReply {
  static constexpr std::uint8_t kError = 2;
  std::uint8_t variant = 0;
  ShellBytes value;
  std::shared_ptr<LeaseMark> lease = nullptr;
  friend bool operator==(const ShellOutcomeReply&, const ShellOutcomeReply&) = default;
};
using ShellListReply = std::vector<ShellBytes>;      // kind 112
// Kinds 130, 134 and 139: the JSON text of the answered view, or none.
using ShellOptionalReply = std::optional<ShellBytes>;
// Kind 141: the focused profile's content-blocker scope — its state (0 policy ready, 1 on its way, 2 no usable focused
// profile, 3 no entry, 4 failed or retired; 5 the request never reached the shell) and, in states 0 and 1, the
// profile and whether it is private. Work's commands take it as the shell's current profile.
struct ShellScopeReply {
  std::uint8_t state = 5;
  std::optional<core::ids::ProfileId> profile;
  bool private_session = false;
  friend bool operator==(const ShellScopeReply&, const ShellScopeReply&) = default;
};

// Kind 138: a profile's policy facts, held by the shell's own record of them. A refused request answers code 3.
struct BlockerEntrySnapshot;
struct ShellKind138Reply {
  static constexpr std::uint8_t kFacts = 0;
  static constexpr std::uint8_t kNoEntry = 1;
  static constexpr std::uint8_t kUnanswered = 3;
  std::uint8_t code = kUnanswered;
  std::shared_ptr<const BlockerEntrySnapshot> facts;  // with code 0 only
};

inline constexpr std::string_view kEmptyProjectionRevision = "00000000000000000000000000000000";

// Kind 140: the blocker status and the diagnostics report read it.
struct ShellKind140Reply {
  std::string projection_revision;
  std::optional<ShellBytes> status;
  std::optional<ShellBytes> report;
  friend bool operator==(const ShellKind140Reply&, const ShellKind140Reply&) = default;
};
// Revision "00000000000000000000000000000000", every optional field empty.
ShellKind140Reply default_kind_140_reply();

// The reply object a request carries inside its message: the shell answers through the sender, and dropping it
// unanswered (with the message, or by the shell) closes the requester's slot.
template <class T>
struct ShellReply {
  base::ReplySender<T> sender;
};

// Where a request carries its reply sender, or nothing for a kind that carries none or carries a reply function
// (kinds 19, 20 and 42).
std::optional<std::size_t> shell_reply_at(std::uint8_t kind);

// Kind 19 owns its resource call at 8 and this reply at 24, and names its profile at 32-47; the reply names the
// profile that answered. The reply is a slot reference: the shell's refusal and the port's later answer may both
// complete it, and only the first reaches the caller; dropping every reference unanswered tells the caller no answer
// comes.
using ResourceCallReply = ShellReplyHandle<core::resources::ResourceReply>;
// Kind 42 owns its note call at 8 and this reply at 24, and names its profile at 32-47, as kind 19 does.
using NoteCallReply = ShellReplyHandle<core::notes::NoteReply>;
// Kinds 42 and 19 for a caller that waits on its own thread: the message goes straight into the shell's mailbox and
// the answer comes back in an answer cell. A refused message is answered at once as `fail_shell_request` answers it;
// none when `deadline` passes first, or when the shell let the request go unanswered.
std::optional<core::notes::NoteReply> call_shell_notes_now(ShellSharedState& shell, core::ids::ProfileId profile,
                                                           core::notes::NoteCall call,
                                                           platform::Clock::time_point deadline);
std::optional<core::resources::ResourceReply> call_shell_resources_now(ShellSharedState& shell,
                                                                       core::ids::ProfileId profile,
                                                                       core::resources::ResourceCall call,
                                                                       platform::Clock::time_point deadline);
// The one writer of the kind-19 and kind-42 layouts: the call owned at 8, the reply at 24, the profile at 32-47.
ShellMessage resource_call_message(core::ids::ProfileId profile, core::resources::ResourceCall call,
                                   ResourceCallReply reply);
ShellMessage note_call_message(core::ids::ProfileId profile, core::notes::NoteCall call, NoteCallReply reply);
using ShellRecord96 = std::array<std::uint8_t, 96>;
using ShellRecord32 = std::array<std::uint8_t, 32>;

// The request builders: each returns the receiver in every case; a refused request's receiver already holds the
// failure answer of its kind, or is closed.
// Kind 20, the media admission of `media_import` and `media_admit_remote`: owns its request at 8 and its reply at 24
// and names its profile at 32-47, as kind 19 does; storage's answer names the profile, a refusal names none.
base::ReplyReceiver<core::resources::ResourceReply> request_media_admission(
    const ShellActorHandle& handle, core::ids::ProfileId profile, core::resources::MediaImportRequest request);
// Kind 19, a resource call of the profile (the Work run context reads a resource's header and content with one
// `Get`): a refused request answers "unavailable" naming no profile; the shell's answer names the profile it served.
base::ReplyReceiver<core::resources::ResourceReply> request_shell_kind_19(const ShellActorHandle& handle,
                                                                          core::ids::ProfileId profile,
                                                                          core::resources::ResourceCall call);
// Kind 42, a note call of the profile, answered as kind 19 is.
base::ReplyReceiver<core::notes::NoteReply> request_shell_kind_42(const ShellActorHandle& handle,
                                                                  core::ids::ProfileId profile,
                                                                  core::notes::NoteCall call);
// Kind 60, from the desktop's media serving: the profile at 16-31; the answer is the profile's saved photo, or none
// for a profile that has none or is not open.
base::ReplyReceiver<ShellOptionalReply> request_profile_photo(const ShellActorHandle& handle,
                                                              core::ids::ProfileId profile);
base::ReplyReceiver<ShellBytes> request_shell_kind_61(const ShellActorHandle& handle);
base::ReplyReceiver<ShellOutcomeReply> request_shell_kind_111(const ShellActorHandle& handle,
                                                              const std::array<std::uint64_t, 4>& words);
base::ReplyReceiver<ShellListReply> request_shell_kind_112(const ShellActorHandle& handle, std::uint64_t w1,
                                                           std::uint64_t w2);
base::ReplyReceiver<ShellOptionalReply> request_shell_kind_130(const ShellActorHandle& handle,
                                                               const ShellRecord96& record,
                                                               const ShellRecord32& target);
base::ReplyReceiver<ShellOptionalReply> request_shell_kind_134(const ShellActorHandle& handle, std::uint64_t w1,
                                                               std::uint64_t w2);
base::ReplyReceiver<ShellOptionalReply> request_shell_kind_139(const ShellActorHandle& handle, std::uint64_t w1,
                                                           std::uint64_t w2);
base::ReplyReceiver<ShellKind140Reply> request_shell_kind_140(const ShellActorHandle& handle);
// Kinds 130 and 134 when the requester has written a record payload into `message`: the reply sender goes to the
// kind's place; a refused request holds none at once.
base::ReplyReceiver<ShellOptionalReply> request_shell_optional(const ShellActorHandle& handle, ShellMessage message);
base::ReplyReceiver<ShellScopeReply> request_current_profile(const ShellActorHandle& handle);
// Kind 142, from the Work run context: owns the asked items at 8 and names the profile at 32-47; the answer lists,
// in the order asked, the profile's tabs among them as the open-tab JSON of kind 143.
base::ReplyReceiver<ShellBytes> request_tabs_by_item(const ShellActorHandle& handle, core::ids::ProfileId profile,
                                                     std::vector<core::ids::ItemId> items);
base::ReplyReceiver<ShellBytes> request_shell_kind_143(const ShellActorHandle& handle, std::uint64_t w1,
                                                       std::uint64_t w2);

// Answers a refused message by its kind (an envelope by its inner message); the reason byte is what a refused
// shutdown message acknowledges. A kind without a fixed answer is dropped, which closes its reply slot.
void fail_shell_request(ShellMessage message, std::uint8_t reason);

// The kind-140 reply, or the default record when `limit` passes or the slot closes unanswered.
ShellKind140Reply await_shell_kind_140_reply(base::ReplyReceiver<ShellKind140Reply>& receiver,
                                             platform::Clock::time_point::duration limit,
                                             platform::Clock& clock = platform::real_clock());

// Result slots: shared between one producer and the shell, which looks at the slot when it needs it; nobody waits on
// one. Filling replaces an earlier value and lets go of the producer's reference.
using ShellResultA = std::array<std::uint8_t, 592>;
using ShellResultB = std::array<std::uint8_t, 232>;
template <class T>
using ShellResultSlot = base::PoisonableLock<std::optional<T>>;
template <class T>
struct ShellResultSlotRefs {
  std::shared_ptr<ShellResultSlot<T>> producer;
  std::shared_ptr<ShellResultSlot<T>> shell;
};

ShellResultSlotRefs<ShellResultA> new_shell_result_slot_a();
ShellResultSlotRefs<ShellResultB> new_shell_result_slot_b();
void fill_shell_result_slot_a(std::shared_ptr<ShellResultSlot<ShellResultA>> producer, const ShellResultA& value);
void fill_shell_result_slot_b(std::shared_ptr<ShellResultSlot<ShellResultB>> producer, const ShellResultB& value);

}  // namespace nomvel::app
