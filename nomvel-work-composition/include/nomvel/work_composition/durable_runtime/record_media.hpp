#pragma once
// The record media of a page run that collected records: after the page agent has handed over its outcome data, the
// durable runtime admits the media plan the agent side drew up for the records (dropping the pictures of public
// records when the page is to be read again publicly), waits for the fetches and crops to settle, and stores each
// settled picture in Work storage with its digest and the sealed provenance of its record. Each step is reported to
// the record-media observer and as a "work: " line; neither ever holds record content.
//
// `PageRecordMedia` is the runtime's own state for this, kept inside the runtime's task: the runtime calls
// `admit` once its page run is terminal and `settle` on every later tick until it reports settled. A store request
// is the one suspension; dropping the runtime there releases the candidate, settled and stored lists with it.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/platform/clock.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_collection.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_records.hpp"
#include "nomvel/work_composition/seams/bridge.hpp"
#include "nomvel/work_composition/seams/extraction.hpp"
#include "nomvel/work_composition/seams/page_run_record.hpp"
#include "nomvel/work_composition/seams/record_media.hpp"

namespace nomvel::work_composition::durable_runtime {

// "none", "network", "status", "type", "size", "body", "dimensions", "decode", "raster"; "unknown" above 8.
std::string_view media_fetch_stage_name(const seams::MediaCandidate& candidate);

// The task's public-asset shape (`describe_task_shape`, whose first byte is its constant) as the observer's event:
// bytes 1 to 11 in field order.
seams::record_media_event::PublicAssetAuthority public_asset_authority(const std::array<std::uint8_t, 12>& shape);

// Both optional: with neither installed nothing is written and nothing else changes.
struct RecordMediaObservers {
  seams::RecordMediaObserver* media = nullptr;
  seams::WorkLogObserver* log = nullptr;
};

inline constexpr std::uint8_t kResumeModeUnset = 3;

struct MediaAdmission {
  seams::PageRunMedia& record;
  platform::Clock& clock;
  // None when the controller holds no hand-over hold of the page.
  seams::MediaHandOverHold* hold = nullptr;
  // The run's resume mode; 3 is unset.
  std::uint8_t resume_mode = kResumeModeUnset;
  bool work_memory = false;
  const open_objective::SiteCollectionSpec& collection;
  // The outcome data's extraction; none without outcome data.
  const seams::ExtractionResult* extraction = nullptr;
};

struct MediaSettling {
  seams::PageRunMedia& record;
  seams::RecordMediaServices& services;
  platform::Clock& clock;
  // None without outcome data; nothing is stored then, nor without the services' page lease.
  const seams::MediaOutcome* outcome = nullptr;
};

class PageRecordMedia {
 public:
  // The authority event is built at setup and emitted at the admission.
  PageRecordMedia(seams::record_media_event::PublicAssetAuthority authority, RecordMediaObservers observers)
      : authority_(authority), observers_(observers) {}

  // Admission runs once per runtime, in phase `Terminal`, for a task with a collection and a page lease, after the
  // outcome data was taken.
  bool admission_due(seams::PageRunPhase phase, bool has_collection, bool has_page_lease, bool outcome_taken) const {
    return !admitted_ && phase == seams::PageRunPhase::Terminal && has_collection && has_page_lease && outcome_taken;
  }
  void admit(const MediaAdmission& admission);

  // Admitted and not settled: the runtime must try `settle` again on the next tick.
  bool settling() const { return admitted_ && !settled_; }
  bool admitted() const { return admitted_; }
  bool settled() const { return settled_; }
  // Nothing to do before the admission, after the settling, or while the record has settled nothing yet.
  asio::awaitable<void> settle(MediaSettling step);

  std::span<const seams::MediaCandidate> candidates() const { return candidates_; }
  std::span<const seams::StoredRecordMedia> stored() const { return stored_; }
  // At the close: the lists go, the state stays.
  void release();

 private:
  void emit(const seams::RecordMediaEvent& event) const;
  void write(std::string_view line) const;

  seams::record_media_event::PublicAssetAuthority authority_;
  RecordMediaObservers observers_;
  bool admitted_ = false;
  bool settled_ = false;
  std::vector<seams::MediaCandidate> candidates_;
  std::vector<seams::SettledMedia> settled_media_;
  std::vector<seams::StoredRecordMedia> stored_;
};

// The status snapshot's two production flags: the page agent is still producing its outcome data or media while the
// first is 2, or the first is 0 and the second is set.
bool page_agent_producing(const std::array<std::uint8_t, 2>& production);

// The terminal step's stop rule: the runtime keeps the page run while outcome data has not arrived, or the media of
// a task with a collection and a page lease have not settled, and the page agent is still producing them.
bool page_run_may_stop(bool outcome_arrived, bool media_expected, bool media_settled,
                       const std::array<std::uint8_t, 2>& production);

}  // namespace nomvel::work_composition::durable_runtime
