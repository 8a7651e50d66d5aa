#pragma once
// The page assistant's live state for the whole process: which conversation each space shows, the conversations
// kept in memory, the reply running for a conversation, the numbered marks and the picked elements left on pages, and
// each profile's cached site styles, all under one mutex. The mutex is held only for map work and clock reads: every
// other port is called with it released, so a port may call back into the host, and an operation of several steps
// locks several times and checks again what it relies on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/conversation/conversation.hpp"
#include "nomvel/page_assist/host/host_slots.hpp"
#include "nomvel/page_assist/host/ports.hpp"
#include "nomvel/page_assist/reply/handle.hpp"
#include "nomvel/page_assist/reply/loop.hpp"
#include "nomvel/page_assist/reply/working_state.hpp"
#include "nomvel/page_assist/styles/site_styles.hpp"

namespace nomvel::page_assist {

// Conversations beyond those a space shows or a reply runs in that stay in memory.
inline constexpr std::size_t kIdleConversationLimit = 12;
// The largest stored conversation, and its title in the store.
inline constexpr std::size_t kStoredConversationBytes = 524'288;
inline constexpr std::size_t kStoredTitleBytes = 200;
inline constexpr std::uint32_t kConversationHistoryLimit = 200;
inline constexpr std::size_t kTranscriptChars = 6'000;
// A tab keeps at most this many picks: those with the highest numbers.
inline constexpr std::size_t kHostPicksPerTab = 3;

// What a reply keeps beside its messages: its working state and what waits for the person's decision, by block.
struct ReplyEntry {
  ReplyWorkingState working;
  std::map<std::uint16_t, PendingStyleProposal> style_proposals;
  std::map<std::uint16_t, PendingHandoff> handoffs;
  // The style blocks whose decision is being carried out, which take no second decision meanwhile.
  std::set<std::uint16_t> settling;
};

struct ConversationEntry {
  PageAssistConversation conversation;
  std::map<std::uint32_t, ReplyEntry> replies;
  std::set<std::string, std::less<>> allowed_addresses;
  std::string profile;
  std::uint64_t last_used = 0;
};

// Adds the addresses to the conversation's allowed set while it holds fewer than `kAllowedAddressesMost`.
void allow_entry_addresses(ConversationEntry& entry, std::span<const std::string> addresses);

// The reply being made for a conversation. The confirm slot waits for the person's decision on one block (its
// generation is the reply's number, its choice the block); the resume slot wakes a reply paused because the person
// used the page. While the reply runs steps on a tab, that tab and the flags the reply shares with its steps are
// kept, so that the person using the tab reaches the reply.
struct RunningReply {
  std::uint32_t reply = 0;
  std::optional<PendingSlot> confirm;
  std::optional<base::ReplySender<bool>> resume;
  std::optional<std::string> acting_tab;
  std::shared_ptr<PageAssistStopSignal> stop;
  std::shared_ptr<ReplyActFlags> acting_flags;
};

// A picked element still outlined on its tab.
using PickKey = std::pair<std::string, std::uint64_t>;

struct PageAssistHostState {
  std::map<std::string, ConversationEntry, std::less<>> conversations;
  std::map<std::string, std::string, std::less<>> space_conversations;
  std::map<std::string, RunningReply, std::less<>> running;
  // The status command's page facts by tab, with the generation they were computed on; this host only drops them.
  std::map<std::string, std::pair<std::uint64_t, std::vector<ipc::page_assist::PageAssistSuggestionV1>>, std::less<>>
      page_facts;
  std::map<std::string, TabMark, std::less<>> tab_marks;
  std::set<PickKey, std::less<>> picks;
  std::map<std::string, std::vector<StoredPageStyle>, std::less<>> site_styles;
  std::uint64_t style_counter = 0;
  std::uint64_t conversation_counter = 0;
};

// The settling of a style proposal the person decided on: the proposal block as it stands after the decision, or
// none when the decision could not be carried out (the proposal then stays pending).
using StyleSettle = std::function<std::optional<ipc::page_assist::PageStyleProposalV1>(
    const std::string& profile, const PendingStyleProposal& pending, const ipc::page_assist::PageStyleProposalV1& shown,
    ipc::page_assist::PageAssistDecisionV1 decision)>;

// The host is also what its running replies reach: their changes, allowed addresses and working state live in the
// conversation entries it keeps.
class PageAssistHost final : public PageAssistReplyHost {
 public:
  explicit PageAssistHost(PageAssistHostPorts ports, StyleSettle settle_style = {});

