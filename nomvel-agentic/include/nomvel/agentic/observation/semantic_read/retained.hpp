#pragma once
// Reads of earlier looks carried into the next one. Between steps the page changes and every observation numbers
// its own refs, yet a model must still see, and cite read-only, what it was shown before. The store files each
// bounded read a model was given, keeps one copy of a fragment that several reads showed (in the lighter read), and
// keeps the history within the read budgets; the merge carries the history into a fresh read, where it may take at
// most half of each budget, and seals the result with a digest over the fresh read and every look it carries.
//
// One store belongs to one page context and moves with it: bound to an acknowledged observation, moved along by a
// navigation, emptied by a reset. Refusals are code 0 and leave the store as it was.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_read.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxRetainedEntries = 8;
inline constexpr std::uint8_t kRetainedRefused = 0;
inline constexpr std::uint8_t kRetainedDone = 3;

// What left the store, or never entered it, that a later read must still own up to. Each saturates.
struct RetainedCounters {
  std::uint16_t withheld = 0;
  std::uint16_t sensitive_left_out = 0;
  std::uint16_t secret_nodes = 0;
  std::uint16_t redacted_values = 0;
  std::uint8_t frames_partial = 0;
  friend bool operator==(const RetainedCounters&, const RetainedCounters&) = default;
};

struct RetainedBudgets {
  std::uint32_t bytes = 0;
  std::uint16_t fragments = 0;
  friend bool operator==(const RetainedBudgets&, const RetainedBudgets&) = default;
};

// One filed read. Its counters follow its fragments as they leave; the fragments keep the provenance of the look
// they were read from (its numbers and the shared frame record), which the merged read's digest covers.
struct RetainedEntry {
  ObservationAck ack{};
  ReadCounters counters{};
  std::uint8_t read_flags = 0;
  bool scoped = false;
  ReadSourceTag source_tag{};
  std::vector<RecordUnit> record_units{};
  std::vector<ReadFragment> fragments{};
};

// Compared unscoped first, then size: an unscoped read of a whole page outweighs any scoped one.
struct RetainedWeight {
  std::uint8_t unscoped = 0;
  std::uint32_t size = 0;  // the larger of ceil(fragments / 16) and ceil(bytes / 4,096)
  friend auto operator<=>(const RetainedWeight&, const RetainedWeight&) = default;
};
RetainedWeight retained_entry_weight(const RetainedEntry& entry);

struct RetainedReadStore {
  std::optional<ObservationAck> bound_ack{};
  std::optional<PageContextKey> bound_context{};
  std::optional<RetainedCounters> pending{};  // of a filed read that had no fragments
  std::optional<std::uint32_t> role_mask{};
  std::optional<RetainedBudgets> budgets{};
  std::optional<std::uint8_t> fragment_flags{};
  std::vector<RetainedEntry> entries{};  // at most eight once a filing finished
  RetainedCounters counters{};
  std::uint8_t read_flags = 0;
};

// The same field of the same node of the same document, with the same content: what two looks showed alike.
bool same_fragment_value(const ReadFragment& a, const ReadFragment& b);

// Files a read the model was given of the observation `ack` acknowledged: 3 when filed or when there is nothing to
// file (the bound look, a look already filed, a read without fragments); 0 for a read of another observation or
// page context, other settings than the store's, or one holding a private fragment.
std::uint8_t retain_read(RetainedReadStore& store, const BoundedRead& read, const ObservationAck& ack);

// The fresh read with the history carried in behind its own fragments, renumbered and sealed; refusal 0 for a read
// that carries history already, reads a target or chains a subtree, or does not fit the store.
std::expected<BoundedRead, std::uint8_t> merge_retained_reads(const RetainedReadStore& store, BoundedRead fresh);

// Binds the store to a newly acknowledged look of its page context and empties it; its bound settings stay. 0 when
// the store is bound to another page context.
std::uint8_t bind_retained_store(RetainedReadStore& store, const ObservationAck& ack);

// What the controller's navigation record tells the store: its state and the page context before and after.
struct RetainedNavigation {
  std::uint8_t state = 0;
  PageContextKey previous{};
  PageContextKey next{};
};
// The navigation state in which a store follows its page context.
inline constexpr std::uint8_t kRetainedNavigationCommitted = 11;

// Moves the store with its entries to the page context a committed navigation leads to: the same identifiers and
// kind, the second and fourth counters each exactly one higher. 3 when moved, otherwise 0 and no change.
std::uint8_t rekey_retained_store(RetainedReadStore& store, const RetainedNavigation& navigation);

void reset_retained_store(RetainedReadStore& store);

}  // namespace nomvel::agentic::observation
