#pragma once
// The page-assist host's tables of work in flight, behind one mutex: the waiting choices by key (a conversation's
// reply waiting for the person's decision on one of its blocks), the running work and the marks of each tab, the open
// page requests and the blocks that can continue of each conversation. Every operation copies what it needs under
// the mutex and reaches the host's calls only after releasing it, so a call may come back into these tables.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/reply/handle.hpp"

namespace nomvel::page_assist {

// What waits in a key's slot: the person's decision, answered once; dropping it unsent releases the waiter.
using PendingWaiter = base::ReplySender<ipc::page_assist::PageAssistDecisionV1>;

// A key's slot: the generation it was filled in (the waiting reply's number) and, for a waiting choice, the number of
// the choice it waits for (the block the person decides on).
// `tab`: the tab the waiting work acts on, when it is not the key itself; forgetting the tab drops the slot too.
struct PendingSlot {
  std::uint64_t generation = 0;
  std::optional<std::uint32_t> choice;
  PendingWaiter waiter;
  std::optional<std::string> tab;
};

namespace pending_choice {
// The slot held a waiting choice of the given number: it is emptied and its waiter handed over.
struct Taken {
  PendingWaiter waiter;
};
// The slot waits for another choice (or for none): it stays as it was.
struct Other {};
// No slot of that key and generation.
struct Nothing {};
}  // namespace pending_choice
using PendingChoiceTake = std::variant<pending_choice::Taken, pending_choice::Other, pending_choice::Nothing>;

// The flags one piece of running work of a tab shares with the host: the work clears `running` when it ends and
// notices `stop` between its steps.
struct RunningWorkFlags {
  std::atomic<bool> running{true};
  std::atomic<bool> stop{false};
};

// A mark that a reply's block left on a tab's page.
using TabMark = std::tuple<std::string, std::uint32_t, std::uint16_t>;  // conversation, reply, block

// One page request a conversation has open with the page port.
struct OpenPageRequest {
  std::string id;
  std::uint32_t number = 0;
  bool ended = false;
  friend bool operator==(const OpenPageRequest&, const OpenPageRequest&) = default;
};

// The continuation a block that can continue keeps: the kind of the block and the request that continues it.
struct ReplyContinuation {
  std::uint8_t block_kind = 0;
  std::string request;
  friend bool operator==(const ReplyContinuation&, const ReplyContinuation&) = default;
};

// The steps a conversation's reply runs on a tab: the reply's number, the tab and the flags the reply shares.
struct ActingReply {
  std::uint32_t reply = 0;
  std::string tab;
  std::shared_ptr<ReplyActFlags> flags;
};

// What the slot operations reach of the host once its mutex is released.
class PageAssistHostCalls {
 public:
  virtual ~PageAssistHostCalls() = default;
  // Records the continuation (with what the person added) in the conversation and hands it to the assistant's
  // runner; false when the conversation is unknown.
  virtual bool record_reply_continuation(std::string_view conversation, const ReplyContinuation& continuation,
                                         std::string_view data) = 0;
  // Publishes the conversation's current state to the front-end; nothing for an unknown conversation.
  virtual void publish_conversation(std::string_view conversation) = 0;
  // Tells the page port to end one open request.
  virtual void end_page_request(std::string_view request, std::uint32_t number) = 0;
};

class PageAssistHostSlots {
 public:
  // ---- Filling the tables (the reply and its tools) ----
  // Fills the key's slot, replacing what it held (dropped, which releases its waiter).
  void hold_pending(std::string key, PendingSlot slot);
  // A new piece of running work of the tab; the work keeps the flags and clears `running` when it ends. The tab's
  // ended work leaves the table then.
  std::shared_ptr<RunningWorkFlags> start_tab_work(std::string tab);
  void add_tab_mark(std::string tab, TabMark mark);
  // An open request of the conversation; the conversation's ended requests leave the table then.
  void open_page_request(std::string conversation, std::string request, std::uint32_t number);
  // Keeps the continuation of a block that can continue, replacing one kept for the same block.
  void hold_continuation(std::string conversation, std::uint32_t reply, std::uint16_t block,
                         ReplyContinuation continuation);

  // ---- The slot operations ----
  // Empties the three per-tab tables of the tab: the waiting choices keyed by it or acting on it, its running work
  // (told to stop) and its marks. What is dropped releases what waited on it.
  void forget_tab_assist_state(std::string_view tab);
  // Sets the stop flag of the tab's running work whose running flag is set.
  void stop_tab_assist_work(std::string_view tab);
  // The continuation of the conversation's reply's block handed to the host's calls, then the conversation
  // published: false, with neither call, for an unknown conversation, reply or block.
  bool continue_reply_block(PageAssistHostCalls& calls, std::string_view conversation, std::uint32_t reply,
                            std::uint16_t block, std::string_view data);
  // Ends every open request of the conversation through the page port, marking each ended; the conversation's
  // requests as they stand afterwards.
  std::vector<OpenPageRequest> stop_conversation_requests(PageAssistHostCalls& calls, std::string_view conversation);
  // Marks one open request of the conversation as ended.
  void mark_request_ended(std::string_view conversation, std::string_view request, std::uint32_t number);
  // The conversation's requests, continuations and waiting choice, when it is gone; its waiter is released.
  void forget_conversation(std::string_view conversation);
  PendingChoiceTake take_pending_choice(std::string_view key, std::uint64_t generation, std::uint32_t choice);
  // The key's slot of that generation, emptied; nothing for another generation or an empty key.
  std::optional<PendingSlot> take_pending_slot(std::string_view key, std::uint64_t generation);

  // ---- A reply's steps on a page ----
  // The tab the conversation's reply runs its steps on, with the flags it shares; none: its steps ended.
  void set_acting_tab(std::string conversation, std::uint32_t reply, std::optional<std::string> tab,
                      std::shared_ptr<ReplyActFlags> flags);
  // The person used the tab: each reply acting on exactly that tab while its acting flag is set is told so (its
  // took-over flag set), before its next step. Nothing else is touched.
  void note_tab_used(std::string_view tab);
  // Keeps the waker of the conversation's paused reply, replacing (and so releasing) one kept before.
  void hold_resume(std::string conversation, std::uint32_t reply, base::ReplySender<bool> resume);
  // Wakes the conversation's paused reply of that number: true only when the reply took the wake.
  bool resume_reply(std::string_view conversation, std::uint32_t reply);

  // ---- Reading (tests, the host's views) ----
  bool holds_pending(std::string_view key) const;
  std::size_t tab_work_count(std::string_view tab) const;
  std::set<TabMark> tab_marks(std::string_view tab) const;
  std::vector<OpenPageRequest> page_requests(std::string_view conversation) const;

 private:
  struct Conversation {
    std::vector<OpenPageRequest> requests;
    std::map<std::pair<std::uint32_t, std::uint16_t>, ReplyContinuation> continuations;
  };

  mutable std::mutex mutex_;
  std::map<std::string, PendingSlot, std::less<>> pending_;
  std::multimap<std::string, std::shared_ptr<RunningWorkFlags>, std::less<>> work_;
  std::map<std::string, std::set<TabMark>, std::less<>> marks_;
  std::map<std::string, Conversation, std::less<>> conversations_;
  std::map<std::string, ActingReply, std::less<>> acting_;
  std::map<std::string, std::pair<std::uint32_t, base::ReplySender<bool>>, std::less<>> resumes_;
};

}  // namespace nomvel::page_assist
