/*
 * Holds the rules for changing a conversation and turns each change into a numbered event for the
 * panel. A question goes in through add_person_message, then begin_reply appends an empty reply
 * and apply_reply_event fills or ends it. The functions share the conversation's message id and
 * seq counters, and take no lock themselves. conversation_record and restore_conversation carry a
 * conversation to its stored form and back.
 */
#include "nomvel/page_assist/conversation/conversation.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

namespace pa = ipc::page_assist;

namespace {

// Takes the next seq, so it is called after the change itself has succeeded. A refused change must
// not use up a number.
pa::PageAssistChangedV1 next_change(PageAssistConversation& conversation, std::uint32_t reply,
                                    pa::PageAssistEventV1 event) {
  ++conversation.seq;  // wraps, as the panel's counter does
  return pa::PageAssistChangedV1{conversation.space, conversation.id, reply, conversation.seq, std::move(event)};
}

// A person message leaves together with the reply that follows it.
void trim(PageAssistConversation& conversation) {
  auto& messages = conversation.messages;
  std::size_t drop = 0;
  // With one message too many, drop becomes 1, and if the message at index 1 is a reply it becomes
  // 2. The list can therefore end up one below the limit.
  while (messages.size() - drop > kMaxConversationMessages) {
    ++drop;
    if (drop < messages.size() && std::holds_alternative<pa::message::Reply>(messages[drop])) ++drop;
  }
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(drop));
}

pa::message::Reply* reply_with_id(PageAssistConversation& conversation, std::uint32_t id) {
  for (auto& m : conversation.messages) {
    auto* reply = std::get_if<pa::message::Reply>(&m);
    if (reply && reply->id == id) return reply;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<pa::PageAssistChangedV1>> add_person_message(
    PageAssistConversation& conversation, std::string text, std::optional<pa::PageAssistSuggestionV1> suggestion,
    std::vector<pa::PageAssistAttachmentV1> attachments, std::optional<std::string_view> title_source) {
  // The message and the reply the ask begins next both need an id.
  if (conversation.next_message_id >= kExhaustedMessageId - 1) return std::nullopt;
  // Worked out before `text` is moved into the message, because without a title source it is
  // `text` that gets read.
  std::string title =
      truncate_text_at_word(collapse_text_whitespace(title_source.value_or(text)), kConversationTitleChars);
  // With the counter at kExhaustedMessageId - 2, this message takes that id and begin_reply can
  // still take kExhaustedMessageId - 1.
  const std::uint32_t id = conversation.next_message_id++;
  pa::PageAssistMessageV1 message = pa::message::Person{id, std::move(text), suggestion, std::move(attachments)};
  conversation.messages.push_back(message);
  trim(conversation);
  std::vector<pa::PageAssistChangedV1> changes;
  changes.push_back(next_change(conversation, id, pa::event::Message{std::move(message)}));
  // The first title that isn't empty stays. A message that gives an empty one leaves the
  // conversation untitled, so a later message can still name it.
  if (!conversation.title && !title.empty()) {
    conversation.title = title;
    changes.push_back(next_change(conversation, 0, pa::event::Titled{std::move(title)}));
  }
  return changes;
}

std::optional<BegunReply> begin_reply(PageAssistConversation& conversation) {
  if (conversation.next_message_id >= kExhaustedMessageId) return std::nullopt;
  const std::uint32_t id = conversation.next_message_id++;
  pa::message::Reply begun;
  begun.id = id;
  pa::PageAssistMessageV1 reply = std::move(begun);
  conversation.messages.push_back(reply);
  trim(conversation);
  return BegunReply{id, next_change(conversation, id, pa::event::Message{std::move(reply)})};
}

// Inert is handed the whole message list, while other events go to the one reply they name. The
// event is moved out only after it was applied; nothing means that no change happened and no seq
// was used.
std::optional<pa::PageAssistChangedV1> apply_reply_event(PageAssistConversation& conversation, std::uint32_t reply,
                                                         pa::PageAssistEventV1 event) {
  bool applied = false;
  if (std::holds_alternative<pa::event::Inert>(event)) {
    applied = pa::mark_replies_inert(conversation.messages, reply);
  } else if (auto* target = reply_with_id(conversation, reply)) {
    applied = pa::apply_reply_change(*target, event);
  }
  if (!applied) return std::nullopt;
  return next_change(conversation, reply, std::move(event));
}

PageAssistConversation restore_conversation(std::string space, pa::PageAssistConversationV1 stored) {
  pa::PageAssistConversationV1 loaded = pa::load_stored_conversation(std::move(stored));
  PageAssistConversation conversation{std::move(space),        std::move(loaded.id), std::move(loaded.messages),
                                      std::move(loaded.title), loaded.seq,           1};
  // Puts the next id above the ids already held, whatever their order: 1, 7 and 2 give 8.
  for (const auto& m : conversation.messages) {
    const std::uint32_t id = std::visit([](const auto& held) { return held.id; }, m);
    // Saturates: a stored conversation that holds the last id takes no further message.
    conversation.next_message_id = std::max(conversation.next_message_id, id == kExhaustedMessageId ? id : id + 1);
  }
  return conversation;
}

// The space and the next message id are left out of the record. restore_conversation is given the
// first and works out the second.
pa::PageAssistConversationV1 conversation_record(const PageAssistConversation& conversation) {
  pa::PageAssistConversationV1 record;
  record.id = conversation.id;
  record.title = conversation.title;
  record.messages = conversation.messages;
  record.seq = conversation.seq;
  return record;
}

// Block positions are 16-bit, so the count stops at 65,535 instead of wrapping. An unknown reply
// gives 0, just as one without blocks does.
std::uint16_t reply_block_count(const PageAssistConversation& conversation, std::uint32_t reply) {
  for (const auto& m : conversation.messages) {
    const auto* held = std::get_if<pa::message::Reply>(&m);
    if (held && held->id == reply) {
      return static_cast<std::uint16_t>(std::min<std::size_t>(held->blocks.size(), 65'535));
    }
  }
  return 0;
}

}  // namespace nomvel::page_assist
