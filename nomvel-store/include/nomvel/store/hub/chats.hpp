#pragma once
// The saved chats of a profile database: a short listing record per chat and its body as one opaque text, of which
// the store keeps only the 200 most recently updated. Failures are answered in kind (an empty list, none, false,
// 0); the three writing commands log theirs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"

namespace nomvel::store {

class HubProfileAccess;
class StoreClient;

inline constexpr std::int64_t kChatCapacity = 200;
inline constexpr std::size_t kChatIdMaxBytes = 40;
inline constexpr std::size_t kChatSpaceMaxBytes = 128;
inline constexpr std::size_t kChatTitleMaxBytes = 200;
inline constexpr std::size_t kChatBodyMaxBytes = 524'288;

struct ChatSummary {
  std::string id;
  std::string space;
  std::string title;
  std::int64_t updated_ms = 0;
  friend bool operator==(const ChatSummary&, const ChatSummary&) = default;
};

struct ChatSave {
  std::string id;
  std::string space;
  std::string title;
  std::int64_t updated_ms = 0;  // Unix milliseconds, the caller's
  std::string body;
};

// 1 to 40 characters, each an ASCII letter, digit or "-".
bool is_chat_id(std::string_view id);
// The identifier rule and the byte limits of space, title and body.
bool chat_save_is_valid(const ChatSave& chat);

// The storage actor's handlers. Each requires a registered profile that is not degraded and a store that is not in
// session-recovery mode (`save_chat` first commits a pending session for a profile not registered yet); an
// identifier that breaks the rule is refused before anything else.
// Newest first (then descending identifier), at most min(limit, 200).
std::vector<ChatSummary> list_chats(HubProfileAccess& hub, core::ids::ProfileId profile, std::uint32_t limit);
std::optional<std::string> read_chat(HubProfileAccess& hub, core::ids::ProfileId profile, std::string_view id);
// True when the chat is stored and still among the 200 newest.
bool save_chat(HubProfileAccess& hub, core::ids::ProfileId profile, const ChatSave& chat);
bool delete_chat(HubProfileAccess& hub, core::ids::ProfileId profile, std::string_view id);
// Deletes every chat, or those updated at `start_seconds` (Unix seconds) or later; the number deleted, saturated to
// 32 bits.
std::uint32_t clear_chats(HubProfileAccess& hub, core::ids::ProfileId profile,
                          std::optional<std::int64_t> start_seconds);

// The request operations: they check what the actor checks again, send, and wait at most 2 seconds; a refusal, a
// request that could not be sent and a reply that did not come give the failure answer.
std::vector<ChatSummary> request_list_chats(StoreClient& client, core::ids::ProfileId profile, std::uint32_t limit);
std::optional<std::string> request_read_chat(StoreClient& client, core::ids::ProfileId profile, std::string_view id);
bool request_save_chat(StoreClient& client, core::ids::ProfileId profile, ChatSave chat);
bool request_delete_chat(StoreClient& client, core::ids::ProfileId profile, std::string_view id);
std::uint32_t request_clear_chats(StoreClient& client, core::ids::ProfileId profile,
                                  std::optional<std::int64_t> start_seconds);

}  // namespace nomvel::store
