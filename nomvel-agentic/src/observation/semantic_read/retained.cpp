/*
 * Holds reads from earlier looks in a store and folds them into a later read, within one shared
 * pair of byte and fragment budgets. retain_read files a read as an entry, strips values that two
 * entries both show, then trims the store. merge_retained_reads leaves the store unchanged and
 * adds its entries, counters and flags to a fresh read, whose digest it computes last. When an
 * entry leaves through filing or trimming, its counters and flags move to the store, so a later
 * merge still reports them. Binding empties the store for a new ack, while rekeying moves it to
 * the next context with its entries intact.
 */
#include "nomvel/agentic/observation/semantic_read/retained.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "nomvel/agentic/observation/digest_tags.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::observation {

namespace {

constexpr std::uint32_t kRetainedFragmentsPerWeight = 16;
constexpr std::uint32_t kRetainedBytesPerWeight = 4'096;

// Saturating add: the sum is formed in 64 bits and then capped, so 65530 + 10 gives 65535 instead
// of wrapping to 4.
std::uint16_t retained_add16(std::uint16_t a, std::uint64_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, UINT16_MAX));
}

std::uint8_t retained_add8(std::uint8_t a, std::uint64_t b) {
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, UINT8_MAX));
}

// Leaves out the byte and fragment counts, because those describe fragments still held and must
// not outlive them.
RetainedCounters retained_counters_of(const ReadCounters& counters) {
  return RetainedCounters{.withheld = counters.withheld,
                          .sensitive_left_out = counters.sensitive_left_out,
                          .secret_nodes = counters.secret_nodes,
                          .redacted_values = counters.redacted_values,
                          .frames_partial = counters.frames_partial};
}

// Into the store's counters or a read's: the fields both keep.
template <class Counters>
void retained_add_counters(Counters& into, const RetainedCounters& more) {
  into.withheld = retained_add16(into.withheld, more.withheld);
  into.sensitive_left_out = retained_add16(into.sensitive_left_out, more.sensitive_left_out);
  into.secret_nodes = retained_add16(into.secret_nodes, more.secret_nodes);
  into.redacted_values = retained_add16(into.redacted_values, more.redacted_values);
  into.frames_partial = retained_add8(into.frames_partial, more.frames_partial);
}

// A fragment leaves (or joins) a read or an entry: its counts and bytes follow.
void retained_count_fragment(ReadCounters& counters, const ReadFragment& fragment, bool joins) {
  const std::uint32_t size = fragment_size(fragment);
  // Sensitivity zero counts as public and any other value as private, so a fragment must leave on
  // the same side it joined.
  std::uint16_t& side = fragment.sensitivity == 0 ? counters.public_fragments : counters.private_fragments;
  if (joins) {
    counters.bytes_read = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{counters.bytes_read} + size, std::numeric_limits<std::uint32_t>::max()));
    counters.fragments = retained_add16(counters.fragments, 1);
    side = retained_add16(side, 1);
    return;
  }
  // Each subtraction stops at zero, since these unsigned counts would otherwise wrap to huge
  // values.
  counters.bytes_read -= std::min(counters.bytes_read, size);
  if (counters.fragments > 0) --counters.fragments;
  if (side > 0) --side;
}

// An entry that leaves the store hands it what it still owes a later read.
void retained_absorb(RetainedReadStore& store, const RetainedEntry& entry) {
  // Called just before the entry is erased or discarded. Its fragment and byte counts are not
  // carried over.
  retained_add_counters(store.counters, retained_counters_of(entry.counters));
  store.read_flags |= entry.read_flags;
}

// Removes from `heavier` every fragment that `lighter` shows too.
void retained_drop_shared(RetainedEntry& heavier, const RetainedEntry& lighter) {
  // The predicate also adjusts the counters, which works because it runs exactly once per
  // fragment. Nothing is added to withheld, as the lighter entry still shows the value.
  std::erase_if(heavier.fragments, [&](const ReadFragment& fragment) {
    const bool shared = std::ranges::any_of(
        lighter.fragments, [&](const ReadFragment& other) { return same_fragment_value(fragment, other); });
    if (shared) retained_count_fragment(heavier.counters, fragment, false);
    return shared;
  });
}

// Bytes come from each entry's counters and are not measured again, so every removal of a fragment
// has to go through retained_count_fragment.
std::pair<std::size_t, std::uint64_t> retained_totals(const RetainedReadStore& store) {
  std::size_t fragments = 0;
  std::uint64_t bytes = 0;
  for (const auto& entry : store.entries) {
    fragments += entry.fragments.size();
    bytes += entry.counters.bytes_read;
  }
  return {fragments, bytes};
}

