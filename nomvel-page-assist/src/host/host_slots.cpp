#include "nomvel/page_assist/host/host_slots.hpp"

#include <iterator>
#include <utility>
#include <vector>

namespace nomvel::page_assist {

void PageAssistHostSlots::hold_pending(std::string key, PendingSlot slot) {
  std::optional<PendingSlot> replaced;
  {
    std::lock_guard lock(mutex_);
    if (auto at = pending_.find(key); at != pending_.end()) {
      replaced = std::move(at->second);
      at->second = std::move(slot);
    } else {
      pending_.emplace(std::move(key), std::move(slot));
    }
  }
  // The replaced waiter is released with the mutex free: its receiver may be woken on this thread.
}

std::shared_ptr<RunningWorkFlags> PageAssistHostSlots::start_tab_work(std::string tab) {
  auto flags = std::make_shared<RunningWorkFlags>();
  std::lock_guard lock(mutex_);
  auto [first, last] = work_.equal_range(tab);
  while (first != last) first = first->second->running.load() ? std::next(first) : work_.erase(first);
  work_.emplace(std::move(tab), flags);
  return flags;
}

void PageAssistHostSlots::add_tab_mark(std::string tab, TabMark mark) {
  std::lock_guard lock(mutex_);
  marks_[std::move(tab)].insert(std::move(mark));
}

void PageAssistHostSlots::open_page_request(std::string conversation, std::string request, std::uint32_t number) {
  std::lock_guard lock(mutex_);
  auto& requests = conversations_[std::move(conversation)].requests;
  std::erase_if(requests, [](const OpenPageRequest& open) { return open.ended; });
  requests.push_back(OpenPageRequest{std::move(request), number, false});
}

void PageAssistHostSlots::hold_continuation(std::string conversation, std::uint32_t reply, std::uint16_t block,
                                            ReplyContinuation continuation) {
  std::lock_guard lock(mutex_);
  conversations_[std::move(conversation)].continuations.insert_or_assign({reply, block}, std::move(continuation));
}

void PageAssistHostSlots::forget_tab_assist_state(std::string_view tab) {
  std::vector<PendingSlot> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto at = pending_.begin(); at != pending_.end();) {
      if (at->first == tab || at->second.tab == tab) {
        dropped.push_back(std::move(at->second));
        at = pending_.erase(at);
      } else {
        ++at;
      }
    }
    // Work of a tab that is gone has nothing left to act on: it stops as it leaves the table.
    const auto [first, last] = work_.equal_range(tab);
    for (auto at = first; at != last; ++at) at->second->stop.store(true);
    work_.erase(first, last);
    if (const auto marks = marks_.find(tab); marks != marks_.end()) marks_.erase(marks);
  }
  // The waiters are dropped here, without the mutex: each receiver learns that no decision comes.
}

void PageAssistHostSlots::stop_tab_assist_work(std::string_view tab) {
  std::lock_guard lock(mutex_);
  const auto [first, last] = work_.equal_range(tab);
  for (auto at = first; at != last; ++at) {
    if (at->second->running.load()) at->second->stop.store(true);
  }
}

bool PageAssistHostSlots::continue_reply_block(PageAssistHostCalls& calls, std::string_view conversation,
                                               std::uint32_t reply, std::uint16_t block, std::string_view data) {
  ReplyContinuation continuation;
  {
    std::lock_guard lock(mutex_);
    const auto held = conversations_.find(conversation);
    if (held == conversations_.end()) return false;
    const auto found = held->second.continuations.find({reply, block});
    if (found == held->second.continuations.end()) return false;
    continuation = found->second;
  }
  static_cast<void>(calls.record_reply_continuation(conversation, continuation, data));
  calls.publish_conversation(conversation);
  return true;
}

std::vector<OpenPageRequest> PageAssistHostSlots::stop_conversation_requests(PageAssistHostCalls& calls,
                                                                             std::string_view conversation) {
  std::vector<OpenPageRequest> open;
  {
    std::lock_guard lock(mutex_);
    const auto held = conversations_.find(conversation);
    if (held == conversations_.end()) return {};
    for (const OpenPageRequest& request : held->second.requests) {
      if (!request.ended) open.push_back(request);
    }
  }
  for (const OpenPageRequest& request : open) {
    calls.end_page_request(request.id, request.number);
    mark_request_ended(conversation, request.id, request.number);
  }
  return page_requests(conversation);
}

