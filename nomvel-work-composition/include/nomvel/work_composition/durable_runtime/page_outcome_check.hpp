#pragma once
// The sentence a durable page task reports, chosen from a fixed vocabulary by a fixed order of conditions so that the
// Work lead can tell a slow site from a storage problem and a person's hold from a page that could not be read, and
// the records its outcome data turns into. Only the page address (less its scheme) and the guidance's site name are
// ever filled in.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/work_composition/durable_runtime/page_outcome.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_collection.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_records.hpp"
#include "nomvel/work_composition/seams/bridge.hpp"
#include "nomvel/work_composition/seams/connections.hpp"
#include "nomvel/work_composition/seams/durable_page.hpp"

namespace nomvel::work_composition::durable_runtime {

inline constexpr std::string_view kSlowFirstAttemptSentence = "The page did not become ready within its loading window";
inline constexpr std::string_view kSlowSecondAttemptSentence =
    "The site is slowing us down; the page did not become ready after two attempts";
inline constexpr std::string_view kStorageOverloadedSentence =
    "Work storage needs attention: too many interrupted page runs are waiting for review";
inline constexpr std::string_view kStorageUnconfirmedSentence =
    "Work storage did not confirm an earlier page; restart Nomvel to read more pages";
inline constexpr std::string_view kBrowserNotReadySentence = "The browser was not ready for this page";
inline constexpr std::string_view kNotClosedSentence = "The page could not be closed cleanly";
inline constexpr std::string_view kUncertainReadSentence = "The page could not be read reliably";
inline constexpr std::string_view kUnreadSentence = "The page could not be read";
inline constexpr std::string_view kNoHoldSentence = "The page needs a person";
inline constexpr std::string_view kLeftTheSitePrefix = "The page left ";
inline constexpr std::string_view kRedirectsPrefix = "The page redirects to ";

// Failure codes the check tells apart.
inline constexpr std::uint8_t kFailureLeftSite = 17;
inline constexpr std::uint8_t kFailureLeftBeforeRun = 69;
inline constexpr std::uint8_t kFailureDeadline = 60;

// A person hold's own sentence; none gives "The page needs a person".
std::string_view hold_sentence(std::optional<PageHoldKind> kind);

// What the check reads of the runtime's state and the last status snapshot.
struct PageCheckInputs {
  std::uint8_t terminal = seams::page_terminal::kNone;
  std::uint8_t failure = kNoFault;
  bool load_timed_out = false;
  std::optional<std::uint8_t> storage_verdict;
  bool storage_unconfirmed = false;
  bool timed_out = false;
  bool ran = false;
  bool second_attempt = false;
  std::optional<std::string_view> page_address;
  std::optional<PagePersonHold> hold;
  // Steward state together with a page address.
  bool site_steward = false;
  // The person-hold window was shorter than 540 seconds, and it chose guidance for the person.
  bool short_hold = false;
  bool hold_guidance = false;
};

// The page run could not tell what happened and the task has no page address.
std::string uncertain_page_sentence(const PageCheckInputs& in, const seams::PageFailureText& failure_text);

struct RefusedPageSentence {
  std::string_view text;
  std::uint8_t kind = outcome_kind::kRefusedAdmission;
  friend bool operator==(const RefusedPageSentence&, const RefusedPageSentence&) = default;
};
// The page run was refused before it started.
RefusedPageSentence refused_page_sentence(const PageCheckInputs& in);

// After the page run closed and settled; none when the outcome carries no sentence.
std::optional<std::string> final_page_sentence(const PageCheckInputs& in, const seams::PageFailureText& failure_text,
                                               const seams::Connections& connections);

// The state handed to the outcome builder when no records were collected. `ended_by_deadline`: failure code 60
// with no terminal state and no model turn in flight.
std::uint8_t uncollected_page_state(std::uint8_t terminal, bool site_steward, bool ended_by_deadline);

// What a task asks to be collected from its outcome data.
struct PageCollectionRequest {
  open_objective::SiteCollectionSpec spec;
};

struct PageRecordSources {
  const std::optional<PageCollectionRequest>& collection;
  // The identifiers of the step's source entries.
  std::span<const std::string> step_sources;
  // The task has a spec and an engine-backed steward.
  bool engine_steward = false;
  core::ids::ProfileId profile;
  // The pictures the record media stored, which the collection's records cite.
  std::span<const open_objective::RecordMediaItem> record_media = {};
};

// The records of a succeeded run's outcome data: the collection's one sheet (none without a source entry), an empty
// list for an engine-backed steward's task, else the findings. A refusal writes the artifact-conversion line and
// gives no records.
std::optional<std::vector<PageWorkRecord>> collect_page_records(const PageRecordSources& sources,
                                                                const seams::ExtractionResult& extraction,
                                                                seams::WorkLogObserver& log);

}  // namespace nomvel::work_composition::durable_runtime