// The first entry of largest weight.
std::size_t retained_heaviest(const RetainedReadStore& store) {
  // Needs at least one entry. The strict comparison keeps the lower index on a tie, which is the
  // entry filed earlier, since retain_read appends.
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < store.entries.size(); ++i) {
    if (retained_entry_weight(store.entries[i]) > retained_entry_weight(store.entries[chosen])) chosen = i;
  }
  return chosen;
}

// The later fragment of largest (region class, value class).
std::size_t retained_trim_victim(const RetainedEntry& entry) {
  // Needs at least one fragment. With classes (2,1), (3,0), (3,0) the result is index 2, because
  // >= lets a later equal fragment replace the earlier choice.
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < entry.fragments.size(); ++i) {
    const auto& f = entry.fragments[i];
    const auto& c = entry.fragments[chosen];
    if (std::tuple(f.region_class, f.value_class) >= std::tuple(c.region_class, c.value_class)) chosen = i;
  }
  return chosen;
}

// Trims the store until it holds at most eight entries within its budgets.
void retained_trim(RetainedReadStore& store) {
  const RetainedBudgets budgets = store.budgets.value_or(RetainedBudgets{});
  // Each pass removes one fragment or one whole entry and then recounts, so the loop must end.
  while (!store.entries.empty()) {
    const auto [fragments, bytes] = retained_totals(store);
    const bool over_fragments = fragments > budgets.fragments;
    const bool over_bytes = bytes > budgets.bytes;
    if (store.entries.size() <= kMaxRetainedEntries && !over_fragments && !over_bytes) return;
    // When only the number of entries is too high, index 0 goes, the entry filed first.
    std::size_t victim = 0;
    if (over_fragments || over_bytes) {
      victim = retained_heaviest(store);
      RetainedEntry& entry = store.entries[victim];
      // A lone fragment is not trimmed here, which would leave an empty entry. Control falls
      // through and the whole entry is removed.
      if (entry.fragments.size() > 1) {
        const auto at = entry.fragments.begin() + static_cast<std::ptrdiff_t>(retained_trim_victim(entry));
        retained_count_fragment(entry.counters, *at, false);
        // The loss is noted on the entry, which is still in the store, and reaches a merge through
        // that entry or through retained_absorb.
        entry.counters.withheld = retained_add16(entry.counters.withheld, 1);
        entry.fragments.erase(at);
        // If both budgets are exceeded, this pass records only the item limit. The byte limit is
        // recorded by a later pass if bytes are still over.
        store.read_flags |= over_fragments ? kReadItemLimit : kReadByteLimit;
        continue;
      }
    }
    const auto at = store.entries.begin() + static_cast<std::ptrdiff_t>(victim);
    // Counts the fragments lost now, and the absorb below adds those the entry had lost before: 3
    // fragments with an earlier withheld of 2 add 5 in total.
    store.counters.withheld = retained_add16(store.counters.withheld, at->fragments.size());
    retained_absorb(store, *at);
    store.read_flags |= kReadItemLimit;
    if (over_bytes) store.read_flags |= kReadByteLimit;
    store.entries.erase(at);
  }
}

// A field the store has not set yet accepts any read. Once set, it must be equal.
bool retained_fits_store(const RetainedReadStore& store, const BoundedRead& read) {
  if (store.bound_context && *store.bound_context != read.context) return false;
  if (store.role_mask && *store.role_mask != read.role_mask) return false;
  return !store.fragment_flags || *store.fragment_flags == read.fragment_flags;
}

ActionDigest retained_read_digest(const ActionDigest& guard, const std::vector<ObservationAck>& retained) {
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(kRetainedReadDigestTag);
    writer.raw(std::string_view(reinterpret_cast<const char*>(guard.data()), guard.size()));
    // The acks are written in list order, which merge_retained_reads builds from the latest filed
    // entry to the earliest.
    for (const auto& ack : retained) {
      writer.raw(std::string_view(reinterpret_cast<const char*>(ack.digest.data()), ack.digest.size()));
    }
  });
}

}  // namespace

// Size is the larger of two rounded-up quotients: 3 fragments with 9,000 bytes give max(1, 3) = 3.
RetainedWeight retained_entry_weight(const RetainedEntry& entry) {
  const auto ceil_div = [](std::uint64_t n, std::uint64_t d) { return static_cast<std::uint32_t>((n + d - 1) / d); };
  return RetainedWeight{.unscoped = entry.scoped ? std::uint8_t{0} : std::uint8_t{1},
                        .size = std::max(ceil_div(entry.fragments.size(), kRetainedFragmentsPerWeight),
                                         ceil_div(entry.counters.bytes_read, kRetainedBytesPerWeight))};
}

bool same_fragment_value(const ReadFragment& a, const ReadFragment& b) {
  if (a.kind != b.kind || a.runtime_key != b.runtime_key || !(a.content == b.content)) return false;
  // Two absent frames match, and an absent one never matches a present one. Two present frames
  // match if the handles or the frames behind them are equal. The fragment's ref and classes play
  // no part.
  const auto& fa = a.source_frame.frame;
  const auto& fb = b.source_frame.frame;
  if (!fa || !fb) return fa == fb;
  return fa == fb || *fa == *fb;
}

