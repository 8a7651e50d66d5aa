/*
 * Builds request messages for the shell actor, sends them and returns the receiver on which the
 * answer will arrive. Each message carries its own reply sender or handle at a byte fixed by its
 * kind, and whoever answers must look for the same type at the same byte. A refused message comes
 * back to the sending side, where fail_shell_request opens its envelopes and answers the kinds it
 * knows with a default or an error. Two calls push into the mailbox directly and wait for the
 * answer until a deadline.
 */
#include "nomvel/app/actor/requests.hpp"

#include <utility>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/work_submission.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"

namespace nomvel::app {

namespace {

// Where each request kind carries its reply sender. Kinds 3 and 138 are built by the shell's own code; they carry it
// where the requests without a payload do.
struct ReplyPlace {
  std::uint8_t kind;
  std::size_t at;
};
// The place depends on the payload: kind 142 has its items at 8, the profile at 32 and 40 and the
// sender at 48. Kinds 19, 20 and 42 are absent because they carry a reply handle, which
// fail_shell_request takes from byte 24.
constexpr ReplyPlace kReplyPlaces[] = {
    {3, 8},    {60, 32},  {61, 8},   {111, 8}, {112, 32},
    {130, 48}, {134, 24}, {138, 8},  {139, 32}, {140, 8},  {141, 8},  {142, 48}, {143, 32},
    {kShellShutdown, 24},
};

// For kinds listed in kReplyPlaces only: the result is dereferenced without a test.
std::size_t reply_at(std::uint8_t kind) { return *shell_reply_at(kind); }

// Sends the request; a refused one is answered at once and the receiver goes back either way.
template <class T>
base::ReplyReceiver<T> send_request(const ShellActorHandle& handle, ShellMessage message,
                                    base::ReplyReceiver<T> receiver) {
  if (auto sent = send_to_shell_actor(handle, std::move(message)); !sent) {
    // The refused message comes back inside the error with its sender still attached, so an answer
    // given here reaches the receiver returned below.
    fail_shell_request(std::move(sent.error().message), 2);
  }
  return receiver;
}

// A request whose reply sender sits in the message itself; `fill` writes the payload.
template <class T, class Fill>
base::ReplyReceiver<T> request(const ShellActorHandle& handle, std::uint8_t kind, Fill fill) {
  auto [sender, receiver] = base::make_reply<T>(handle.shared().clock);
  ShellMessage message(kind);
  // `fill` must keep off the sender's word: the attach that follows overwrites plain bytes there
  // without a complaint. Kind 134 fits, with words at 8 and 16 and the sender at 24.
  fill(message);
  message.attach(reply_at(kind), std::move(sender));
  return send_request(handle, std::move(message), std::move(receiver));
}

template <class T>
void answer(ShellMessage& message, std::uint8_t kind, T value) {
  // T must be the type attached for this kind. Detaching takes the sender out of the message, so a
  // second answer finds none and does nothing.
  if (auto sender = message.detach<base::ReplySender<T>>(reply_at(kind))) sender->send(std::move(value));
}

template <class T>
ShellResultSlotRefs<T> new_slot() {
  auto slot = std::make_shared<ShellResultSlot<T>>();
  return ShellResultSlotRefs<T>{slot, slot};
}

template <class T>
void fill_slot(std::shared_ptr<ShellResultSlot<T>> producer, const T& value) {
  std::optional<T> earlier;  // dropped after the lock is released
  producer->recover([&](std::optional<T>& slot, bool) {
    earlier = std::move(slot);
    slot.emplace(value);
  });
  // Gives up the producer's reference as soon as the value is in, before the earlier value is
  // destroyed at the end of the scope.
  producer.reset();
}

// A data call pushed straight into the mailbox, its reply slot storing into an answer cell the caller waits on.
template <class Answer, class Call>
std::optional<Answer> call_shell_now(ShellSharedState& shell, std::uint8_t kind, core::ids::ProfileId profile,
                                     Call call, platform::Clock::time_point deadline) {
  // Shared with the reply slot: if the deadline passes first, a late answer still has a cell to be
  // stored in.
  auto cell = std::make_shared<ShellAnswerCell<Answer>>(shell.clock);
  ShellMessage message(kind);
  message.attach(8, std::move(call));
  message.attach(24, ShellReplyHandle<Answer>(new_shell_reply_slot<Answer>(shell_cell_reply(cell))));
  message.set_word(32, profile.value().hi).set_word(40, profile.value().lo);
  // When the push is refused, fail_shell_request answers through the handle at byte 24, so the
  // wait below finds an Unavailable error instead of running to the deadline.
  if (auto pushed = shell_mailbox_push(shell, std::move(message)); !pushed) {
    fail_shell_request(std::move(pushed.error().message), 2);
  }
  return wait_shell_answer(*cell, deadline);
}

// A data call whose reply handle hands the answer to the receiver returned.
template <class Reply, class Call>
base::ReplyReceiver<Reply> data_call_request(const ShellActorHandle& handle, std::uint8_t kind,
                                             core::ids::ProfileId profile, Call call) {
  auto [sender, receiver] = base::make_reply<Reply>(handle.shared().clock);
  // The sender is wrapped in a reply slot, so the shell answers through the same handle type
  // whether the caller waits on a cell or on a receiver.
  ShellReplyHandle<Reply> reply(new_shell_reply_slot<Reply>(shell_channel_reply(std::move(sender))));
  return send_request(handle, data_call_message(kind, std::move(call), std::move(reply), profile), std::move(receiver));
}

}  // namespace

// Blocks the calling thread while it waits, so it must not run on the thread that has to serve the
// message.
std::optional<core::notes::NoteReply> call_shell_notes_now(ShellSharedState& shell, core::ids::ProfileId profile,
                                                           core::notes::NoteCall call,
                                                           platform::Clock::time_point deadline) {
  return call_shell_now<core::notes::NoteReply>(shell, 42, profile, std::move(call), deadline);
}

std::optional<core::resources::ResourceReply> call_shell_resources_now(ShellSharedState& shell,
                                                                       core::ids::ProfileId profile,
                                                                       core::resources::ResourceCall call,
                                                                       platform::Clock::time_point deadline) {
  return call_shell_now<core::resources::ResourceReply>(shell, 19, profile, std::move(call), deadline);
}

ShellMessage resource_call_message(core::ids::ProfileId profile, core::resources::ResourceCall call,
                                   ResourceCallReply reply) {
  return data_call_message(shell_kind::kResourceCall, std::move(call), std::move(reply), profile);
}

ShellMessage note_call_message(core::ids::ProfileId profile, core::notes::NoteCall call, NoteCallReply reply) {
  return data_call_message(shell_kind::kNotesRequest, std::move(call), std::move(reply), profile);
}

base::ReplyReceiver<core::resources::ResourceReply> request_shell_kind_19(const ShellActorHandle& handle,
                                                                          core::ids::ProfileId profile,
                                                                          core::resources::ResourceCall call) {
  return data_call_request<core::resources::ResourceReply>(handle, shell_kind::kResourceCall, profile, std::move(call));
}

base::ReplyReceiver<core::notes::NoteReply> request_shell_kind_42(const ShellActorHandle& handle,
                                                                  core::ids::ProfileId profile,
                                                                  core::notes::NoteCall call) {
  return data_call_request<core::notes::NoteReply>(handle, shell_kind::kNotesRequest, profile, std::move(call));
}

// Stands both for a refused request and for one that ran out of time, so a caller cannot tell
// these from a real reply with the same content.
ShellKind140Reply default_kind_140_reply() {
  return ShellKind140Reply{std::string(kEmptyProjectionRevision), std::nullopt, std::nullopt};
}

std::optional<std::size_t> shell_reply_at(std::uint8_t kind) {
  for (const ReplyPlace& place : kReplyPlaces) {
    if (place.kind == kind) return place.at;
  }
  // Also the result for kinds whose reply is a handle, such as 19 or 42, so an empty result does
  // not mean that the kind has no answer.
  return std::nullopt;
}

base::ReplyReceiver<core::resources::ResourceReply> request_media_admission(
    const ShellActorHandle& handle, core::ids::ProfileId profile, core::resources::MediaImportRequest request) {
  return data_call_request<core::resources::ResourceReply>(handle, 20, profile, std::move(request));
}

base::ReplyReceiver<ShellOptionalReply> request_profile_photo(const ShellActorHandle& handle,
                                                              core::ids::ProfileId profile) {
  // Kind 60 has no case in fail_shell_request, and neither have 61, 142 and 143: when refused, the
  // sender is destroyed with the message and no value is sent.
  return request<ShellOptionalReply>(
      handle, 60, [&](ShellMessage& m) { m.set_word(16, profile.value().hi).set_word(24, profile.value().lo); });
}

base::ReplyReceiver<ShellBytes> request_shell_kind_61(const ShellActorHandle& handle) {
  return request<ShellBytes>(handle, 61, [](ShellMessage&) {});
}

base::ReplyReceiver<ShellOutcomeReply> request_shell_kind_111(const ShellActorHandle& handle,
                                                              const std::array<std::uint64_t, 4>& words) {
  return request<ShellOutcomeReply>(handle, 111, [&](ShellMessage& m) {
    for (std::size_t i = 0; i < words.size(); ++i) m.set_word(32 + 8 * i, words[i]);
  });
}

base::ReplyReceiver<ShellListReply> request_shell_kind_112(const ShellActorHandle& handle, std::uint64_t w1,
                                                           std::uint64_t w2) {
  return request<ShellListReply>(handle, 112, [&](ShellMessage& m) { m.set_word(16, w1).set_word(24, w2); });
}

base::ReplyReceiver<ShellOptionalReply> request_shell_kind_130(const ShellActorHandle& handle,
                                                               const ShellRecord96& record,
                                                               const ShellRecord32& target) {
  return request<ShellOptionalReply>(handle, 130, [&](ShellMessage& m) {
    m.attach(8, record);
    // The target has bytes 16-47 to itself, between the owned record at 8 and the sender at 48.
    m.set_bytes(16, target);
  });
}

base::ReplyReceiver<ShellOptionalReply> request_shell_kind_134(const ShellActorHandle& handle, std::uint64_t w1,
                                                               std::uint64_t w2) {
  return request<ShellOptionalReply>(handle, 134, [&](ShellMessage& m) { m.set_word(8, w1).set_word(16, w2); });
}

base::ReplyReceiver<ShellOptionalReply> request_shell_kind_139(const ShellActorHandle& handle, std::uint64_t w1,
                                                               std::uint64_t w2) {
  return request<ShellOptionalReply>(handle, 139, [&](ShellMessage& m) { m.set_word(16, w1).set_word(24, w2); });
}

base::ReplyReceiver<ShellKind140Reply> request_shell_kind_140(const ShellActorHandle& handle) {
  return request<ShellKind140Reply>(handle, 140, [](ShellMessage&) {});
}

base::ReplyReceiver<ShellOptionalReply> request_shell_optional(const ShellActorHandle& handle, ShellMessage message) {
  auto [sender, receiver] = base::make_reply<ShellOptionalReply>(handle.shared().clock);
  // Goes by the kind of the message as given, so it has to be bare, of a listed kind, and with
  // nothing attached yet at the sender's place; a second value there aborts.
  message.attach(reply_at(message.kind()), std::move(sender));
  return send_request(handle, std::move(message), std::move(receiver));
}

base::ReplyReceiver<ShellScopeReply> request_current_profile(const ShellActorHandle& handle) {
  return request<ShellScopeReply>(handle, 141, [](ShellMessage&) {});
}

base::ReplyReceiver<ShellBytes> request_tabs_by_item(const ShellActorHandle& handle, core::ids::ProfileId profile,
                                                     std::vector<core::ids::ItemId> items) {
  return request<ShellBytes>(handle, 142, [&](ShellMessage& m) {
    m.attach(8, std::move(items));
    m.set_word(32, profile.value().hi).set_word(40, profile.value().lo);
  });
}

base::ReplyReceiver<ShellBytes> request_shell_kind_143(const ShellActorHandle& handle, std::uint64_t w1,
                                                       std::uint64_t w2) {
  return request<ShellBytes>(handle, 143, [&](ShellMessage& m) { m.set_word(16, w1).set_word(24, w2); });
}

void fail_shell_request(ShellMessage message, std::uint8_t reason) {
  // Opened in a loop: a message the mailbox refused for its depth comes back with every envelope still on it.
  while (message.kind() == kShellEnvelope) {
    auto inner = message.detach<ShellMessage>(16);
    if (!inner) return;
    // The inner message was first moved into a variable of its own. Assigning it straight from the
    // envelope's storage would destroy it, since the assignment frees what the envelope owns.
    message = std::move(*inner);
  }
  const std::uint8_t kind = message.kind();
  switch (kind) {
    case 3:
    case 111:
      answer(message, kind, ShellOutcomeReply{ShellOutcomeReply::kError, {}});
      return;
    case 112:
      answer(message, kind, ShellListReply{});
      return;
    case 130:
    case 134:
    case 139:
      answer(message, kind, ShellOptionalReply{});
      return;
    case 138:
      answer(message, kind, ShellKind138Reply{});
      return;
    case 140:
      answer(message, kind, default_kind_140_reply());
      return;
    case 141:
      answer(message, kind, ShellScopeReply{});
      return;
    case 19:
    case 20:
      // Two tests: the message may carry no handle, and a handle may be empty.
      if (auto reply = message.detach<ResourceCallReply>(24); reply && *reply) {
        (*reply)(core::resources::ResourceReply{
            std::nullopt, core::resources::response::Error{core::resources::ResourceError::Unavailable}});
      }
      return;
    case 42:
      if (auto reply = message.detach<NoteCallReply>(24); reply && *reply) {
        (*reply)(core::notes::NoteReply{std::nullopt,
                                        core::notes::response::Error{core::notes::NoteError::Unavailable}});
      }
      return;
    case kShellShutdown:
      // The one kind that reports the reason; send_request and call_shell_now pass 2.
      answer(message, kind, std::uint8_t{reason});
      return;
    case kShellWorkCommand:
      // No reply sender is looked for here; the shared command itself is told that it was refused.
      if (auto command = message.detach<std::shared_ptr<PreparedWorkCommand>>(8); command && *command) {
        (*command)->refuse_unserved();
      }
      return;
    default:
      return;  // dropped: its reply slot, if any, closes unanswered
  }
}

ShellKind140Reply await_shell_kind_140_reply(base::ReplyReceiver<ShellKind140Reply>& receiver,
                                             platform::Clock::time_point::duration limit, platform::Clock& clock) {
  // The limit counts from now on the given clock. An empty result, whatever its cause, becomes the
  // default reply.
  auto reply = receiver.recv_until(clock.now() + limit);
  return reply ? std::move(*reply) : default_kind_140_reply();
}

ShellResultSlotRefs<ShellResultA> new_shell_result_slot_a() { return new_slot<ShellResultA>(); }
ShellResultSlotRefs<ShellResultB> new_shell_result_slot_b() { return new_slot<ShellResultB>(); }

// Takes the producer by value: a caller that moves its reference in has given it up when the call
// returns.
void fill_shell_result_slot_a(std::shared_ptr<ShellResultSlot<ShellResultA>> producer, const ShellResultA& value) {
  fill_slot(std::move(producer), value);
}
void fill_shell_result_slot_b(std::shared_ptr<ShellResultSlot<ShellResultB>> producer, const ShellResultB& value) {
  fill_slot(std::move(producer), value);
}

}  // namespace nomvel::app
