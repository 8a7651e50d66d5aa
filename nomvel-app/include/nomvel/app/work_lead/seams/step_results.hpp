#pragma once
// What the site hands leave of one step for its outcome text: the step's result as the hands filled it, the run's
// stored searches and local outputs, and the rule that finds the outcome lines a page task's text ends with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/core/work/ids.hpp"

namespace nomvel::app::work_lead::seams {

inline constexpr std::uint8_t kStepStateDone = 1;
inline constexpr std::uint8_t kStepStateStopped = 3;
inline constexpr std::uint8_t kStepStateLost = 4;

enum class StepResultKind : std::uint8_t { WebSearch, LeadSearch, Local, PageTask, Other };

struct StepMeasures {
  std::uint64_t wall_ms = 0;
  std::uint64_t calls = 0;
  std::uint64_t actions = 0;
  std::uint64_t tokens = 0;
  std::uint64_t records = 0;
  std::uint64_t artifacts = 0;
  std::uint8_t outcome = 0;
};

struct SiteAnswerDecision {
  std::string answer;
};
enum class HeldActionEnd : std::uint8_t { Declined, Done, NotDecided, ApprovedIncomplete };
struct HeldActionDecision {
  std::string site;
  std::string what;
  HeldActionEnd end = HeldActionEnd::NotDecided;
};
using StepDecision = std::variant<SiteAnswerDecision, HeldActionDecision>;

struct StepResult {
  core::work::ids::WorkStepId step;
  std::uint8_t state = 0;
  StepResultKind kind = StepResultKind::Other;
  std::optional<std::string> text;
  std::optional<std::string> address;
  std::optional<std::string> source_key;
  std::optional<StepMeasures> measures;
  std::vector<StepDecision> decisions;
  // A page task: what it was asked to do, for the diagnostic line.
  std::string task;
};

struct SearchResultEntry {
  std::string title;
  std::string address;
  std::optional<std::string> snippet;
};

// One search the run holds, by the step that made it.
struct StoredSearch {
  core::work::ids::WorkStepId step;
  // The search's record, under which its sources are cited by position from 1.
  core::work::ids::WorkArtifactId read;
  // Held as a results page of an engine (its id text), with its entries; else an answered search.
  bool results_page = false;
  std::optional<std::string> engine_id;
  std::vector<SearchResultEntry> results;
  std::string answer;
  std::vector<SearchResultEntry> sources;
};

struct StoredLocalOutput {
  core::work::ids::WorkStepId step;
  core::work::ids::WorkArtifactId read;
  std::uint16_t item = 1;
  bool command = false;
  std::string text;
  std::optional<std::int64_t> exit_code;
};

// A value a page gave for a record or link: text, number or yes/no.
using PageValue = std::variant<std::string, std::int64_t, double, bool>;

// One record (or item) a page returned.
struct PageRecordEntry {
  std::string title;
  std::optional<std::string> note;
  std::optional<std::string> address;
  std::vector<std::string> photos;
  // The address of the record's image on the page, for matching it to the page's stored media.
  std::optional<std::string> page_image;
  std::vector<std::pair<std::string, PageValue>> values;
};

struct PageLink {
  std::string text;
  std::optional<std::string> detail;
  std::vector<std::pair<std::string, PageValue>> values;
};

// One group of records a page task returned: a record list, or items and links.
struct PageRecordGroup {
  std::string page_title;
  // The field names the step asked for, when it asked for some.
  std::optional<std::vector<std::string>> fields;
  bool items_instead = false;
  std::vector<PageRecordEntry> records;
  // How many records the page said it gave.
  std::size_t reported = 0;
  std::vector<std::string> notes;
  std::vector<PageRecordEntry> items;
  std::vector<PageLink> links;
};

struct StoredPageMedia {
  std::string address;
  std::string key;
};

// One page a page task read, by the step that read it.
struct StoredPage {
  core::work::ids::WorkStepId step;
  core::work::ids::WorkArtifactId read;
  std::string address;
  std::optional<std::string> source_key;
  std::vector<PageRecordGroup> groups;
  std::vector<StoredPageMedia> media;
};

struct StepOutcomeState {
  std::vector<StoredSearch> searches;
  std::vector<StoredLocalOutput> outputs;
  std::vector<StoredPage> pages;
};

// The run's record store as the page texts use it.
class PageRecordStore {
 public:
  virtual ~PageRecordStore() = default;
  // Registers the group's records as native records of the run, under the run's record lock; one key per record
  // in order ("r4"), nothing for a record that could not be registered.
  virtual std::vector<std::optional<std::string>> register_page_records(const PageRecordGroup& group,
                                                                        std::string_view source_key) = 0;
  // The record's address as the lead reads it, with its note.
  virtual std::string record_url_note(const PageRecordEntry& record, std::string_view address) = 0;
  // The position of the stored media item that shows the record, if one does.
  virtual std::optional<std::size_t> pick_record_image(const PageRecordEntry& record,
                                                       const std::vector<StoredPageMedia>& media) = 0;
};

class StepOutcomeLines {
 public:
  virtual ~StepOutcomeLines() = default;
  // The trailing outcome lines of a page task's text ("Saved on the page …"), in order; empty when it has none.
  virtual std::vector<std::string> outcome_lines_in_text(std::string_view text) = 0;
};

}  // namespace nomvel::app::work_lead::seams
