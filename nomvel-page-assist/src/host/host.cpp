/*
 * Keeps the assistant's conversations, running replies, tab marks and picks in one state behind a
 * single mutex, and carries out what the panel and the reply loop ask of it. Methods take what
 * they need under the lock, let go of it, and only then call the page, the store, the stop signals
 * or the event port. A space shows one conversation at a time, and a conversation has at most one
 * running reply. A reply is registered by start_running_reply, parks waiters and proposals through
 * the hold methods, and is closed by finish_running_reply, which also stores the conversation.
 */
#include "nomvel/page_assist/host/host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/page_assist/reply/tool_catalogue.hpp"

namespace nomvel::page_assist {

namespace pa = ipc::page_assist;
namespace utf8 = core::utf8;

// ---- The program's clock and log -------------------------------------------------------------------------------

std::uint64_t SystemPageAssistClock::monotonic_ms() {
  // Counted from start_ on the steady clock, so setting the system time does not disturb the
  // last-used order that eviction relies on.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// Wall-clock time, used where a moment must mean something outside this run: conversation ids and
// stored rows.
std::uint64_t SystemPageAssistClock::unix_ms() {
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

void LogLinePageAssistLog::log_line(std::string_view text) { base::write_log_line(text); }

// ---- Host -------------------------------------------------------------------------------------------------------

namespace {

// The pointer leads into the conversation's own message list. It is good only while the mutex is
// held and no message is added or trimmed.
const pa::message::Reply* reply_message(const PageAssistConversation& conversation, std::uint32_t reply) {
  for (const auto& message : conversation.messages) {
    const auto* held = std::get_if<pa::message::Reply>(&message);
    if (held && held->id == reply) return held;
  }
  return nullptr;
}

const pa::PageAssistBlockV1* reply_block(const PageAssistConversation& conversation, std::uint32_t reply,
                                         std::uint16_t block) {
  const auto* held = reply_message(conversation, reply);
  // Callers pass block numbers from outside, so one past the end gives null, as an unknown reply
  // does.
  if (!held || block >= held->blocks.size()) return nullptr;
  return &held->blocks[block];
}

bool is_person(const pa::PageAssistMessageV1& message) { return std::holds_alternative<pa::message::Person>(message); }

}  // namespace

// A write made ready under the mutex. It owns copies of everything it needs, so the save can run
// after the lock is released.
struct PageAssistHost::PreparedStore {
  std::string profile;
  std::string id;
  // None: nothing fits, only the log line is written.
  std::optional<StoredConversationWrite> write;
};

PageAssistHost::PageAssistHost(PageAssistHostPorts ports, StyleSettle settle_style)
    : ports_(std::move(ports)), settle_style_(std::move(settle_style)) {}

std::shared_ptr<PageAssistHost> new_page_assist_host(PageAssistHostPorts ports, StyleSettle settle_style) {
  return std::make_shared<PageAssistHost>(std::move(ports), std::move(settle_style));
}

// Gives the conversation the space shows, or starts one. A shown conversation of another profile
// is not reused: a new one takes its place in the space, and the old one stays in memory until it
// is evicted.
std::optional<std::string> PageAssistHost::ensure_space_conversation(std::string_view space, std::string_view profile) {
  const std::uint64_t now = ports_.clock->monotonic_ms();
  std::lock_guard lock(mutex_);
  if (const auto shown = state_.space_conversations.find(space); shown != state_.space_conversations.end()) {
    const auto entry = state_.conversations.find(shown->second);
    if (entry != state_.conversations.end() && entry->second.profile == profile) {
      entry->second.last_used = now;
      return entry->first;
    }
  }
  // The counter never wraps: at its largest value no conversation is made.
  if (state_.conversation_counter == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  ++state_.conversation_counter;
  // The counter keeps ids apart when two are made in the same millisecond, as in c5000-1 and
  // c5000-2.
  std::string id = fmt::format("c{}-{}", ports_.clock->unix_ms(), state_.conversation_counter);
  ConversationEntry entry;
  entry.conversation.space = std::string(space);
  entry.conversation.id = id;
  entry.profile = std::string(profile);
  entry.last_used = now;
  state_.conversations.insert_or_assign(id, std::move(entry));
  // Registered as shown before the eviction runs, or the new conversation could itself be picked
  // for removal.
  state_.space_conversations.insert_or_assign(std::string(space), id);
  evict_idle_conversations_locked();
  return id;
}

// The caller holds the mutex. Removes the least recently used conversations until the limit is
// met, but passes over those that are shown or have a running reply. If no other is left it gives
// up and stays over the limit.
void PageAssistHost::evict_idle_conversations_locked() {
  while (state_.conversations.size() > kIdleConversationLimit) {
    std::set<std::string_view> shown;
    // The set holds views into space_conversations, which this function does not change.
    for (const auto& [space, id] : state_.space_conversations) shown.insert(id);
    auto oldest = state_.conversations.end();
    for (auto it = state_.conversations.begin(); it != state_.conversations.end(); ++it) {
      if (shown.contains(it->first) || state_.running.contains(it->first)) continue;
      if (oldest == state_.conversations.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    if (oldest == state_.conversations.end()) return;
    state_.conversations.erase(oldest);
  }
}

// Takes the conversation off its space, withdraws its running reply, clears its marks and stores
// it. The conversation itself stays in memory, where page_assist_open can pick it up again.
void PageAssistHost::detach_space(std::string_view space) {
  std::string conversation;
  {
    std::lock_guard lock(mutex_);
    const auto shown = state_.space_conversations.find(space);
    if (shown == state_.space_conversations.end()) return;
    conversation = std::move(shown->second);
    state_.space_conversations.erase(shown);
  }
  std::shared_ptr<PageAssistStopSignal> stop;
  {
    std::lock_guard lock(mutex_);
    if (const auto running = state_.running.find(conversation); running != state_.running.end()) {
      stop = std::move(running->second.stop);
      // With the entry gone, a later end_running_reply from this reply finds nothing to remove,
      // and a new reply can be registered at once.
      state_.running.erase(running);
    }
  }
  if (stop) stop->give_stop_reason(PageAssistStopReason::Gone);
  static_cast<void>(clear_conversation_marks(conversation));
  // Last, so that the stored text already has the items without their marks.
  store_conversation(conversation);
}

// Frees the space so that the next ensure_space_conversation starts a new conversation. False
// means that the space showed none that is in memory.
bool PageAssistHost::page_assist_new(std::string_view space) {
  bool has_messages = false;
  {
    std::lock_guard lock(mutex_);
    const auto shown = state_.space_conversations.find(space);
    if (shown == state_.space_conversations.end()) return false;
    const auto entry = state_.conversations.find(shown->second);
    if (entry == state_.conversations.end()) return false;
    has_messages = !entry->second.conversation.messages.empty();
  }
  // An empty conversation stays attached and takes the next question.
  if (has_messages) detach_space(space);
  return true;
}

// Shows a past conversation in the space, reading it from the profile's store if it isn't in
// memory. Failures before detach_space leave the space as it was.
bool PageAssistHost::page_assist_open(std::string_view space, std::string_view conversation) {
  const auto profile = ports_.space->profile_of_space(space);
  if (!profile) return false;
  bool in_memory = false;
  {
    std::lock_guard lock(mutex_);
    const auto shown = state_.space_conversations.find(space);
    if (shown != state_.space_conversations.end() && shown->second == conversation) return true;
    in_memory = state_.conversations.contains(conversation);
  }
  if (!in_memory) {
    const auto text = ports_.conversations->load_conversation(*profile, conversation);
    if (!text) return false;
    auto stored = json::read<pa::PageAssistConversationV1>(*text, json::persisted);
    // The stored record must carry the id it was asked for, as that id becomes the key in memory.
    if (!stored || stored->id != conversation) return false;
    ConversationEntry entry;
    entry.conversation = restore_conversation(std::string(space), std::move(*stored));
    entry.profile = *profile;
    // The lock is taken this late because reading and parsing the stored text needs none of the
    // shared state.
    std::lock_guard lock(mutex_);
    // One that came into memory meanwhile is not read over.
    state_.conversations.try_emplace(std::string(conversation), std::move(entry));
  }
  // Whatever the space showed so far is ended and stored before the new one takes its place.
  detach_space(space);
  const std::uint64_t now = ports_.clock->monotonic_ms();
  std::lock_guard lock(mutex_);
  // Looked up again because the mutex was free in between and the entry may have gone. The profile
  // is compared here as well, since a conversation found in memory may belong to another one.
  const auto entry = state_.conversations.find(conversation);
  if (entry == state_.conversations.end() || entry->second.profile != *profile) return false;
  state_.space_conversations.insert_or_assign(std::string(space), std::string(conversation));
  entry->second.last_used = now;
  evict_idle_conversations_locked();
  return true;
}

// Clears what the assistant drew on pages. The conversation stays attached to its space and a
// running reply goes on.
void PageAssistHost::page_assist_close(std::string_view space) {
  std::optional<std::string> shown;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = state_.space_conversations.find(space); found != state_.space_conversations.end()) {
      shown = found->second;
    }
  }
  if (shown) static_cast<void>(clear_conversation_marks(*shown));
  std::set<PickKey, std::less<>> picks;
  {
    std::lock_guard lock(mutex_);
    // Picks are kept by tab and not by space, so this takes every one. Swapping them out under the
    // lock leaves the page calls to be made without it.
    picks.swap(state_.picks);
  }
  for (const auto& [tab, pick] : picks) {
    ports_.page->end_picking(tab);
    ports_.page->remove_pick_outline(tab, pick);
  }
}

bool PageAssistHost::page_assist_delete(std::string_view space, std::string_view conversation) {
  const auto profile = ports_.space->profile_of_space(space);
  if (!profile) return false;
  bool shows = false;
  {
    std::lock_guard lock(mutex_);
    const auto shown = state_.space_conversations.find(space);
    shows = shown != state_.space_conversations.end() && shown->second == conversation;
  }
  // Must come before the delete in the store: detach_space saves the conversation, and a save
  // after the delete would bring it back.
  if (shows) detach_space(space);
  {
    std::lock_guard lock(mutex_);
    if (const auto entry = state_.conversations.find(conversation); entry != state_.conversations.end()) {
      // Taken out of memory before the store is asked, so a late store_conversation finds nothing
      // to write.
      state_.conversations.erase(entry);
    }
  }
  return ports_.conversations->delete_conversation(*profile, conversation);
}

bool PageAssistHost::page_assist_stop(std::string_view space) {
  std::shared_ptr<PageAssistStopSignal> stop;
  {
    std::lock_guard lock(mutex_);
    const auto shown = state_.space_conversations.find(space);
    if (shown == state_.space_conversations.end()) return false;
    const auto running = state_.running.find(shown->second);
    if (running == state_.running.end()) return false;
    // The signal is copied and the running entry stays. The reply ends itself, and
    // finish_running_reply then turns the Stopped reason into a Cancelled event.
    stop = running->second.stop;
  }
  stop->give_stop_reason(PageAssistStopReason::Stopped);
  return true;
}

bool PageAssistHost::page_assist_resume(std::string_view conversation, std::uint32_t reply) {
  std::optional<base::ReplySender<bool>> waiter;
  {
    std::lock_guard lock(mutex_);
    const auto running = state_.running.find(conversation);
    if (running == state_.running.end() || running->second.reply != reply) return false;
    // Emptying the slot under the lock lets one caller have the waiter; a second resume finds none
    // and returns false.
    waiter.swap(running->second.resume);
  }
  return waiter && waiter->send(true);
}

// Settles a block the person has decided on. It tries three things in turn: a style proposal held
// for the block, then for a decline a hand-off offer or a restored style card, and last the
// confirmation a running reply is waiting for.
bool PageAssistHost::page_assist_decide(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                        pa::PageAssistDecisionV1 decision) {
  std::optional<PendingStyleProposal> proposal;
  std::optional<pa::PageStyleProposalV1> shown;
  std::string profile;
  {
    std::lock_guard lock(mutex_);
    const auto entry = state_.conversations.find(conversation);
    if (entry != state_.conversations.end()) {
      profile = entry->second.profile;
      if (const auto held = entry->second.replies.find(reply); held != entry->second.replies.end()) {
        if (const auto pending = held->second.style_proposals.find(block);
            pending != held->second.style_proposals.end()) {
          proposal = std::move(pending->second);
          held->second.style_proposals.erase(pending);
          // Taking the proposal and marking the block as settling happen under one hold. A second
          // decision that arrives while the first is carried out finds no proposal, and the mark
          // keeps the decline path from touching the card.
          held->second.settling.insert(block);
        }
      }
      const auto* value = reply_block(entry->second.conversation, reply, block);
      if (const auto* style = value ? std::get_if<pa::block::Style>(value) : nullptr) shown = style->style;
    }
  }
  if (proposal) {
    std::optional<pa::PageStyleProposalV1> settled;
    // Runs without the mutex, on copies of the profile and the shown card. Without a callback a
    // decline can still be settled here, but another decision cannot.
    if (settle_style_ && shown) {
      settled = settle_style_(profile, *proposal, *shown, decision);
    } else if (shown && decision == pa::PageAssistDecisionV1::Decline) {
      settled = *shown;
      settled->state = pa::PageStyleStateV1::Declined;
      settled->id.reset();
    }
    {
      std::lock_guard lock(mutex_);
      if (const auto entry = state_.conversations.find(conversation); entry != state_.conversations.end()) {
        ReplyEntry& held = entry->second.replies[reply];
        // The mark goes whatever the outcome was, or a later decline of the restored card would be
        // refused for good.
        held.settling.erase(block);
        // Not carried out: the proposal waits for another decision.
        if (!settled) held.style_proposals.try_emplace(block, std::move(*proposal));
      }
    }
    if (!settled) return false;
    // The block is replaced as a whole, with the state the decision led to, and then stored.
    static_cast<void>(
        apply_conversation_event(conversation, reply, pa::event::Block{block, pa::block::Style{std::move(*settled)}}));
    store_conversation(conversation);
    return true;
  }
  if (decision == pa::PageAssistDecisionV1::Decline) {
    bool had_handoff = false;
    std::optional<pa::PageAssistBlockV1> declined;
    {
      std::lock_guard lock(mutex_);
      const auto entry = state_.conversations.find(conversation);
      if (entry != state_.conversations.end()) {
        bool settling = false;
        if (const auto held = entry->second.replies.find(reply); held != entry->second.replies.end()) {
          had_handoff = held->second.handoffs.erase(block) > 0;
          settling = held->second.settling.contains(block);
        }
        // A card restored from the store keeps what it offered but nothing held for it: declining it still
        // settles the block.
        const auto* value = reply_block(entry->second.conversation, reply, block);
        const auto* handoff = value ? std::get_if<pa::block::Handoff>(value) : nullptr;
        const auto* style = value ? std::get_if<pa::block::Style>(value) : nullptr;
        if (handoff && std::holds_alternative<pa::handoff_state::Offered>(handoff->handoff.state)) {
          // An offer still shown can be dismissed even if no hand-off is held for it any more.
          had_handoff = true;
        } else if (style && style->style.state == pa::PageStyleStateV1::Proposed && !settling) {
          pa::block::Style settled = *style;
          settled.style.state = pa::PageStyleStateV1::Declined;
          settled.style.id.reset();
          declined = std::move(settled);
        }
      }
    }
    if (had_handoff) {
      // set_handoff_state takes the mutex itself, so it is called after the hold above has ended.
      static_cast<void>(set_handoff_state(conversation, reply, block, pa::handoff_state::Dismissed{}));
      return true;
    }
    if (declined) {
      if (!apply_conversation_event(conversation, reply, pa::event::Block{block, std::move(*declined)})) return false;
      store_conversation(conversation);
      return true;
    }
  }
  // Neither a proposal nor a card was settled, so the decision goes to a reply that waits for it.
  // If none waits for this block the answer is false.
  auto taken = take_pending_choice(conversation, reply, block);
  auto* waiter = std::get_if<pending_choice::Taken>(&taken);
  return waiter && waiter->waiter.send(decision);
}

// Gives one of three answers: Nothing when this reply waits for no choice, Other when it waits for
// a different block, and Taken with the waiter, which then belongs to the caller.
PendingChoiceTake PageAssistHost::take_pending_choice(std::string_view conversation, std::uint32_t reply,
                                                      std::uint16_t block) {
  std::lock_guard lock(mutex_);
  const auto running = state_.running.find(conversation);
  if (running == state_.running.end() || running->second.reply != reply || !running->second.confirm ||
      running->second.confirm->generation != reply) {
    return pending_choice::Nothing{};
  }
  // A reply waiting for another block keeps waiting: the slot is left as it was under this one hold of the mutex.
  if (running->second.confirm->choice != block) return pending_choice::Other{};
  PendingWaiter waiter = std::move(running->second.confirm->waiter);
  running->second.confirm.reset();
  return pending_choice::Taken{std::move(waiter)};
}

// Unlike take_pending_choice this takes the slot whatever block it waits for, as long as it
// belongs to `reply`.
std::optional<PendingSlot> PageAssistHost::take_pending_slot(std::string_view conversation, std::uint32_t reply) {
  std::lock_guard lock(mutex_);
  const auto running = state_.running.find(conversation);
  if (running == state_.running.end() || !running->second.confirm || running->second.confirm->generation != reply) {
    return std::nullopt;
  }
  std::optional<PendingSlot> taken = std::move(running->second.confirm);
  // Moving from an optional leaves it engaged, so it has to be reset for the slot to count as
  // empty.
  running->second.confirm.reset();
  return taken;
}

// Jumps to the passage behind a cite. Its details are copied out under the lock, because the page
// is asked without it.
bool PageAssistHost::page_assist_cite(std::string_view conversation, std::uint32_t reply, std::uint8_t n) {
  std::string tab;
  std::uint64_t generation = 0;
  std::uint16_t passage = 0;
  std::string quote;
  {
    std::lock_guard lock(mutex_);
    const auto entry = state_.conversations.find(conversation);
    if (entry == state_.conversations.end()) return false;
    const auto held = entry->second.replies.find(reply);
    if (held == entry->second.replies.end()) return false;
    const auto& cites = held->second.working.cites.entries;
    // Cites are numbered from 1: n = 1 reads entry 0, and n = 0 is refused before the subtraction
    // could go below the start.
    if (n == 0 || n > cites.size()) return false;
    const CiteEntry& cite = cites[n - 1];
    tab = cite.cite.tab;
    generation = cite.generation;
    passage = cite.ref.passage;
    quote = cite.quote;
  }
  const auto facts = ports_.page->tab_facts(tab);
  // The page changed since it was read: the passage is no longer there to jump to.
  if (!facts || facts->generation != generation) return false;
  return ports_.page->jump_to_cite(tab, generation, passage, quote);
}

// The caller holds the mutex. The mark is handed out as a copy and stays usable after the lock is
// released.
std::optional<TabMark> PageAssistHost::find_mark_locked(std::string_view tab) const {
  const auto found = state_.tab_marks.find(tab);
  if (found == state_.tab_marks.end()) return std::nullopt;
  return found->second;
}

bool PageAssistHost::page_assist_focus(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                       std::optional<std::uint8_t> n) {
  std::optional<std::string> tab;
  {
    std::lock_guard lock(mutex_);
    const TabMark wanted{std::string(conversation), reply, block};
    // Marks are kept by tab, so the tab for a block has to be found by comparing conversation,
    // reply and block in each one.
    for (const auto& [id, mark] : state_.tab_marks) {
      if (mark == wanted) {
        tab = id;
        break;
      }
    }
  }
  if (!tab) return false;
  const auto facts = ports_.page->tab_facts(*tab);
  if (!facts) return false;
  ports_.page->focus_marks(*tab, facts->generation, n);
  return true;
}

bool PageAssistHost::page_assist_detach(std::string_view tab, std::string_view pick) {
  const auto number = parse_pick_text(pick);
  // A text that isn't a pick number detaches nothing and gives false.
  return number && page_assist_detach(tab, *number);
}

bool PageAssistHost::page_assist_detach(std::string_view tab, std::uint64_t pick) {
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    held = state_.picks.erase(PickKey{std::string(tab), pick}) > 0;
  }
  // Only the call that really removed the pick clears its outline, so detaching twice makes one
  // page call.
  if (held) ports_.page->remove_pick_outline(tab, pick);
  return held;
}

// Lists the stored conversations of the space's profile, up to the history limit. An unknown space
// gives an empty history, not an error.
pa::PageAssistHistoryV1 PageAssistHost::page_assist_history(std::string_view space) {
  pa::PageAssistHistoryV1 history;
  const auto profile = ports_.space->profile_of_space(space);
  if (!profile) return history;
  for (auto& row : ports_.conversations->list_conversations(*profile, kConversationHistoryLimit)) {
    history.conversations.push_back(pa::PageAssistPastV1{std::move(row.id), std::move(row.title), std::move(row.space),
                                                         static_cast<double>(row.updated_ms)});
  }
  return history;
}

// The common way to change a reply and tell the panel. The change and its seq are made under the
// lock and the event goes out after it. False means that the conversation is gone or the change
// did not apply, and then nothing is sent.
bool PageAssistHost::apply_conversation_event(std::string_view conversation, std::uint32_t reply,
                                              pa::PageAssistEventV1 change) {
  std::optional<pa::PageAssistChangedV1> event;
  {
    std::lock_guard lock(mutex_);
    const auto entry = state_.conversations.find(conversation);
    if (entry == state_.conversations.end()) return false;
    event = apply_reply_event(entry->second.conversation, reply, std::move(change));
  }
  if (!event) return false;
  ports_.events->emit_change(*event);
  return true;
}

void PageAssistHost::emit_conversation_events(std::span<const pa::PageAssistChangedV1> events) {
  for (const auto& event : events) ports_.events->emit_change(event);
}

// Works on a copy of the items and sends it back as a whole block, since apply_conversation_event
// takes the lock for itself. If no item is marked there is nothing to change and no event is sent.
void PageAssistHost::clear_items_block_marks(std::string_view conversation, std::uint32_t reply, std::uint16_t block) {
  std::optional<pa::block::Items> unmarked;
  {
    std::lock_guard lock(mutex_);
    const auto entry = state_.conversations.find(conversation);
    if (entry == state_.conversations.end()) return;
    const auto* value = reply_block(entry->second.conversation, reply, block);
    const auto* items = value ? std::get_if<pa::block::Items>(value) : nullptr;
    if (!items || std::ranges::none_of(items->items, &pa::PageAssistItemV1::marked)) return;
    unmarked = *items;
  }
  for (auto& item : unmarked->items) item.marked = false;
  static_cast<void>(apply_conversation_event(conversation, reply, pa::event::Block{block, std::move(*unmarked)}));
}

// Removes the conversation's marks from the state, from the pages and from the item lists that
// showed them. Returns the tabs that were cleared.
std::vector<std::string> PageAssistHost::clear_conversation_marks(std::string_view conversation) {
  std::vector<std::pair<std::string, TabMark>> cleared;
  {
    std::lock_guard lock(mutex_);
    for (auto it = state_.tab_marks.begin(); it != state_.tab_marks.end();) {
      if (std::get<0>(it->second) == conversation) {
        cleared.emplace_back(it->first, std::move(it->second));
        // The entries leave the state first, so a second call running at the same time doesn't
        // clear the same tabs again.
        it = state_.tab_marks.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::string> tabs;
  for (auto& [tab, mark] : cleared) {
    ports_.page->clear_marks(tab);
    clear_items_block_marks(std::get<0>(mark), std::get<1>(mark), std::get<2>(mark));
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

// Replaces the block with a copy in the new state, then stores the conversation. False covers a
// block that is missing or of another kind, and a change that did not apply.
bool PageAssistHost::set_handoff_state(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                       pa::handoff_state::PageAssistHandoffStateV1 state) {
  std::optional<pa::block::Handoff> changed;
  {
    std::lock_guard lock(mutex_);
    const auto entry = state_.conversations.find(conversation);
    if (entry == state_.conversations.end()) return false;
    const auto* value = reply_block(entry->second.conversation, reply, block);
    const auto* handoff = value ? std::get_if<pa::block::Handoff>(value) : nullptr;
    if (!handoff) return false;
    changed = *handoff;
  }
  changed->handoff.state = std::move(state);
  if (!apply_conversation_event(conversation, reply, pa::event::Block{block, std::move(*changed)})) return false;
  store_conversation(conversation);
  return true;
}

// Finds the first message to keep so that the stored text fits, always cutting in front of a
// person message. With 10 empty bytes, a limit of 30 and messages of 10 (person), 10, 8 (person)
// and 5 bytes, the total is 46. Dropping the first leaves 35 and the second 24, so the answer is
// 2.
std::optional<std::size_t> stored_conversation_start(std::span<const StoredMessageSize> messages,
                                                     std::size_t empty_bytes, std::size_t limit) {
  // The messages' texts are joined by one comma each.
  std::size_t rest = empty_bytes;
  for (std::size_t i = 0; i < messages.size(); ++i) rest += messages[i].bytes + (i > 0 ? 1 : 0);
  if (rest <= limit) return 0;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    // The 1 is the comma that goes with the dropped message.
    rest -= messages[i].bytes + 1;
    if (rest <= limit && messages[i + 1].person) return i + 1;
  }
  // Even the last possible cut was too large, or no person message stood where the text would have
  // fitted.
  return std::nullopt;
}

// The caller holds the mutex. Nothing comes back for a conversation without messages. A result
// without `write` means that there was something to store but no form of it fits.
std::optional<PageAssistHost::PreparedStore> PageAssistHost::prepare_store_locked(const ConversationEntry& entry) {
  const PageAssistConversation& live = entry.conversation;
  if (live.messages.empty()) return std::nullopt;
  PreparedStore prepared{entry.profile, live.id, std::nullopt};
  pa::PageAssistConversationV1 record = conversation_record(live);
  std::string text = json::write(record);
  // The messages are measured one by one only in this case; a conversation within the limit is
  // written once.
  if (text.size() > kStoredConversationBytes) {
    std::vector<StoredMessageSize> sizes;
    sizes.reserve(record.messages.size());
    for (const auto& message : record.messages) sizes.push_back({json::write(message).size(), is_person(message)});
    auto empty = record;
    empty.messages.clear();
    // The record without messages gives the fixed part of the text: brackets, id, title and seq.
    const auto start = stored_conversation_start(sizes, json::write(empty).size());
    text.clear();
    if (start) {
      record.messages.erase(record.messages.begin(), record.messages.begin() + static_cast<std::ptrdiff_t>(*start));
      std::string trimmed = json::write(record);
      // The start was found by adding up sizes, so the real text is measured again. If it is still
      // too long `text` stays empty and no write is prepared.
      if (trimmed.size() <= kStoredConversationBytes) text = std::move(trimmed);
    }
    if (text.empty()) return prepared;
  }
  std::string title = live.title.value_or("");
  // Cut back to the start of a character, so that the title doesn't end in half a UTF-8 sequence.
  title.resize(utf8::floor_char_boundary(title, std::min(title.size(), kStoredTitleBytes)));
  const std::uint64_t now = ports_.clock->unix_ms();
  const auto updated =
      static_cast<std::int64_t>(std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max()));
  prepared.write =
      StoredConversationWrite{StoredConversationRow{live.id, live.space, std::move(title), updated}, std::move(text)};
  return prepared;
}

// Called without the mutex, as saving may take time. A write that did not fit and a save that
// failed leave the same log line, and the conversation in memory is unaffected.
void PageAssistHost::finish_store(const PreparedStore& prepared) {
  const bool stored = prepared.write && ports_.conversations->save_conversation(prepared.profile, *prepared.write);
  if (!stored) ports_.log->log_line(fmt::format("page assist: conversation {} was not stored", prepared.id));
}

// Does nothing if the conversation has left memory. That is why reset_page_assist prepares its
// writes before it clears the state.
void PageAssistHost::store_conversation(std::string_view conversation) {
  std::optional<PreparedStore> prepared;
  {
    std::lock_guard lock(mutex_);
    const auto entry = state_.conversations.find(conversation);
    if (entry == state_.conversations.end()) return;
    prepared = prepare_store_locked(entry->second);
  }
  if (prepared) finish_store(*prepared);
}

// Gives the earlier exchanges and then the question as plain text, cut to its last characters. An
// unknown conversation gives the question line alone.
std::string PageAssistHost::conversation_transcript(std::string_view conversation, std::string_view question) {
  std::vector<pa::PageAssistMessageV1> messages;
  {
    std::lock_guard lock(mutex_);
    if (const auto entry = state_.conversations.find(conversation); entry != state_.conversations.end()) {
      messages = entry->second.conversation.messages;
    }
  }
  // The question is the conversation's latest person message, written last on its own: the exchanges are those
  // before it, so that what its reply wrote so far does not answer it a second time.
  const auto question_at = std::ranges::find_if(messages.rbegin(), messages.rend(), [](const auto& message) {
    return std::holds_alternative<pa::message::Person>(message);
  });
  // base() of a reverse iterator points one past its element, so std::prev leads back to the
  // question. It goes together with everything after it.
  if (question_at != messages.rend()) messages.erase(std::prev(question_at.base()), messages.end());
  std::string text;
  for (const auto& exchange : conversation_history_for_model(messages)) {
    text += fmt::format("Person: {}\nNomvel: {}\n\n", exchange.person, exchange.reply);
  }
  text += fmt::format("Person: {}", question);
  // The last 6,000 characters: walk back over as many character starts.
  std::size_t chars = 0;
  std::size_t at = text.size();
  while (at > 0) {
    // Finds where the character before `at` starts. UTF-8 continuation bytes have 10 as their top
    // bits and are stepped over, so a character is never split.
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Tested before `at` moves, so the cut stays at the last counted character. With a limit of 3,
    // "abcde" would stop at 2 and give "cde".
    if (chars == kTranscriptChars) break;
    ++chars;
    at = start;
  }
  return at == 0 ? text : text.substr(at);
}

// Drops what is held for a tab. The page itself isn't called: marks and picks leave the state, and
// only the conversations that showed or read the tab are told.
void PageAssistHost::forget_tab(std::string_view tab) {
  std::optional<TabMark> marks;
  std::vector<std::pair<std::string, std::uint32_t>> read_there;
  {
    std::lock_guard lock(mutex_);
    state_.page_facts.erase(std::string(tab));
    // Picks are ordered by tab and then by number, so the tab's picks form one run that starts at
    // number 0 or later.
    for (auto it = state_.picks.lower_bound(PickKey{std::string(tab), 0});
         it != state_.picks.end() && it->first == tab;) {
      it = state_.picks.erase(it);
    }
    if (const auto found = state_.tab_marks.find(tab); found != state_.tab_marks.end()) {
      marks = std::move(found->second);
      state_.tab_marks.erase(found);
    }
    for (const auto& [id, entry] : state_.conversations) {
      std::optional<std::uint32_t> highest;
      for (const auto& [reply, held] : entry.replies) {
        if (std::ranges::any_of(held.working.pages, [&](const ReadPage& page) { return page.tab == tab; })) {
          // Overwritten by each match, so the last one stays. This relies on the replies being
          // walked in ascending order.
          highest = reply;
        }
      }
      if (highest) read_there.emplace_back(id, *highest);
    }
  }
  if (marks) clear_items_block_marks(std::get<0>(*marks), std::get<1>(*marks), std::get<2>(*marks));
  for (const auto& [conversation, reply] : read_there) {
    // One Inert event for each conversation, sent for the highest reply that read the tab. It is
    // applied to the message list and not to that reply alone.
    static_cast<void>(apply_conversation_event(conversation, reply, pa::event::Inert{}));
  }
}

// Empties the host. All the state is taken over in one hold, so no other call sees half of it
// gone; signals, saves, page calls and events follow from the local copies.
void PageAssistHost::reset_page_assist() {
  std::vector<std::shared_ptr<PageAssistStopSignal>> stops;
  std::vector<pa::PageAssistChangedV1> invalidated;
  std::vector<std::string> marked_tabs;
  std::vector<PreparedStore> stores;
  std::set<PickKey, std::less<>> picks;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, running] : state_.running) stops.push_back(std::move(running.stop));
    state_.running.clear();
    // Built while the two maps still exist. The event carries reply 0 and seq 0, as it is not a
    // step in the conversation's own count.
    for (const auto& [space, id] : state_.space_conversations) {
      if (state_.conversations.contains(id)) {
        invalidated.push_back(pa::PageAssistChangedV1{space, id, 0, 0, pa::event::Invalidated{}});
      }
    }
    for (const auto& [tab, mark] : state_.tab_marks) marked_tabs.push_back(tab);
    // What was said so far is stored before the conversations leave memory: the withdrawn replies find nothing to
    // store their end into afterwards.
    for (const auto& [id, entry] : state_.conversations) {
      if (auto prepared = prepare_store_locked(entry)) stores.push_back(std::move(*prepared));
    }
    state_.tab_marks.clear();
    picks.swap(state_.picks);
    state_.space_conversations.clear();
    state_.conversations.clear();
    state_.page_facts.clear();
  }
  // The signals come before the saves, so replies learn that they were withdrawn without waiting
  // for the store.
  for (const auto& stop : stops) {
    if (stop) stop->give_stop_reason(PageAssistStopReason::Gone);
  }
  for (const auto& prepared : stores) finish_store(prepared);
  for (const auto& tab : marked_tabs) ports_.page->clear_marks(tab);
  // The picks leave their pages as well: nothing is left to detach them once the assistant is off.
  for (const auto& [tab, pick] : picks) ports_.page->remove_pick_outline(tab, pick);
  emit_conversation_events(invalidated);
}

// Registers a reply as the conversation's running one and gives out its stop signal. Null means
// that the conversation is gone or already has a running reply, and then the caller must not go
// on.
std::shared_ptr<PageAssistStopSignal> PageAssistHost::start_running_reply(std::string_view conversation,
                                                                          std::uint32_t reply) {
  std::lock_guard lock(mutex_);
  if (!state_.conversations.contains(conversation) || state_.running.contains(conversation)) return nullptr;
  auto stop = std::make_shared<PageAssistStopSignal>();
  state_.running.emplace(std::string(conversation),
                         RunningReply{reply, std::nullopt, std::nullopt, std::nullopt, stop, nullptr});
  // Makes the entry for what the reply will hold, so that page_assist_cite finds one from the
  // start.
  state_.conversations.find(conversation)->second.replies.try_emplace(reply);
  return stop;
}

void PageAssistHost::end_running_reply(std::string_view conversation, std::uint32_t reply) {
  // Declared ahead of the lock because locals are destroyed in reverse order: the mutex is free
  // before the waiters in here are released.
  std::optional<RunningReply> ended;
  std::lock_guard lock(mutex_);
  const auto running = state_.running.find(conversation);
  // The reply number is compared so that a late end of an older reply can't remove a newer one.
  if (running == state_.running.end() || running->second.reply != reply) return;
  // Released once the lock is: a waiter still held is dropped unsent.
  ended = std::move(running->second);
  state_.running.erase(running);
}

// Ends the running entry first, then sends the closing event, then stores, so the stored text
// includes the ending. A reply withdrawn with Gone gets no event. If the conversation has left
// memory the last two steps do nothing.
void PageAssistHost::finish_running_reply(std::string_view conversation, std::uint32_t reply,
                                          const PageAssistAgentOutcome& outcome) {
  end_running_reply(conversation, reply);
  std::optional<pa::PageAssistEventV1> end;
  if (const auto* done = std::get_if<page_assist_outcome::Done>(&outcome)) {
    end = pa::event::Done{done->cost};
  } else if (const auto* failed = std::get_if<page_assist_outcome::Failed>(&outcome)) {
    end = pa::event::Failed{failed->fault};
  } else if (std::get<page_assist_outcome::Stopped>(outcome).reason == PageAssistStopReason::Stopped) {
    end = pa::event::Cancelled{};
  }
  if (end) static_cast<void>(apply_conversation_event(conversation, reply, std::move(*end)));
  store_conversation(conversation);
}

// Parks the waiter for a block that needs the person's decision. False means that this reply is no
// longer the running one, and the waiter is dropped.
bool PageAssistHost::hold_confirm(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                  PendingWaiter waiter) {
  std::optional<PendingSlot> released;
  std::lock_guard lock(mutex_);
  const auto running = state_.running.find(conversation);
  if (running == state_.running.end() || running->second.reply != reply) return false;
  // The reply number goes in as the generation, which the take methods compare. An older waiter
  // moves to `released` and is dropped after the lock, as in end_running_reply.
  released = std::exchange(running->second.confirm, PendingSlot{reply, block, std::move(waiter), std::nullopt});
  return true;
}

bool PageAssistHost::hold_resume(std::string_view conversation, std::uint32_t reply, base::ReplySender<bool> waiter) {
  std::optional<base::ReplySender<bool>> released;
  std::lock_guard lock(mutex_);
  const auto running = state_.running.find(conversation);
  if (running == state_.running.end() || running->second.reply != reply) return false;
  // There is one resume slot for each running reply; a waiter already in it is replaced and
  // dropped after the lock.
  released = std::exchange(running->second.resume, std::move(waiter));
  return true;
}

// Needs the conversation but not a running reply, so the proposal can wait for a decision after
// the reply has ended. page_assist_decide takes it out again.
bool PageAssistHost::hold_style_proposal(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                         PendingStyleProposal proposal) {
  std::lock_guard lock(mutex_);
  const auto entry = state_.conversations.find(conversation);
  if (entry == state_.conversations.end()) return false;
  entry->second.replies[reply].style_proposals.insert_or_assign(block, std::move(proposal));
  return true;
}

bool PageAssistHost::hold_handoff(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                  PendingHandoff handoff) {
  std::lock_guard lock(mutex_);
  const auto entry = state_.conversations.find(conversation);
  if (entry == state_.conversations.end()) return false;
  // Kept by block, so a later offer for the same block replaces the earlier one.
  entry->second.replies[reply].handoffs.insert_or_assign(block, std::move(handoff));
  return true;
}

std::optional<PendingHandoff> PageAssistHost::take_pending_handoff(std::string_view conversation, std::uint32_t reply,
                                                                   std::uint16_t block) {
  std::lock_guard lock(mutex_);
  const auto entry = state_.conversations.find(conversation);
  if (entry == state_.conversations.end()) return std::nullopt;
  const auto held = entry->second.replies.find(reply);
  if (held == entry->second.replies.end()) return std::nullopt;
  const auto pending = held->second.handoffs.find(block);
  if (pending == held->second.handoffs.end()) return std::nullopt;
  auto taken = std::move(pending->second);
  // Found and erased under one hold: of two callers only one gets the hand-off.
  held->second.handoffs.erase(pending);
  return taken;
}

// A tab has one mark at most, and a new one replaces the old in the state alone. Clearing what the
// page still shows is left to the caller.
void PageAssistHost::set_tab_marks(std::string tab, TabMark mark) {
  std::lock_guard lock(mutex_);
  state_.tab_marks.insert_or_assign(std::move(tab), std::move(mark));
}

// Adds a pick and keeps the tab within its limit. The outlines of the picks that had to go are
// removed after the lock.
void PageAssistHost::add_pick(std::string tab, std::uint64_t pick) {
  std::vector<std::uint64_t> dropped;
  {
    std::lock_guard lock(mutex_);
    state_.picks.emplace(tab, pick);
    const auto first = state_.picks.lower_bound(PickKey{tab, 0});
    auto end = first;
    std::size_t held = 0;
    while (end != state_.picks.end() && end->first == tab) ++end, ++held;
    // Goes from the lowest number up. With two picks over the limit, the two lowest are dropped.
    for (auto it = first; held > kHostPicksPerTab; --held) {
      dropped.push_back(it->second);
      it = state_.picks.erase(it);
    }
  }
  for (const std::uint64_t gone : dropped) ports_.page->remove_pick_outline(tab, gone);
}

bool PageAssistHost::holds_pick(std::string_view tab, std::uint64_t pick) {
  std::lock_guard lock(mutex_);
  return state_.picks.contains(PickKey{std::string(tab), pick});
}

// Unlike forget_tab this also removes the outlines, so it suits a tab whose page is still there.
void PageAssistHost::drop_tab_picks(std::string_view tab) {
  std::vector<std::uint64_t> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = state_.picks.lower_bound(PickKey{std::string(tab), 0});
         it != state_.picks.end() && it->first == tab;) {
      dropped.push_back(it->second);
      it = state_.picks.erase(it);
    }
  }
  for (const std::uint64_t gone : dropped) ports_.page->remove_pick_outline(tab, gone);
}

// Notes which tab the reply is working in and the flags it shares with note_tab_used. If one of
// the two is missing both are cleared, so a tab is never held without its flags.
bool PageAssistHost::set_acting_tab(std::string_view conversation, std::uint32_t reply, std::optional<std::string> tab,
                                    std::shared_ptr<ReplyActFlags> flags) {
  std::lock_guard lock(mutex_);
  const auto running = state_.running.find(conversation);
  if (running == state_.running.end() || running->second.reply != reply) return false;
  if (!tab || !flags) {
    running->second.acting_tab.reset();
    running->second.acting_flags.reset();
  } else {
    running->second.acting_tab = std::move(tab);
    running->second.acting_flags = std::move(flags);
  }
  return true;
}

// Tells a reply that the person used the tab it works in. This counts only while `acting` is set,
// so use of the tab between two actions does not raise `took_over`.
void PageAssistHost::note_tab_used(std::string_view tab) {
  std::lock_guard lock(mutex_);
  for (const auto& [conversation, running] : state_.running) {
    if (running.acting_tab == tab && running.acting_flags && running.acting_flags->acting.load()) {
      running.acting_flags->took_over.store(true);
    }
  }
}

// The callback runs with the mutex held, so it holds up other calls that need the state. The entry
// reference is good only until it returns.
bool PageAssistHost::with_conversation(std::string_view conversation,
                                       const std::function<void(ConversationEntry&)>& use) {
  std::lock_guard lock(mutex_);
  const auto entry = state_.conversations.find(conversation);
  if (entry == state_.conversations.end()) return false;
  use(entry->second);
  return true;
}

std::optional<std::string> PageAssistHost::shown_conversation(std::string_view space) {
  std::lock_guard lock(mutex_);
  const auto shown = state_.space_conversations.find(space);
  if (shown == state_.space_conversations.end()) return std::nullopt;
  return shown->second;
}

std::size_t PageAssistHost::conversations_in_memory() {
  std::lock_guard lock(mutex_);
  return state_.conversations.size();
}

void PageAssistHost::log_line(std::string_view line) { ports_.log->log_line(line); }

// An unknown conversation is passed over without a sign to the caller.
void PageAssistHost::allow_addresses(std::string_view conversation, std::span<const std::string> addresses) {
  std::lock_guard lock(mutex_);
  const auto entry = state_.conversations.find(conversation);
  if (entry == state_.conversations.end()) return;
  allow_entry_addresses(entry->second, addresses);
}

// Works on the entry directly and takes no lock, so code that already holds the mutex, such as a
// with_conversation callback, can use it.
void allow_entry_addresses(ConversationEntry& entry, std::span<const std::string> addresses) {
  for (const std::string& address : addresses) {
    // At the limit the remaining addresses are left out and those already held stay. Duplicates
    // take no room in the set.
    if (entry.allowed_addresses.size() >= kAllowedAddressesMost) break;
    entry.allowed_addresses.insert(address);
  }
}

// Returns a copy, so later additions don't show up in a set handed out earlier. An unknown
// conversation gives an empty set, which allows nothing.
std::set<std::string, std::less<>> PageAssistHost::allowed_addresses(std::string_view conversation) {
  std::lock_guard lock(mutex_);
  const auto entry = state_.conversations.find(conversation);
  if (entry == state_.conversations.end()) return {};
  return entry->second.allowed_addresses;
}

// Hands a running reply's working data to the callback under the mutex. False means that the reply
// is no longer the running one or its message has been trimmed away.
bool PageAssistHost::with_reply(std::string_view conversation, std::uint32_t reply,
                                const std::function<void(HeldReply)>& use) {
  std::lock_guard lock(mutex_);
  const auto entry = state_.conversations.find(conversation);
  const auto running = state_.running.find(conversation);
  if (entry == state_.conversations.end() || running == state_.running.end() || running->second.reply != reply) {
    return false;
  }
  for (const auto& message : entry->second.conversation.messages) {
    const auto* held = std::get_if<pa::message::Reply>(&message);
    if (!held || held->id != reply) continue;
    // The block count is taken from the message in the same hold, so it fits the working data
    // passed with it.
    use(HeldReply{entry->second.replies[reply].working, held->blocks.size()});
    return true;
  }
  return false;
}

void PageAssistHost::set_tab_indicator(std::string_view tab, TabIndicator mode) {
  ports_.page->set_tab_indicator(tab, mode);
}

}  // namespace nomvel::page_assist
