/*
 * Grants leases on the focused profile or on the page shown in it, and carries request and answer
 * through the shell actor's messages. A request is packed into a message with a reply sender; the
 * shell side brings the followed focus up to date, checks the request against it and sends back a
 * grant or a refusal as bytes. The lease itself is a shared mark: the slot in state.focus and the
 * grants made from it point to the same one, so clearing it when the focus moves reaches its
 * holders. Writer and reader of the byte layout are both here and must change together.
 */
#include "nomvel/app/shell/focused_context.hpp"

#include <utility>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/work_pane.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;

namespace {
namespace focused_context {

// The grant's value: the page flag, the opaque value, whether a page item follows, the page item and the profile,
// each word little-endian.
constexpr std::size_t kGrantBytes = 1 + 8 + 1 + 16 + 16;

// Shifting fixes the byte order on any machine: 0x0102 becomes 02, 01 and six zero bytes.
void put_word(ShellBytes& out, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}
// Does not check the length: eight bytes must follow `at`. focused_context_answer_of compares the
// whole size before it reads.
std::uint64_t word_at(const ShellBytes& bytes, std::size_t at) {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(bytes[at + static_cast<std::size_t>(i)]) << (8 * i);
  return word;
}
void put_ulid(ShellBytes& out, const core::Ulid& value) {
  put_word(out, value.hi);
  put_word(out, value.lo);
}
core::Ulid ulid_at(const ShellBytes& bytes, std::size_t at) {
  return core::Ulid{word_at(bytes, at), word_at(bytes, at + 8)};
}

void set_ulid(ShellMessage& message, std::size_t at, const core::Ulid& value) {
  message.set_word(at, value.hi).set_word(at + 8, value.lo);
}
core::Ulid read_ulid(const ShellMessage& message, std::size_t at) {
  return core::Ulid{message.word(at), message.word(at + 8)};
}

// An unknown profile is refused just as an incognito one is.
bool profile_is_leasable(const ShellState& state, ProfileId profile) {
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  return record != nullptr && record->kind != core::ProfileKind::Incognito;
}

// A held lease is used again; an empty or revoked slot gets a new one.
LeaseRef lease_in(LeaseRef& slot) {
  // A revoked mark is replaced, not set again: earlier holders still point to it and would take
  // their ended lease for a live one.
  if (!slot || slot->held.load() == 0) slot = std::make_shared<LeaseMark>();
  return slot;
}

}  // namespace focused_context
}  // namespace

// The empty key means that no profile is admitted. Coming after an admitted one, it makes
// follow_focus release both leases, so a profile being deleted loses them at the next sync.
FollowedProfileKey focused_profile_key(const ShellState& state, TabLifecycleHooks& hooks) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (state.phase != kShellPhaseRunning || window == nullptr || hooks.profile_being_deleted(state, window->profile)) {
    return {};
  }
  return {true, window->profile};
}

// Any failed test gives the empty key, which ends a page lease. The item must be the window's
// active one, in the active space, with an open view and a URL, and neither behind a tool surface
// nor shown in the work pane.
FollowedPageKey focused_page_key(const ShellState& state, TabLifecycleHooks& hooks) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !window->active_item || focused_tool_surface(state) != ToolView::None) return {};
  const ItemId item = *window->active_item;
  if (!in_active_space(state, hooks, item)) return {};
  if (const WorkPaneState* pane = focused_work_pane(state); pane != nullptr && pane->item == item) return {};
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || !tab->view_open || !tab->url) return {};
  // The address is part of the key, so a navigation inside the same tab ends the page lease too.
  return {item, std::string(tab->url->href())};
}

void sync_focused_context(ShellState& state, TabLifecycleHooks& hooks) {
  follow_focus(state.focus, focused_profile_key(state, hooks), focused_page_key(state, hooks));
}

FocusedContextAnswer acquire_focused_context_lease(ShellState& state, TabLifecycleHooks& hooks, ProfileId profile,
                                                   bool page, std::uint64_t opaque, std::optional<ItemId> expected) {
  // Must come first: it clears leases of a focus that has since moved, which lease_in would
  // otherwise hand out again as still held.
  sync_focused_context(state, hooks);
  ShellFocusHolder& focus = state.focus;
  if (!focus.profile_key.admitted || focus.profile_key.profile != profile) {
    return FocusedContextRefusal{kLeaseNoFocusedProfile};
  }
  if (!focused_context::profile_is_leasable(state, profile)) return FocusedContextRefusal{kLeaseProfileNotLeasable};
  // The page item is filled in for a profile lease as well, so its holder learns which page was in
  // front, if there was one.
  FocusedContextGrant grant{page, opaque, focus.page_key.item, profile, nullptr};
  if (page) {
    // The page may have changed since the caller looked, so it names the item it means. A page
    // request without an expected item is refused too.
    if (!focus.page_key.item || focus.page_key.item != expected) return FocusedContextRefusal{kLeasePageMismatch};
    grant.lease = focused_context::lease_in(focus.page_lease);
  } else {
    grant.lease = focused_context::lease_in(focus.profile_lease);
  }
  return grant;
}

