/*
 * Stands in for the host that a running reply talks to, so tests can drive a reply and then look
 * at what it did. Changes are folded into a real conversation, whose last message is the reply,
 * while working state is lent out through a callback. One mutex covers the conversation, the state
 * and the allowed addresses; log lines and tab indicators are recorded outside it.
 */
#pragma once
// A host holding one conversation whose changes fold by the panel's own rule, with the reply's working state: what
// a running reply's handle reaches in the page-assist tests. A reply it no longer holds is gone; it records the log
// lines, the changes it was sent, the tab indicators and the addresses the reply allowed.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/reply/handle.hpp"
#include "nomvel/page_assist/reply/tool_catalogue.hpp"

namespace page_assist_test_support {

class RecordingReplyHost : public nomvel::page_assist::PageAssistReplyHost {
 public:
  RecordingReplyHost(std::string_view conversation_id, std::uint32_t reply_id) : reply_id_(reply_id) {
    namespace pa = nomvel::ipc::page_assist;
    conversation.id = std::string(conversation_id);
    // The person's message comes first and the reply last. `reply()` reads the last message, so
    // this order has to hold.
    conversation.messages.emplace_back(pa::message::Person{1, "q", std::nullopt, {}});
    pa::message::Reply working;
    working.id = reply_id;
    conversation.messages.emplace_back(working);
  }
  void log_line(std::string_view line) override { lines.emplace_back(line); }
  bool apply_conversation_event(std::string_view id, std::uint32_t reply,
                                nomvel::ipc::page_assist::PageAssistEventV1 change) override {
    namespace pa = nomvel::ipc::page_assist;
    const std::lock_guard lock(mutex);
    // A call for a gone or different conversation returns false and leaves no record.
    if (gone || id != conversation.id) return false;
    // Recorded before the fold, and before `change` is moved from, so a change the fold rejects is
    // listed too.
    changes.push_back(change);
    // Numbered one past the conversation's current `seq`, as the next change in order.
    pa::PageAssistChangedV1 folded{"s", conversation.id, reply, conversation.seq + 1, std::move(change)};
    return pa::fold_change(conversation, folded) == pa::FoldResult::Applied;
  }
  bool with_reply(std::string_view id, std::uint32_t reply,
                  const std::function<void(nomvel::page_assist::HeldReply)>& use) override {
    const std::lock_guard lock(mutex);
    if (gone || id != conversation.id || reply != reply_id_) return false;
    // Runs under the mutex, which is not recursive, so `use` must not call back into a method that
    // locks it. The block count is the one at this moment.
    use(nomvel::page_assist::HeldReply{state, this->reply().blocks.size()});
    return true;
  }
  void set_tab_indicator(std::string_view tab, nomvel::page_assist::TabIndicator mode) override {
    indicators.emplace_back(std::string(tab), mode);
  }
  void allow_addresses(std::string_view, std::span<const std::string> addresses) override {
    const std::lock_guard lock(mutex);
    for (const std::string& address : addresses) {
      // Addresses past the cap are dropped silently. Repeated ones take up no extra room in the
      // set.
      if (allowed.size() >= nomvel::page_assist::kAllowedAddressesMost) break;
      allowed.insert(address);
    }
  }
  std::set<std::string, std::less<>> allowed_addresses(std::string_view) override {
    const std::lock_guard lock(mutex);
    // Returns a copy, so the caller can go on reading it after the lock is released.
    return {allowed.begin(), allowed.end()};
  }
  const nomvel::ipc::page_assist::message::Reply& reply() const {
    return std::get<nomvel::ipc::page_assist::message::Reply>(conversation.messages.back());
  }

  std::mutex mutex;
  bool gone = false;
  nomvel::ipc::page_assist::PageAssistConversationV1 conversation;
  nomvel::page_assist::ReplyWorkingState state;
  std::vector<std::string> lines;
  std::vector<nomvel::ipc::page_assist::PageAssistEventV1> changes;
  std::vector<std::pair<std::string, nomvel::page_assist::TabIndicator>> indicators;
  std::set<std::string> allowed;

 private:
  std::uint32_t reply_id_;
};

}  // namespace page_assist_test_support
