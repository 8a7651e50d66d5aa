#pragma once
// One open conversation of the page assistant in memory: it numbers the messages, keeps the latest 160, names itself
// after its first message, applies the changes of a running reply, comes back from storage, and gives the model the
// short history of its earlier exchanges. Every change it makes is answered as a numbered change record for the
// panel; a change that does not apply answers none and leaves the conversation as it was.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"

namespace nomvel::page_assist {

inline constexpr std::size_t kMaxConversationMessages = 160;
inline constexpr std::size_t kConversationTitleChars = 60;
inline constexpr std::size_t kHistoryExchanges = 10;
inline constexpr std::size_t kHistoryReplyChars = 2'000;
inline constexpr std::size_t kHistoryPageTitleChars = 80;
// Ids never wrap: this one is never given, and a conversation that reached it takes no further message.
inline constexpr std::uint32_t kExhaustedMessageId = std::numeric_limits<std::uint32_t>::max();

struct PageAssistConversation {
  std::string space;
  std::string id;
  // Oldest first, at most 160.
  std::vector<ipc::page_assist::PageAssistMessageV1> messages;
  std::optional<std::string> title;
  // The `seq` of the last change made.
  std::uint32_t seq = 0;
  std::uint32_t next_message_id = 1;
};

// Appends the person's message (its text as given: the caller cleans it) and titles a conversation that has no title
// yet from `title_source`, else the text. Answers the `message` change and, when titled, the `titled` change of
// message 0. None, and nothing changed, when the ids left cannot number the message and its reply.
std::optional<std::vector<ipc::page_assist::PageAssistChangedV1>> add_person_message(
    PageAssistConversation& conversation, std::string text,
    std::optional<ipc::page_assist::PageAssistSuggestionV1> suggestion,
    std::vector<ipc::page_assist::PageAssistAttachmentV1> attachments,
    std::optional<std::string_view> title_source = std::nullopt);

struct BegunReply {
  std::uint32_t reply = 0;
  ipc::page_assist::PageAssistChangedV1 change;
};
// Appends an empty working reply; none when the ids are exhausted.
std::optional<BegunReply> begin_reply(PageAssistConversation& conversation);

// Applies one event of reply `reply` (for `inert`, of every reply up to it). None when it does not apply.
std::optional<ipc::page_assist::PageAssistChangedV1> apply_reply_event(PageAssistConversation& conversation,
                                                                       std::uint32_t reply,
                                                                       ipc::page_assist::PageAssistEventV1 event);

// A live conversation of a stored one: replies inert and settled (`load_stored_conversation`), the next id past the
// largest stored one.
PageAssistConversation restore_conversation(std::string space, ipc::page_assist::PageAssistConversationV1 stored);
// The stored form.
ipc::page_assist::PageAssistConversationV1 conversation_record(const PageAssistConversation& conversation);

// The number of blocks of the reply, at most 65,535; 0 when there is no such reply.
std::uint16_t reply_block_count(const PageAssistConversation& conversation, std::uint32_t reply);

// One earlier exchange as the model is given it again.
struct PageAssistExchange {
  std::string person;
  std::string reply;
  friend bool operator==(const PageAssistExchange&, const PageAssistExchange&) = default;
};
// The last 10 exchanges whose reply says something, oldest first: the person's words with a note of what was
// attached, and the reply's blocks summed up a line each, cut to 2,000 characters.
std::vector<PageAssistExchange> conversation_history_for_model(
    std::span<const ipc::page_assist::PageAssistMessageV1> messages);
// The line a block gives in the history; empty for none.
std::string history_block_summary(const ipc::page_assist::PageAssistBlockV1& block);

}  // namespace nomvel::page_assist