ShellOutcomeReply focused_context_reply(const FocusedContextAnswer& answer) {
  ShellOutcomeReply reply;
  if (const auto* refusal = std::get_if<FocusedContextRefusal>(&answer)) {
    reply.variant = 1;
    reply.value = {refusal->reason};
    return reply;
  }
  const auto& grant = std::get<FocusedContextGrant>(answer);
  reply.value.push_back(grant.page ? 1 : 0);
  focused_context::put_word(reply.value, grant.opaque);
  reply.value.push_back(grant.page_item ? 1 : 0);
  // A missing item still takes its 16 bytes, so the profile starts at byte 26 and a grant is 42
  // bytes long in either case.
  focused_context::put_ulid(reply.value, grant.page_item ? grant.page_item->value() : core::Ulid{});
  focused_context::put_ulid(reply.value, grant.profile.value());
  reply.lease = grant.lease;
  return reply;
}

// Gives nullopt for a reply that has neither shape. The lease travels beside the bytes, and a
// grant without one counts as malformed.
std::optional<FocusedContextAnswer> focused_context_answer_of(const ShellOutcomeReply& reply) {
  if (reply.variant == 1 && reply.value.size() == 1) return FocusedContextRefusal{reply.value[0]};
  if (reply.variant != 0 || reply.value.size() != focused_context::kGrantBytes || !reply.lease) return std::nullopt;
  FocusedContextGrant grant;
  grant.page = reply.value[0] != 0;
  grant.opaque = focused_context::word_at(reply.value, 1);
  if (reply.value[9] != 0) grant.page_item = ItemId(focused_context::ulid_at(reply.value, 10));
  grant.profile = ProfileId(focused_context::ulid_at(reply.value, 26));
  grant.lease = reply.lease;
  return grant;
}

ShellMessage focused_context_lease_message(ProfileId profile, bool page, std::uint64_t opaque,
                                           std::optional<ItemId> expected) {
  ShellMessage message(kFocusedContextLeaseKind);
  message.set_byte(kLeasePageFlagAt, page ? 1 : 0).set_word(kLeaseOpaqueAt, opaque);
  focused_context::set_ulid(message, kLeaseProfileAt, profile.value());
  // The flag tells a missing item from one whose words are zero.
  if (expected) {
    message.set_byte(kLeaseExpectedFlagAt, 1);
    focused_context::set_ulid(message, kLeaseExpectedItemAt, expected->value());
  }
  return message;
}

base::ReplyReceiver<ShellOutcomeReply> request_focused_context_lease(const ShellActorHandle& handle,
                                                                     ProfileId profile, bool page,
                                                                     std::uint64_t opaque,
                                                                     std::optional<ItemId> expected) {
  auto [sender, receiver] = base::make_reply<ShellOutcomeReply>(handle.shared().clock);
  ShellMessage message = focused_context_lease_message(profile, page, opaque, expected);
  message.attach(*shell_reply_at(kFocusedContextLeaseKind), std::move(sender));
  // A failed send hands the message back in the error, and the request is failed with a reason so
  // that the receiver is not left waiting.
  if (auto sent = send_to_shell_actor(handle, std::move(message)); !sent) {
    fail_shell_request(std::move(sent.error().message), kShellGoneReason);
  }
  return std::move(receiver);
}

void take_focused_context_request(ShellState& state, TabLifecycleHooks& hooks, ShellMessage& message) {
  auto reply = message.detach<base::ReplySender<ShellOutcomeReply>>(*shell_reply_at(kFocusedContextLeaseKind));
  // Without a reply sender nobody could hold the lease, so none is made.
  if (!reply) return;
  std::optional<ItemId> expected;
  if (message.byte(kLeaseExpectedFlagAt) != 0) {
    expected = ItemId(focused_context::read_ulid(message, kLeaseExpectedItemAt));
  }
  const auto answer = acquire_focused_context_lease(state, hooks,
                                                    ProfileId(focused_context::read_ulid(message, kLeaseProfileAt)),
                                                    message.byte(kLeasePageFlagAt) != 0,
                                                    message.word(kLeaseOpaqueAt), expected);
  reply->send(focused_context_reply(answer));
}

}  // namespace nomvel::app
