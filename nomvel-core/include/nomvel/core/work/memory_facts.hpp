#pragma once
// The rule that keeps a remembered fact short and free of secrets, and the requests through which every memory
// operation reaches the Work store, with their shape check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/personal.hpp"

namespace nomvel::core::work::personal {

inline constexpr std::size_t kMemoryTextChars = 280;
// Sixteen digits anywhere in a fact, or twelve in one run, look like a card, account or document number.
inline constexpr std::size_t kMemoryDigitsMax = 15;
inline constexpr std::size_t kMemoryDigitRunMax = 11;
// A word this long mixing digits and letters looks like a key or token.
inline constexpr std::size_t kMemoryTokenWordBytes = 20;

// Matched in the lower-cased text.
inline constexpr std::string_view kSensitivePhrases[] = {
    "password",    "passcode",     "passphrase", "api key",       "api_key",         "apikey",        "secret key",
    "private key", "access token", "bearer ",    "one-time code", "2fa code",        "recovery code", "seed phrase",
    "pin code",    "cvv",          "cvc",        "iban",          "social security", "hasło",
};

std::optional<WorkMemoryKindV1> parse_work_memory_kind(std::string_view text);

enum class MemoryTextVerdict : std::uint8_t { Empty, TooLong, ControlCharacter, LooksSecret, Accepted };

// Only `Accepted` lets a text be remembered.
MemoryTextVerdict memory_text_verdict(std::string_view text);
// Why a text was refused, as the person and the model read it; empty for an accepted text.
std::string_view memory_text_reason(MemoryTextVerdict verdict);

// The one rule for the person's answer to a consent question: "Allow", trimmed of Unicode white space, ignoring the
// case of ASCII letters; every other answer is a no.
bool consent_answer_is_yes(std::string_view answer);

namespace personal_request {
struct ListMemories {
  std::optional<std::string> words;
  std::uint16_t page_size = 0;
  // Only the memories this Work remembered; all of them without one.
  std::optional<ids::WorkId> work;
  friend bool operator==(const ListMemories&, const ListMemories&) = default;
};
struct Remember {
  std::string id;
  std::string text;
  WorkMemoryKindV1 kind = WorkMemoryKindV1::Fact;
  std::optional<ids::WorkId> work;
  std::optional<ids::WorkExecutionId> execution;
  friend bool operator==(const Remember&, const Remember&) = default;
};
struct EditMemory {
  std::string id;
  std::string text;
  WorkMemoryKindV1 kind = WorkMemoryKindV1::Fact;
  friend bool operator==(const EditMemory&, const EditMemory&) = default;
};
struct ForgetMemory {
  std::string id;
  friend bool operator==(const ForgetMemory&, const ForgetMemory&) = default;
};
struct ForgetAllMemories {
  friend bool operator==(const ForgetAllMemories&, const ForgetAllMemories&) = default;
};
struct MarkMemoriesUsed {
  std::vector<std::string> ids;
  friend bool operator==(const MarkMemoriesUsed&, const MarkMemoriesUsed&) = default;
};
// No decision reads the consent; a decision records it.
struct ContextConsent {
  ids::WorkId work;
  WorkContextConsentSource source = WorkContextConsentSource::History;
  std::optional<bool> decision;
  friend bool operator==(const ContextConsent&, const ContextConsent&) = default;
};
struct RecallMemories {
  std::string words;
  std::uint16_t page_size = 0;
  friend bool operator==(const RecallMemories&, const RecallMemories&) = default;
};
struct WindowQuery {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint16_t page_size = 0;
  friend bool operator==(const WindowQuery&, const WindowQuery&) = default;
};
// The pages of recent history that match the words best, at most `count` of them.
struct RecentHistory {
  std::string words;
  std::uint16_t count = 0;
  friend bool operator==(const RecentHistory&, const RecentHistory&) = default;
};
}  // namespace personal_request

using PersonalRequest =
    std::variant<personal_request::ListMemories, personal_request::Remember, personal_request::EditMemory,
                 personal_request::ForgetMemory, personal_request::ForgetAllMemories,
                 personal_request::MarkMemoriesUsed, personal_request::ContextConsent, personal_request::RecallMemories,
                 personal_request::WindowQuery, personal_request::RecentHistory>;

inline constexpr std::uint16_t kListMemoriesPageMax = 500;
inline constexpr std::uint16_t kRecallMemoriesPageMax = 12;
inline constexpr std::uint16_t kWindowQueryPageMax = 40;
inline constexpr std::size_t kMemoryWordsBytes = 256;
inline constexpr std::size_t kMarkMemoriesUsedMax = 64;
inline constexpr std::size_t kRecentHistoryWordsBytes = 4'096;

// Accepted, or `Invalid`.
WorkCheck personal_request_is_valid(const PersonalRequest& request);

}  // namespace nomvel::core::work::personal
