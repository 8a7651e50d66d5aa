#include "nomvel/app/work_search/search_reuse.hpp"

#include <algorithm>
#include <atomic>

#include "nomvel/app/work_runtime/lead_pages.hpp"

namespace nomvel::app::work_search {

namespace {

namespace pt = agentic::provider_transport;
namespace ws = core::work::search;

// Numbers every entry of every run, so that a later entry always has the larger number.
std::atomic<std::uint64_t> search_reuse_sequence{0};

bool search_reuse_same_route(const ws::WorkPublicSearchScope& a, const ws::WorkPublicSearchScope& b) {
  return a.provider == b.provider && a.model == b.model;
}

}  // namespace

bool same_search_terms(std::string_view a, std::string_view b) {
  return work_runtime::lead_search_key(a) == work_runtime::lead_search_key(b);
}

SearchReuseCache::RunRow& SearchReuseCache::row_locked(const SearchRunKey& run) {
  auto found = std::ranges::find(rows_, run, &RunRow::run);
  if (found == rows_.end()) {
    // A ninth run takes the place of the oldest, with all its entries.
    if (rows_.size() >= kSearchReuseRuns) rows_.erase(rows_.begin());
    rows_.push_back(RunRow{run, {}});
    found = rows_.end() - 1;
  }
  const platform::Clock::time_point now = clock_.now();
  std::erase_if(found->entries, [&](const Entry& entry) {
    if (entry.record) return now - entry.completed >= kSearchReuseExpiry;
    return entry.sender.expired();
  });
  return *found;
}

SearchReuseClaim SearchReuseCache::claim_search_reuse(const SearchRunKey& run, const ws::WorkPublicSearchScope& request,
                                                      const pt::QueryTerms& terms,
                                                      std::span<const std::uint64_t> checked, bool may_offer_similar) {
  // Worked out before the lock: under it every entry is compared, not recomputed.
  std::string words = work_runtime::lead_search_key(request.query);
  std::scoped_lock held(lock_);
  RunRow& row = row_locked(run);
  for (const Entry& entry : row.entries) {
    if (!search_reuse_same_route(entry.request, request) || entry.words != words) continue;
    if (entry.record) return search_reuse::Same{*entry.record, entry.record_id};
    return search_reuse::InFlight{entry.signal};
  }
  if (may_offer_similar && checked.size() < kSimilarSearchChecks) {
    const Entry* best = nullptr;
    double best_overlap = 0.0;
    for (const Entry& entry : row.entries) {
      if (!entry.record || !search_reuse_same_route(entry.request, request)) continue;
      if (std::ranges::find(checked, entry.sequence) != checked.end()) continue;
      if (!pt::query_sites_match_sources(terms, *entry.record)) continue;
      const double overlap = pt::query_term_overlap(terms, entry.terms);
      // On equal overlap the later entry wins.
      if (overlap >= kSimilarSearchOverlap && (best == nullptr || overlap >= best_overlap)) {
        best = &entry;
        best_overlap = overlap;
      }
    }
    if (best != nullptr) return search_reuse::Similar{best->sequence, best->request, *best->record, best->record_id};
  }
  if (row.entries.size() >= kSearchReuseEntries) {
    // Room is made from completed entries only: a step still searching keeps its entry.
    const auto oldest = std::ranges::find_if(row.entries, [](const Entry& entry) { return entry.record.has_value(); });
    if (oldest != row.entries.end()) row.entries.erase(oldest);
  }
  auto [signal, sender] = work_lead::StepGate::make_held(1);
  auto alive = std::make_shared<const int>(0);
  const std::uint64_t sequence = search_reuse_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  row.entries.push_back(
      Entry{request, std::move(words), terms, sequence, std::move(signal), alive, std::nullopt, {}, {}});
  return search_reuse::New{sequence, std::move(sender), std::move(alive)};
}

void SearchReuseCache::store_search_result(const SearchRunKey& run, std::uint64_t sequence,
                                           ws::WorkProviderSearchEvidenceV1 record,
                                           core::work::ids::WorkArtifactId record_id) {
  std::scoped_lock held(lock_);
  const auto found_row = std::ranges::find(rows_, run, &RunRow::run);
  if (found_row == rows_.end()) return;
  const auto found = std::ranges::find(found_row->entries, sequence, &Entry::sequence);
  if (found == found_row->entries.end()) return;
  found->record = std::move(record);
  found->record_id = record_id;
  found->completed = clock_.now();
}

std::size_t SearchReuseCache::run_rows() {
  std::scoped_lock held(lock_);
  return rows_.size();
}

std::size_t SearchReuseCache::entries(const SearchRunKey& run) {
  std::scoped_lock held(lock_);
  const auto found = std::ranges::find(rows_, run, &RunRow::run);
  return found == rows_.end() ? 0 : found->entries.size();
}

SearchReuseCache& process_search_reuse_cache() {
  static SearchReuseCache cache(platform::real_clock());
  return cache;
}

}  // namespace nomvel::app::work_search
