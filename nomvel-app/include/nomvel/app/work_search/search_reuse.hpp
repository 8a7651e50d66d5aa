#pragma once
// The searches the running Work runs made, kept in one table for the whole process so that a run never pays twice
// for one question: a search of the same words answers from its stored record, a search of words already being
// searched waits for that search, and a completed search of mostly the same terms is offered to a judgment before a
// new provider call. Runs never share entries. The table is bounded (8 runs, 64 entries each, 30 minutes after
// completion) and never persisted; its lock is held only for one lookup or one store, never across a wait.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/search.hpp"
#include "nomvel/app/work_lead/step_gate.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_search {

// The run's Work and execution identifiers, as four 64-bit words.
using SearchRunKey = std::array<std::uint64_t, 4>;

inline constexpr std::size_t kSearchReuseRuns = 8;
inline constexpr std::size_t kSearchReuseEntries = 64;
inline constexpr std::chrono::seconds kSearchReuseExpiry{1'800};
inline constexpr double kSimilarSearchOverlap = 0.6;
inline constexpr std::size_t kSimilarSearchChecks = 2;

// The same search: the same words, in any order and letter case.
bool same_search_terms(std::string_view a, std::string_view b);

namespace search_reuse {
// A completed search of the same words: a copy of its record.
struct Same {
  core::work::search::WorkProviderSearchEvidenceV1 record;
  core::work::ids::WorkArtifactId record_id;
};
// The same words are being searched: the signal fires (its gate lets waiters through) once that search stored its
// record or gave up.
struct InFlight {
  std::shared_ptr<work_lead::StepGate> signal;
};
// A completed search of mostly the same terms, for the same-request judgment.
struct Similar {
  std::uint64_t sequence = 0;
  core::work::search::WorkPublicSearchScope earlier;
  core::work::search::WorkProviderSearchEvidenceV1 record;
  core::work::ids::WorkArtifactId record_id;
};
// This step's own entry, in flight until it stores a record. Dropping it without a record wakes the waiters, who
// look again; the next lookup of the run drops the entry.
struct New {
  std::uint64_t sequence = 0;
  work_lead::StepGatePermit sender;
  std::shared_ptr<const void> alive;
};
}  // namespace search_reuse
using SearchReuseClaim =
    std::variant<search_reuse::Same, search_reuse::InFlight, search_reuse::Similar, search_reuse::New>;

class SearchReuseCache {
 public:
  explicit SearchReuseCache(platform::Clock& clock) : clock_(clock) {}
  SearchReuseCache(const SearchReuseCache&) = delete;
  SearchReuseCache& operator=(const SearchReuseCache&) = delete;

  // Looks the request up in the run's row, made when missing and purged first. Similar candidates are offered only
  // while `may_offer_similar` and fewer than two were checked; a sequence number in `checked` is never offered again.
  SearchReuseClaim claim_search_reuse(const SearchRunKey& run, const core::work::search::WorkPublicSearchScope& request,
                                      const agentic::provider_transport::QueryTerms& terms,
                                      std::span<const std::uint64_t> checked, bool may_offer_similar);
  // Completes the step's in-flight entry with its admitted record and the identifier the run keeps it under; an entry
  // gone meanwhile is ignored. The step drops its `New` afterwards, which wakes the waiters.
  void store_search_result(const SearchRunKey& run, std::uint64_t sequence,
                           core::work::search::WorkProviderSearchEvidenceV1 record,
                           core::work::ids::WorkArtifactId record_id);

  std::size_t run_rows();
  // Entries of the run's row as they stand, without purging; 0 for a run without a row.
  std::size_t entries(const SearchRunKey& run);

 private:
  struct Entry {
    core::work::search::WorkPublicSearchScope request;
    // The query's words as the same-search test compares them, worked out once at registration.
    std::string words;
    agentic::provider_transport::QueryTerms terms;
    std::uint64_t sequence = 0;
    std::shared_ptr<work_lead::StepGate> signal;
    std::weak_ptr<const void> sender;
    std::optional<core::work::search::WorkProviderSearchEvidenceV1> record;
    core::work::ids::WorkArtifactId record_id;
    platform::Clock::time_point completed{};
  };
  struct RunRow {
    SearchRunKey run{};
    std::vector<Entry> entries;
  };
  RunRow& row_locked(const SearchRunKey& run);

  platform::Clock& clock_;
  std::mutex lock_;
  std::vector<RunRow> rows_;
};

// The one table of the process, on the real clock.
SearchReuseCache& process_search_reuse_cache();

}  // namespace nomvel::app::work_search
