/*
 * Builds the records that say which addresses and node references a call's data came from, and
 * merges them into sets with one record per source. The builders refuse input whose identities
 * disagree, and pass each record through merge_source_record, so repeated items fold together.
 * Captures and comparisons must also be traced to baselines, which are records passed in by the
 * caller. Reference lists are kept sorted and free of duplicates, because the searches and unions
 * here depend on it. A refusal returns no partial set.
 */
#include "nomvel/agentic/agent_policy/source_records.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace nomvel::agentic::agent_policy {

// Sensitivity, the captured flag, the time and the references are left out on purpose: they may
// differ within one source, and merge_source_record combines them.
bool same_source(const SourceRecord& a, const SourceRecord& b) {
  return a.source_key == b.source_key && a.identity == b.identity && a.ack_digest == b.ack_digest && a.url == b.url &&
         a.locator == b.locator;
}

namespace {

// Both inputs must be sorted. For example, {1, 3} and {3, 7} give {1, 3, 7}.
std::vector<std::uint16_t> sorted_union(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  std::vector<std::uint16_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// std::unique removes only neighbouring repeats, so the sort has to come first.
std::vector<std::uint16_t> sorted_references(std::vector<std::uint16_t> references) {
  std::sort(references.begin(), references.end());
  references.erase(std::unique(references.begin(), references.end()), references.end());
  return references;
}

}  // namespace

// A new source is appended, so the set keeps the order of first appearance. Since `record` is a
// copy, the caller's own record is not changed.
void merge_source_record(SourceRecordSet& set, SourceRecord record) {
  auto found =
      std::find_if(set.begin(), set.end(), [&](const SourceRecord& held) { return same_source(held, record); });
  if (found == set.end()) {
    set.push_back(std::move(record));
    return;
  }
  // Merging keeps the higher sensitivity and the earlier time, and the captured flag survives only
  // if both records have it. Times 700 and 500 with references {5} and {2} become 500 and {2, 5}.
  found->sensitivity = std::max(found->sensitivity, record.sensitivity);
  found->captured = found->captured && record.captured;
  found->captured_at_ms = std::min(found->captured_at_ms, record.captured_at_ms);
  found->references = sorted_union(found->references, record.references);
}

// Inserting at the lower bound keeps the list sorted, and a reference that is already there is not
// added twice.
void add_reference(std::vector<std::uint16_t>& references, std::uint16_t reference) {
  auto at = std::lower_bound(references.begin(), references.end(), reference);
  if (at == references.end() || *at != reference) references.insert(at, reference);
}

// A reference that is not in the list is an error, not a silent success, so that a caller learns
// that its baseline does not fit.
PolicyRefusal remove_reference(std::vector<std::uint16_t>& references, std::uint16_t reference) {
  auto at = std::lower_bound(references.begin(), references.end(), reference);
  if (at == references.end() || *at != reference) return PolicyRefusal::DiffBaselineMissing;
  references.erase(at);
  return PolicyRefusal::Admitted;
}

namespace {

// One record covers all nodes of the item, and a single sensitive node marks the whole of it. An
// item without nodes becomes a public record with no references.
SourceRecord item_record(const ObservationSources& observation, const SourceRequest& request,
                         const ObservationItem& item) {
  SourceRecord record{.source_key = request.source_key,
                      .identity = observation.identity,
                      .ack_digest = observation.ack_digest,
                      .url = item.url,
                      .locator = observation.locator,
                      .captured_at_ms = observation.observed_at_ms};
  std::vector<std::uint16_t> references;
  references.reserve(item.nodes.size());
  bool sensitive = false;
  for (const ObservedNode& node : item.nodes) {
    references.push_back(node.reference);
    // Without a source key only a sensitive node that holds something makes the item sensitive.
    if (node.sensitive && (request.source_key.has_value() || node.holds_value)) sensitive = true;
  }
  // Nodes may come in any order and repeat a reference, so the list is brought into sorted form
  // before it is stored.
  record.references = sorted_references(std::move(references));
  record.sensitivity = sensitive ? kSensitiveSource : kPublicSource;
  return record;
}

}  // namespace

// No items gives an empty set and not a refusal, unlike read_sources. One item of another identity
// refuses the whole observation.
std::expected<SourceRecordSet, PolicyRefusal> observation_sources(const ObservationSources& observation,
                                                                  const SourceRequest& request) {
  if (observation.identity != request.observation) return std::unexpected(PolicyRefusal::IdentityMismatch);
  SourceRecordSet set;
  for (const ObservationItem& item : observation.items) {
    if (item.identity != observation.identity) return std::unexpected(PolicyRefusal::IdentityMismatch);
    merge_source_record(set, item_record(observation, request, item));
  }
  return set;
}

// A read names no nodes, so its records carry no references, and they are sensitive whatever was
// read. The screenshot delivery calls this with its own identity as `read_ack` and lowers the
// sensitivity afterwards.
std::expected<SourceRecordSet, PolicyRefusal> read_sources(const ReadSources& read, const SourceRequest& request,
                                                           const observation::ObservationDigest& read_ack) {
  if (read.identity != request.observation || read.items.empty()) {
    return std::unexpected(PolicyRefusal::IdentityMismatch);
  }
  SourceRecordSet set;
  for (const ReadItem& item : read.items) {
    if (item.identity != read.identity) return std::unexpected(PolicyRefusal::IdentityMismatch);
    merge_source_record(set, SourceRecord{.source_key = request.source_key,
                                          .identity = read.identity,
                                          .ack_digest = read_ack,
                                          .url = item.url,
                                          .captured_at_ms = read.observed_at_ms,
                                          .sensitivity = kSensitiveSource});
  }
  return set;
}

namespace {

// The address is not compared here; both callers check it against their captures.
bool baseline_matches(const SourceRecord& baseline, const CaptureObservation& observation, const SourceKey& key) {
  return baseline.identity == observation.identity && baseline.locator == observation.locator &&
         baseline.ack_digest == observation.ack_digest && baseline.source_key == key;
}

// The binary search is right only for a sorted list, which the functions in this namespace that
// build or change references maintain.
bool holds_reference(const SourceRecord& record, std::uint16_t reference) {
  return std::binary_search(record.references.begin(), record.references.end(), reference);
}

}  // namespace

// Exactly one baseline must hold the reference that was looked at, and every capture must be on
// that baseline's address. The records are then built from the captures, not copied from the
// baseline.
std::expected<SourceRecordSet, PolicyRefusal> single_page_sources(const CaptureObservation& observation,
                                                                  const SourceRequest& request, const LookSources& look,
                                                                  std::span<const SourceRecord> baselines) {
  if (look.identity != observation.identity || observation.identity != request.observation) {
    return std::unexpected(PolicyRefusal::IdentityMismatch);
  }
  const SourceRecord* baseline = nullptr;
  for (const SourceRecord& candidate : baselines) {
    if (!baseline_matches(candidate, observation, request.source_key) || !holds_reference(candidate, look.reference)) {
      continue;
    }
    // A second match is refused like no match at all, since it would be unclear which baseline the
    // look belongs to.
    if (baseline != nullptr) return std::unexpected(PolicyRefusal::ReadBaselineMissing);
    baseline = &candidate;
  }
  if (baseline == nullptr) return std::unexpected(PolicyRefusal::ReadBaselineMissing);
  for (const CaptureItem& capture : observation.captures) {
    if (capture.node_url != baseline->url) return std::unexpected(PolicyRefusal::ReadBaselineMissing);
  }
  SourceRecordSet set;
  for (const CaptureItem& capture : observation.captures) {
    if (capture.node_identity != look.identity || capture.sensitivity == kForbiddenSource) {
      return std::unexpected(PolicyRefusal::IdentityMismatch);
    }
    const bool whole_page = capture.kind == kWholePageCapture;
    // The record takes the look's key and time, although the baseline was found by the request's
    // key.
    SourceRecord record{.source_key = look.source_key,
                        .identity = capture.node_identity,
                        .ack_digest = observation.ack_digest,
                        .url = capture.node_url,
                        .locator = capture.locator,
                        .captured_at_ms = look.observed_at_ms,
                        .captured = capture.captured,
                        .sensitivity = whole_page ? kSensitiveSource : capture.sensitivity};
    // A whole-page capture stands for no single node, so it gets no reference and is marked
    // sensitive above. Other captures keep their own sensitivity and reference.
    if (!whole_page) record.references.push_back(capture.reference);
    merge_source_record(set, std::move(record));
  }
  return set;
}

// Here each capture is traced to its own baseline, so the captures may lie on different addresses.
// With no matching baseline the call is refused even when there are no captures.
std::expected<SourceRecordSet, PolicyRefusal> capture_sources(const CaptureObservation& observation,
                                                              const SourceRequest& request, const LookSources& look,
                                                              std::span<const SourceRecord> baselines) {
  if (look.identity != observation.identity || !observation.still_current) {
    return std::unexpected(PolicyRefusal::IdentityMismatch);
  }
  std::vector<const SourceRecord*> matching;
  for (const SourceRecord& candidate : baselines) {
    if (baseline_matches(candidate, observation, request.source_key)) matching.push_back(&candidate);
  }
  if (matching.empty()) return std::unexpected(PolicyRefusal::ReadBaselineMissing);
  SourceRecordSet set;
  bool whole_page_seen = false;
  for (const CaptureItem& capture : observation.captures) {
    // The search runs on after a hit to find out whether a second baseline holds the same
    // reference, which is refused as ambiguous.
    const SourceRecord* found = nullptr;
    for (const SourceRecord* candidate : matching) {
      if (!holds_reference(*candidate, capture.reference)) continue;
      if (found != nullptr) return std::unexpected(PolicyRefusal::ReadBaselineMissing);
      found = candidate;
    }
    if (found == nullptr || found->url != capture.node_url) {
      return std::unexpected(PolicyRefusal::ReadBaselineMissing);
    }
    // The baseline is copied whole, with all its references, its time and its sensitivity, and not
    // just the captured reference. Two captures from one baseline end as one record.
    merge_source_record(set, *found);
    // The other nodes are the same for every capture of the observation, so they are added once,
    // at the first whole-page capture. They need no baseline and count as sensitive.
    if (capture.kind == kWholePageCapture && !whole_page_seen) {
      whole_page_seen = true;
      for (const ObservationItem& other : observation.other_nodes) {
        merge_source_record(set, SourceRecord{.source_key = request.source_key,
                                              .identity = observation.identity,
                                              .ack_digest = observation.ack_digest,
                                              .url = other.url,
                                              .locator = observation.locator,
                                              .captured_at_ms = look.observed_at_ms,
                                              .sensitivity = kSensitiveSource});
      }
    }
  }
  return set;
}

// Makes one record per distinct address among the entries: baselines for that address are combined
// first, then the entries' changes are applied on top. An address without a baseline refuses the
// whole comparison.
std::expected<SourceRecordSet, PolicyRefusal> comparison_sources(const ComparisonSources& comparison,
                                                                 const SourceRequest& request,
                                                                 std::span<const SourceRecord> baselines) {
  // The empty test must come first, since front() on an empty list is undefined.
  if (comparison.entries.empty() || comparison.entries.front().nothing_compared) {
    return std::unexpected(PolicyRefusal::EmptyDiff);
  }
  const ObservationIdentity& identity = comparison.entries.front().identity;
  if (identity != request.observation) return std::unexpected(PolicyRefusal::IdentityMismatch);
  // The pointers refer into comparison.entries, which stays unchanged during the call, so no
  // address is copied for the search.
  std::vector<const url::Url*> urls;
  for (const ComparisonEntry& entry : comparison.entries) {
    if (entry.identity != identity) return std::unexpected(PolicyRefusal::IdentityMismatch);
    if (std::none_of(urls.begin(), urls.end(), [&](const url::Url* seen) { return *seen == entry.url; })) {
      urls.push_back(&entry.url);
    }
  }
  SourceRecordSet set;
  for (const url::Url* address : urls) {
    SourceRecord record{.source_key = request.source_key,
                        .identity = identity,
                        .url = *address,
                        .locator = comparison.locator,
                        .captured_at_ms = request.now_ms};
    // The time starts at now and can only move back to the oldest baseline: with now 900 and
    // baselines at 400 and 650, the record gets 400. Locators and acknowledgement digests of the
    // baselines are not compared.
    bool any_baseline = false;
    for (const SourceRecord& baseline : baselines) {
      if (baseline.identity != identity || baseline.url != *address || baseline.source_key != request.source_key) {
        continue;
      }
      any_baseline = true;
      record.sensitivity = std::max(record.sensitivity, baseline.sensitivity);
      record.captured_at_ms = std::min(record.captured_at_ms, baseline.captured_at_ms);
      record.references = sorted_union(record.references, baseline.references);
    }
    if (!any_baseline) return std::unexpected(PolicyRefusal::DiffBaselineMissing);
    for (const ComparisonEntry& entry : comparison.entries) {
      if (entry.url != *address) continue;
      if (entry.value_changed) {
        // A changed value can raise the sensitivity to kSensitiveSource at most, and never lowers
        // what the baselines gave.
        record.sensitivity = std::max(record.sensitivity, std::min(entry.sensitivity, kSensitiveSource));
      }
      if (entry.moved_reference) {
        // Moves apply in entry order to the combined list, so {4, 9} with a move from 4 to 6
        // becomes {6, 9}, and a later entry may move 6 on. A move from an unknown reference means
        // that the baselines do not fit.
        if (remove_reference(record.references, entry.moved_reference->first) != PolicyRefusal::Admitted) {
          return std::unexpected(PolicyRefusal::DiffBaselineMissing);
        }
        add_reference(record.references, entry.moved_reference->second);
      }
    }
    merge_source_record(set, std::move(record));
  }
  return set;
}

// Merging before counting keeps a shared source from counting twice: references {1, 2} in the run
// and {2, 3} in the new call, from the same source, make one record with three references. The
// run's records are copied as they are and are not merged with one another.
std::expected<SourcesInPlay, PolicyRefusal> count_sources_in_play(std::span<const SourceRecord> run_records,
                                                                  std::span<const SourceRecordSet> pending_calls,
                                                                  std::span<const SourceRecord> new_call) {
  SourceRecordSet merged(run_records.begin(), run_records.end());
  for (const SourceRecordSet& call : pending_calls) {
    for (const SourceRecord& record : call) merge_source_record(merged, record);
  }
  for (const SourceRecord& record : new_call) merge_source_record(merged, record);
  std::uint16_t references = 0;
  for (const SourceRecord& record : merged) {
    // The size is compared with the room left, so the 16-bit total cannot wrap. With 65000
    // counted, 535 more still fit and 536 are refused.
    if (record.references.size() > std::size_t{std::numeric_limits<std::uint16_t>::max()} - references) {
      return std::unexpected(PolicyRefusal::TaintReferenceLimit);
    }
    references = static_cast<std::uint16_t>(references + record.references.size());
  }
  return SourcesInPlay{.records = merged.size(), .references = references};
}

}  // namespace nomvel::agentic::agent_policy
