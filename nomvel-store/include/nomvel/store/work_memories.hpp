#pragma once
// The facts Work remembers about the person across Works, and each Work's consent to draw on the person's history,
// notes or open tabs, in the profile's own database. One entry runs one command on the profile's connection and
// answers one outcome; only adding and marking as used open a transaction of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/memory_facts.hpp"
#include "nomvel/core/work/personal.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/work_refusal.hpp"

namespace nomvel::store {

inline constexpr std::int64_t kWorkMemoriesMax = 500;
// Characters of the remembering Work's objective shown beside a memory.
inline constexpr std::int64_t kMemoryObjectiveChars = 120;

namespace work_memory_command {
// The newest memories, or with a search text those matching its first 8 words as prefixes.
struct Query {
  std::optional<core::work::ids::WorkId> work;
  std::optional<std::string> search;
  std::uint16_t limit = 0;
};
// A fact already stored under the same key takes the new kind and is marked used instead.
struct Add {
  std::optional<core::work::ids::WorkId> work;
  std::optional<core::work::ids::WorkExecutionId> execution;
  std::string id;
  std::string text;
  std::int64_t created_ms = 0;
  core::work::personal::WorkMemoryKindV1 kind = core::work::personal::WorkMemoryKindV1::Fact;
};
struct Edit {
  std::string id;
  std::string text;
  core::work::personal::WorkMemoryKindV1 kind = core::work::personal::WorkMemoryKindV1::Fact;
};
struct Forget {
  std::string id;
};
struct ForgetAll {};
struct MarkUsed {
  std::vector<std::string> ids;
  std::int64_t used_ms = 0;
};
// Without a decision the consent is only read.
struct ContextConsent {
  core::work::ids::WorkId work;
  core::work::personal::WorkContextConsentSource source = core::work::personal::WorkContextConsentSource::History;
  std::optional<bool> allowed;
};
}  // namespace work_memory_command

using WorkMemoryCommand =
    std::variant<work_memory_command::Query, work_memory_command::Add, work_memory_command::Edit,
                 work_memory_command::Forget, work_memory_command::ForgetAll, work_memory_command::MarkUsed,
                 work_memory_command::ContextConsent>;

enum class WorkConsentAnswer : std::uint8_t { Allowed, Denied, NotSet };

namespace work_memory_outcome {
struct Memory {
  std::optional<core::work::personal::WorkMemoryV1> memory;
  friend bool operator==(const Memory&, const Memory&) = default;
};
struct Memories {
  std::vector<core::work::personal::WorkMemoryV1> memories;
  friend bool operator==(const Memories&, const Memories&) = default;
};
struct Consent {
  WorkConsentAnswer answer = WorkConsentAnswer::NotSet;
  friend bool operator==(const Consent&, const Consent&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Refused {
  WorkStoreRefusal refusal = WorkStoreRefusal::StorageFailure;
  friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace work_memory_outcome

using WorkMemoryOutcome =
    std::variant<work_memory_outcome::Memory, work_memory_outcome::Memories, work_memory_outcome::Consent,
                 work_memory_outcome::Done, work_memory_outcome::Refused>;

// Runs one command; every failure is a `Refused` outcome (storage failure for SQLite's, the table's own guards
// included).
WorkMemoryOutcome edit_work_memories(Connection& connection, const WorkMemoryCommand& command);
// The memory of that id; none when there is no such row or its kind is unknown.
WorkStoreResult<std::optional<core::work::personal::WorkMemoryV1>> read_work_memory(Connection& connection,
                                                                                    std::string_view id);
// The FTS5 match expression of a search text: its first 8 words (runs of letters and digits), lower-cased, each a
// quoted prefix term, joined by " OR "; none when the text holds no word.
std::optional<std::string> memory_match_expression(std::string_view search);
// The key two texts share when they are the same fact: white-space runs joined by one space, fully lower-cased, and
// trailing full stops removed.
std::string normalize_memory_text(std::string_view text);

}  // namespace nomvel::store