  const PageAssistHostPorts& ports() const { return ports_; }

  // ---- Commands ----
  bool page_assist_new(std::string_view space);
  bool page_assist_open(std::string_view space, std::string_view conversation);
  void page_assist_close(std::string_view space);
  bool page_assist_delete(std::string_view space, std::string_view conversation);
  bool page_assist_stop(std::string_view space);
  bool page_assist_resume(std::string_view conversation, std::uint32_t reply);
  bool page_assist_decide(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                          ipc::page_assist::PageAssistDecisionV1 decision);
  bool page_assist_cite(std::string_view conversation, std::uint32_t reply, std::uint8_t n);
  bool page_assist_focus(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                         std::optional<std::uint8_t> n);
  bool page_assist_detach(std::string_view tab, std::string_view pick);
  bool page_assist_detach(std::string_view tab, std::uint64_t pick);
  ipc::page_assist::PageAssistHistoryV1 page_assist_history(std::string_view space);

  // ---- Internal operations ----
  // The conversation the space shows for the profile, made when there is none: none only when the conversation
  // counter has reached its largest value.
  std::optional<std::string> ensure_space_conversation(std::string_view space, std::string_view profile);
  void detach_space(std::string_view space);
  void store_conversation(std::string_view conversation);
  bool apply_conversation_event(std::string_view conversation, std::uint32_t reply,
                                ipc::page_assist::PageAssistEventV1 change) override;
  void emit_conversation_events(std::span<const ipc::page_assist::PageAssistChangedV1> events);
  void clear_items_block_marks(std::string_view conversation, std::uint32_t reply, std::uint16_t block);
  // The tabs whose marks belonged to the conversation, cleared.
  std::vector<std::string> clear_conversation_marks(std::string_view conversation);
  bool set_handoff_state(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                         ipc::page_assist::handoff_state::PageAssistHandoffStateV1 state);
  void forget_tab(std::string_view tab);
  void reset_page_assist();
  // The exchanges before the conversation's latest question, then `question` (the text of that latest question), at
  // most the last `kTranscriptChars` characters.
  std::string conversation_transcript(std::string_view conversation, std::string_view question);
  // The running reply's confirm slot for that reply number: taken when it waits for exactly this block.
  PendingChoiceTake take_pending_choice(std::string_view conversation, std::uint32_t reply, std::uint16_t block);
  // The running reply's confirm slot of that reply number, whatever it waits for, emptied.
  std::optional<PendingSlot> take_pending_slot(std::string_view conversation, std::uint32_t reply);