void PageAssistHostSlots::mark_request_ended(std::string_view conversation, std::string_view request,
                                             std::uint32_t number) {
  std::lock_guard lock(mutex_);
  const auto held = conversations_.find(conversation);
  if (held == conversations_.end()) return;
  for (OpenPageRequest& open : held->second.requests) {
    if (!open.ended && open.id == request && open.number == number) {
      open.ended = true;
      return;
    }
  }
}

PendingChoiceTake PageAssistHostSlots::take_pending_choice(std::string_view key, std::uint64_t generation,
                                                           std::uint32_t choice) {
  std::lock_guard lock(mutex_);
  const auto held = pending_.find(key);
  if (held == pending_.end() || held->second.generation != generation) return pending_choice::Nothing{};
  // Emptied and, for another choice, refilled as it was: under the one hold of the mutex, so no other take sees the
  // slot empty meanwhile.
  if (held->second.choice != choice) return pending_choice::Other{};
  PendingSlot taken = std::move(held->second);
  pending_.erase(held);
  return pending_choice::Taken{std::move(taken.waiter)};
}

std::optional<PendingSlot> PageAssistHostSlots::take_pending_slot(std::string_view key, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  const auto held = pending_.find(key);
  if (held == pending_.end() || held->second.generation != generation) return std::nullopt;
  PendingSlot taken = std::move(held->second);
  pending_.erase(held);
  return taken;
}

void PageAssistHostSlots::forget_conversation(std::string_view conversation) {
  std::optional<PendingSlot> dropped;
  std::optional<base::ReplySender<bool>> resume;
  std::lock_guard lock(mutex_);
  if (const auto held = conversations_.find(conversation); held != conversations_.end()) conversations_.erase(held);
  if (const auto held = pending_.find(conversation); held != pending_.end()) {
    dropped = std::move(held->second);
    pending_.erase(held);
  }
  if (const auto held = acting_.find(conversation); held != acting_.end()) acting_.erase(held);
  if (const auto held = resumes_.find(conversation); held != resumes_.end()) {
    resume = std::move(held->second.second);
    resumes_.erase(held);
  }
}

void PageAssistHostSlots::set_acting_tab(std::string conversation, std::uint32_t reply, std::optional<std::string> tab,
                                         std::shared_ptr<ReplyActFlags> flags) {
  std::lock_guard lock(mutex_);
  if (tab && flags) {
    acting_.insert_or_assign(std::move(conversation), ActingReply{reply, std::move(*tab), std::move(flags)});
  } else if (const auto held = acting_.find(conversation); held != acting_.end() && held->second.reply == reply) {
    acting_.erase(held);
  }
}

void PageAssistHostSlots::note_tab_used(std::string_view tab) {
  std::lock_guard lock(mutex_);
  for (const auto& [conversation, acting] : acting_) {
    if (acting.tab == tab && acting.flags->acting.load()) acting.flags->took_over.store(true);
  }
}

void PageAssistHostSlots::hold_resume(std::string conversation, std::uint32_t reply, base::ReplySender<bool> resume) {
  std::optional<base::ReplySender<bool>> replaced;
  std::lock_guard lock(mutex_);
  if (const auto held = resumes_.find(conversation); held != resumes_.end()) {
    replaced = std::move(held->second.second);
    held->second = {reply, std::move(resume)};
  } else {
    resumes_.emplace(std::move(conversation), std::pair{reply, std::move(resume)});
  }
}

bool PageAssistHostSlots::resume_reply(std::string_view conversation, std::uint32_t reply) {
  std::optional<base::ReplySender<bool>> resume;
  {
    std::lock_guard lock(mutex_);
    const auto held = resumes_.find(conversation);
    if (held == resumes_.end() || held->second.first != reply) return false;
    resume = std::move(held->second.second);
    resumes_.erase(held);
  }
  // Sent with the mutex free: the paused reply may be woken on this thread.
  return resume->send(true);
}

bool PageAssistHostSlots::holds_pending(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return pending_.contains(key);
}

std::size_t PageAssistHostSlots::tab_work_count(std::string_view tab) const {
  std::lock_guard lock(mutex_);
  return work_.count(tab);
}

std::set<TabMark> PageAssistHostSlots::tab_marks(std::string_view tab) const {
  std::lock_guard lock(mutex_);
  const auto held = marks_.find(tab);
  return held == marks_.end() ? std::set<TabMark>{} : held->second;
}

std::vector<OpenPageRequest> PageAssistHostSlots::page_requests(std::string_view conversation) const {
  std::lock_guard lock(mutex_);
  const auto held = conversations_.find(conversation);
  return held == conversations_.end() ? std::vector<OpenPageRequest>{} : held->second.requests;
}

}  // namespace nomvel::page_assist
