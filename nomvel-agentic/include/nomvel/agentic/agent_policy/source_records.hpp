#pragma once
// Where what a model call carries from a page came from: one record per source (request, observation, capture place
// and address), merged into sets, counted against the run's limits and checked against what the run and the
// context's grant allow it to carry. The builders read only the fields named in their input records below.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/agent_policy/policy_refusal.hpp"
#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/observation/source_record.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::agent_policy {

using observation::Id128;
// The identity block of an observation or an observed node: ids are the first id, the owner id and the profile id;
// `kind` is its flag byte and `counters` its five generations.
using ObservationIdentity = observation::PageContextKey;
inline const Id128& owner_of(const ObservationIdentity& identity) { return identity.ids[1]; }
inline const Id128& profile_of(const ObservationIdentity& identity) { return identity.ids[2]; }

using observation::CaptureLocator;
using observation::kForbiddenSource;
using observation::kPublicSource;
using observation::kSensitiveSource;
using observation::SourceKey;
using observation::SourceRecord;

// Every field but references, capture time, capture flag and sensitivity.
bool same_source(const SourceRecord& a, const SourceRecord& b);

using SourceRecordSet = std::vector<SourceRecord>;

void merge_source_record(SourceRecordSet& set, SourceRecord record);
void add_reference(std::vector<std::uint16_t>& references, std::uint16_t reference);
PolicyRefusal remove_reference(std::vector<std::uint16_t>& references, std::uint16_t reference);

// What a model call's sources are asked for: the observation it stands on, its source key and the caller's time.
struct SourceRequest {
  ObservationIdentity observation{};
  SourceKey source_key{};
  std::uint64_t now_ms = 0;
};

struct ObservedNode {
  std::uint16_t reference = 0;
  bool sensitive = false;
  bool holds_value = false;  // a non-empty text or a value
};
struct ObservationItem {
  ObservationIdentity identity{};
  url::Url url;
  std::vector<ObservedNode> nodes{};
};
struct ObservationSources {
  ObservationIdentity identity{};
  observation::ObservationDigest ack_digest{};
  CaptureLocator locator{};
  std::uint64_t observed_at_ms = 0;
  std::vector<ObservationItem> items{};
};

std::expected<SourceRecordSet, PolicyRefusal> observation_sources(const ObservationSources& observation,
                                                                  const SourceRequest& request);

struct ReadItem {
  ObservationIdentity identity{};
  url::Url url;
};
struct ReadSources {
  ObservationIdentity identity{};
  std::uint64_t observed_at_ms = 0;
  std::vector<ReadItem> items{};
};

std::expected<SourceRecordSet, PolicyRefusal> read_sources(const ReadSources& read, const SourceRequest& request,
                                                           const observation::ObservationDigest& read_ack);

inline constexpr std::uint8_t kWholePageCapture = 8;

struct CaptureItem {
  std::uint8_t kind = 0;
  ObservationIdentity node_identity{};
  url::Url node_url;
  std::uint16_t reference = 0;
  CaptureLocator locator{};
  bool captured = false;
  std::uint8_t sensitivity = kPublicSource;
};
// The observation a look's captures were made in, with its nodes other than the captured ones for a whole-page
// capture.
struct CaptureObservation {
  ObservationIdentity identity{};
  observation::ObservationDigest ack_digest{};
  CaptureLocator locator{};
  bool still_current = false;  // the retained observation is still the page's current one
  std::vector<CaptureItem> captures{};
  std::vector<ObservationItem> other_nodes{};
};
struct LookSources {
  ObservationIdentity identity{};
  SourceKey source_key{};
  std::uint16_t reference = 0;
  std::uint64_t observed_at_ms = 0;
};

std::expected<SourceRecordSet, PolicyRefusal> capture_sources(const CaptureObservation& observation,
                                                              const SourceRequest& request, const LookSources& look,
                                                              std::span<const SourceRecord> baselines);
std::expected<SourceRecordSet, PolicyRefusal> single_page_sources(const CaptureObservation& observation,
                                                                  const SourceRequest& request, const LookSources& look,
                                                                  std::span<const SourceRecord> baselines);

struct ComparisonEntry {
  ObservationIdentity identity{};
  url::Url url;
  bool nothing_compared = false;
  bool value_changed = false;
  std::uint8_t sensitivity = kPublicSource;
  // A changed node: its reference in the earlier look and in the current one.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> moved_reference{};
};
struct ComparisonSources {
  CaptureLocator locator{};
  std::vector<ComparisonEntry> entries{};
};

std::expected<SourceRecordSet, PolicyRefusal> comparison_sources(const ComparisonSources& comparison,
                                                                 const SourceRequest& request,
                                                                 std::span<const SourceRecord> baselines);

// The reference total is kept at 16 bits: the limit in play is 16,384, so a wider sum only hides an overflow.
struct SourcesInPlay {
  std::size_t records = 0;
  std::uint16_t references = 0;
  friend bool operator==(const SourcesInPlay&, const SourcesInPlay&) = default;
};

// The merged set's size and reference total; 33 when the total overflows.
std::expected<SourcesInPlay, PolicyRefusal> count_sources_in_play(std::span<const SourceRecord> run_records,
                                                                  std::span<const SourceRecordSet> pending_calls,
                                                                  std::span<const SourceRecord> new_call);

}  // namespace nomvel::agentic::agent_policy