  // ---- What the agent turn fills ----
  // The running reply of the conversation, made for that reply number: its stop signal, or none when the
  // conversation is not in memory or a reply runs already.
  std::shared_ptr<PageAssistStopSignal> start_running_reply(std::string_view conversation, std::uint32_t reply);
  // Leaves the running reply when it is still that reply.
  void end_running_reply(std::string_view conversation, std::uint32_t reply);
  // The reply's turn is over: leaves its running reply, writes its end (a reply whose conversation went away, stopped
  // with reason Gone, has no end to write) and stores the conversation.
  void finish_running_reply(std::string_view conversation, std::uint32_t reply, const PageAssistAgentOutcome& outcome);
  // Fills the confirm or resume slot of the running reply of that number (replacing, and so releasing, the waiter it
  // held); false when no such reply runs.
  bool hold_confirm(std::string_view conversation, std::uint32_t reply, std::uint16_t block, PendingWaiter waiter);
  bool hold_resume(std::string_view conversation, std::uint32_t reply, base::ReplySender<bool> waiter);
  // Keeps what the reply's block offers until the person decides: false when the conversation is not in memory.
  bool hold_style_proposal(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                           PendingStyleProposal proposal);
  bool hold_handoff(std::string_view conversation, std::uint32_t reply, std::uint16_t block, PendingHandoff handoff);
  // The block's pending hand-off, taken out (the continue command starts its Work); none when there is none.
  std::optional<PendingHandoff> take_pending_handoff(std::string_view conversation, std::uint32_t reply,
                                                     std::uint16_t block);
  // The tab now carries the marks of that items block (one block per tab).
  void set_tab_marks(std::string tab, TabMark mark);
  // Keeps the pick; the tab's lowest picks past `kHostPicksPerTab` are forgotten and their outlines removed.
  void add_pick(std::string tab, std::uint64_t pick);
  bool holds_pick(std::string_view tab, std::uint64_t pick);
  // The tab shows another page: its picks are forgotten and their outlines removed from the page it still shows.
  void drop_tab_picks(std::string_view tab);
  // The tab the running reply of that number runs its steps on, with the flags it shares (none: its steps ended);
  // false when no such reply runs.
  bool set_acting_tab(std::string_view conversation, std::uint32_t reply, std::optional<std::string> tab,
                      std::shared_ptr<ReplyActFlags> flags);
  // The person used the tab: each running reply acting there while its acting flag is set is told so before its
  // next step.
  void note_tab_used(std::string_view tab);
  // Runs `use` on the conversation's entry under the host mutex: false when it is not in memory. `use` must not
  // call a port or the host.
  bool with_conversation(std::string_view conversation, const std::function<void(ConversationEntry&)>& use);
  // The conversation the space shows; none when it shows none.
  std::optional<std::string> shown_conversation(std::string_view space);
  std::size_t conversations_in_memory();

  // ---- What a running reply reaches ----
  void log_line(std::string_view line) override;
  void allow_addresses(std::string_view conversation, std::span<const std::string> addresses) override;
  std::set<std::string, std::less<>> allowed_addresses(std::string_view conversation) override;
  // Lends the reply's working state while that reply number is the conversation's running reply.
  bool with_reply(std::string_view conversation, std::uint32_t reply,
                  const std::function<void(HeldReply)>& use) override;
  void set_tab_indicator(std::string_view tab, TabIndicator mode) override;

 private:
  struct PreparedStore;
  // Under the mutex: the text to save and its row, or the id to log as not stored; none for a conversation never
  // stored (missing or without messages).
  std::optional<PreparedStore> prepare_store_locked(const ConversationEntry& entry);
  void finish_store(const PreparedStore& prepared);
  void evict_idle_conversations_locked();
  std::optional<TabMark> find_mark_locked(std::string_view tab) const;

  PageAssistHostPorts ports_;
  StyleSettle settle_style_;
  std::mutex mutex_;
  PageAssistHostState state_;
};

// The host over the desktop's ten ports.
std::shared_ptr<PageAssistHost> new_page_assist_host(PageAssistHostPorts ports, StyleSettle settle_style = {});

// The part of a conversation's JSON from which it is stored: 0 when the whole text fits, the index of the earliest
// person message from which the rest fits otherwise, none when no such message exists. `messages` are the JSON
// sizes of the messages in order and `empty_bytes` that of the conversation without messages.
struct StoredMessageSize {
  std::size_t bytes = 0;
  bool person = false;
};
std::optional<std::size_t> stored_conversation_start(std::span<const StoredMessageSize> messages,
                                                     std::size_t empty_bytes,
                                                     std::size_t limit = kStoredConversationBytes);

}  // namespace nomvel::page_assist