std::uint8_t retain_read(RetainedReadStore& store, const BoundedRead& read, const ObservationAck& ack) {
  // All refusals come before the first write, so a refused read leaves the store as it was. A read
  // that already carries retained acks is refused, which keeps merge results from being filed
  // again.
  if (!observation_identity_matches(read.ack, ack) || !read.retained.empty()) return kRetainedRefused;
  if (!retained_fits_store(store, read)) return kRetainedRefused;
  if (std::ranges::any_of(read.fragments, [](const ReadFragment& f) { return f.sensitivity != 0; })) {
    return kRetainedRefused;
  }
  // The first accepted read fixes the budgets, and later reads must carry the same pair.
  const RetainedBudgets budgets =
      store.budgets.value_or(RetainedBudgets{.bytes = read.byte_budget, .fragments = read.fragment_budget});
  if (store.budgets && *store.budgets != RetainedBudgets{read.byte_budget, read.fragment_budget}) {
    return kRetainedRefused;
  }
  if (read.fragments.size() > budgets.fragments || read.counters.bytes_read > budgets.bytes) return kRetainedRefused;
  // Filing the bound ack or one already held succeeds without changing anything, so its counters
  // are not added twice.
  if (store.bound_ack == ack ||
      std::ranges::any_of(store.entries, [&](const RetainedEntry& entry) { return entry.ack == ack; })) {
    return kRetainedDone;
  }

  store.bound_context = read.context;
  store.role_mask = read.role_mask;
  store.budgets = budgets;
  store.fragment_flags = read.fragment_flags;
  if (store.pending) {
    retained_add_counters(store.counters, *store.pending);
    store.pending.reset();
  }
  store.read_flags |= read.read_flags;
  if (read.fragments.empty()) {
    // An empty read makes no entry. Its counters wait here until the next filed read moves them
    // into the store's counters.
    store.pending = retained_counters_of(read.counters);
    return kRetainedDone;
  }

  RetainedEntry filed{.ack = ack,
                      .counters = read.counters,
                      .read_flags = read.read_flags,
                      .scoped = read.scoped,
                      .source_tag = read.source_tag,
                      .record_units = read.record_units,
                      .fragments = read.fragments};
  // The heavier entry gives up a shared value, and on equal weight the held one does. The weight
  // of filed is taken anew each round, as it may have shrunk.
  for (auto& held : store.entries) {
    if (retained_entry_weight(filed) > retained_entry_weight(held)) {
      retained_drop_shared(filed, held);
    } else {
      retained_drop_shared(held, filed);
    }
  }
  // An entry left without fragments goes, and its ack with it, so a merge will not list it.
  std::erase_if(store.entries, [&](const RetainedEntry& held) {
    if (!held.fragments.empty()) return false;
    retained_absorb(store, held);
    return true;
  });
  if (filed.fragments.empty()) {
    retained_absorb(store, filed);
  } else {
    store.entries.push_back(std::move(filed));
  }
  retained_trim(store);
  return kRetainedDone;
}

std::expected<BoundedRead, std::uint8_t> merge_retained_reads(const RetainedReadStore& store, BoundedRead fresh) {
  // Only a plain fresh read is accepted: no retained acks, no target and no chained basis.
  if (!fresh.retained.empty() || fresh.target_ref != 0 || std::holds_alternative<ChainedReadBasis>(fresh.basis) ||
      !retained_fits_store(store, fresh)) {
    return std::unexpected(kRetainedRefused);
  }
  fresh.read_flags |= store.read_flags;
  retained_add_counters(fresh.counters, store.counters);
  if (store.bound_ack && !observation_identity_matches(*store.bound_ack, fresh.ack) && store.pending) {
    retained_add_counters(fresh.counters, *store.pending);
  }

  const auto of_fresh_look = [&](const RetainedEntry& entry) {
    return observation_identity_matches(entry.ack, fresh.ack);
  };
  std::uint64_t history_fragments = 0;
  std::uint64_t history_bytes = 0;
  for (const auto& entry : store.entries) {
    // Entries of the same look are skipped here and in the merge loop. Unscoped entries of the
    // current context reserve no room, yet the loop still offers their fragments.
    if (of_fresh_look(entry) || (!entry.scoped && entry.ack.key == fresh.context)) continue;
    history_fragments += entry.fragments.size();
    history_bytes += entry.counters.bytes_read;
  }
  if (store.budgets) {
    fresh.byte_budget = store.budgets->bytes;
    fresh.fragment_budget = store.budgets->fragments;
  }
  // History may reserve at most half the budget. With a budget of 10, 7 history fragments leave 8
  // - 3 = 5 for the fresh read, and 2 leave 8.
  const auto fresh_fragments = static_cast<std::uint16_t>(
      fresh.fragment_budget - std::min<std::uint64_t>(fresh.fragment_budget / 2, history_fragments));
  const auto fresh_bytes =
      static_cast<std::uint32_t>(fresh.byte_budget - std::min<std::uint64_t>(fresh.byte_budget / 2, history_bytes));
  trim_read_fragments(fresh.fragments, fresh.counters, fresh.read_flags, fresh_fragments, fresh_bytes, false);
  // Trimming can leave gaps, so refs are numbered again from 1, and carried fragments continue the
  // sequence.
  for (std::size_t i = 0; i < fresh.fragments.size(); ++i) fresh.fragments[i].ref = static_cast<std::uint16_t>(i + 1);

  // Each fresh fragment can stand in for one retained fragment only; a second equal one needs
  // another twin or is carried itself.
  std::vector<bool> matched(fresh.fragments.size(), false);
  const std::size_t fresh_count = fresh.fragments.size();
  // Goes from the latest filed entry back, so recent entries get the remaining room first.
  for (auto entry = store.entries.rbegin(); entry != store.entries.rend(); ++entry) {
    if (of_fresh_look(*entry)) continue;
    fresh.retained.push_back(entry->ack);
    fresh.record_units.insert(fresh.record_units.end(), entry->record_units.begin(), entry->record_units.end());
    retained_add_counters(fresh.counters, retained_counters_of(entry->counters));
    fresh.read_flags |= entry->read_flags;
    for (const ReadFragment& fragment : entry->fragments) {
      std::size_t twin = 0;
      while (twin < fresh_count && (matched[twin] || !same_fragment_value(fresh.fragments[twin], fragment))) ++twin;
      if (twin < fresh_count) {
        matched[twin] = true;
        continue;
      }
      const std::uint64_t bytes = std::uint64_t{fresh.counters.bytes_read} + fragment_size(fragment);
      // A fragment that does not fit is counted as withheld, and the loop goes on: with 900 of
      // 1,000 bytes used, one of 200 is left out but a later one of 80 still fits.
      if (fresh.fragments.size() >= fresh.fragment_budget) {
        fresh.read_flags |= kReadItemLimit;
      } else if (bytes > fresh.byte_budget) {
        fresh.read_flags |= kReadByteLimit;
      } else {
        ReadFragment carried = fragment;
        carried.ref = static_cast<std::uint16_t>(fresh.fragments.size() + 1);
        retained_count_fragment(fresh.counters, carried, true);
        fresh.fragments.push_back(std::move(carried));
        continue;
      }
      fresh.counters.withheld = retained_add16(fresh.counters.withheld, 1);
    }
  }

  // Must follow the loop, because the digest covers the fragments, flags and counters it changes.
  const ActionDigest guard = read_guard_digest(fresh.ack, fresh.source_tag, fresh.fragments, fresh.read_flags,
                                               fresh.counters, fresh.role_mask, fresh.fragment_flags);
  fresh.digest = retained_read_digest(guard, fresh.retained);
  return fresh;
}

// Keeps the budgets, role mask and fragment flags, so later reads must still match them.
std::uint8_t bind_retained_store(RetainedReadStore& store, const ObservationAck& ack) {
  if (store.bound_context && *store.bound_context != ack.key) return kRetainedRefused;
  store.bound_ack = ack;
  store.bound_context = ack.key;
  store.entries.clear();
  store.pending.reset();
  store.counters = {};
  store.read_flags = 0;
  return kRetainedDone;
}

std::uint8_t rekey_retained_store(RetainedReadStore& store, const RetainedNavigation& navigation) {
  if (navigation.state != kRetainedNavigationCommitted || !store.bound_context ||
      *store.bound_context != navigation.previous) {
    return kRetainedRefused;
  }
  const auto& before = navigation.previous;
  const auto& after = navigation.next;
  const auto one_higher = [&](std::size_t i) {
    // The maximum is excluded because adding 1 would wrap to 0 and accept a counter that fell to
    // 0.
    return before.counters[i] != std::numeric_limits<std::uint64_t>::max() &&
           after.counters[i] == before.counters[i] + 1;
  };
  if (before.ids != after.ids || before.kind != after.kind || !one_higher(1) || !one_higher(3)) {
    return kRetainedRefused;
  }
  // Entries keep the acks they were filed with, so unscoped ones from the previous context now
  // count as history in a merge.
  store.bound_context = after;
  return kRetainedDone;
}

// Unlike binding, this also drops the budgets and masks, along with the bound context.
void reset_retained_store(RetainedReadStore& store) { store = RetainedReadStore{}; }

}  // namespace nomvel::agentic::observation
