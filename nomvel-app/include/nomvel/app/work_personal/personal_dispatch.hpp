#pragma once
// One call of a personal tool for the lead of a Work: the arguments checked, the person asked once per Work before
// their history, notes or tabs are read, the read or write through the personal store or the shell, what was read
// recorded as a source of the run, and one text back to the model. Every outcome is a tool result; bad arguments,
// refusals and unreachable services are short texts that tell the model how to go on.

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/tool_result.hpp"
#include "nomvel/app/work_personal/personal_store.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agentic::provider_transport {
struct LeadToolCall;
}  // namespace nomvel::agentic::provider_transport

namespace nomvel::app::work_personal {

using core::work::personal::consent_answer_is_yes;
using core::work::personal::WorkContextConsentSource;
using work_lead::ToolCallResult;

inline constexpr std::size_t kPersonalQueryChars = 200;
inline constexpr std::size_t kPersonalWhyChars = 160;
inline constexpr std::size_t kPersonalTitleChars = 120;
inline constexpr std::size_t kPersonalUrlChars = 300;
inline constexpr std::size_t kPersonalPassageChars = 200;
inline constexpr std::size_t kPersonalSourceTitleChars = 40;
inline constexpr std::size_t kPersonalNoteBodyChars = 6000;
inline constexpr std::size_t kPersonalNoteIdBytes = 64;
inline constexpr std::uint16_t kPersonalRecallLimit = 8;
inline constexpr std::uint16_t kPersonalSearchLimit = 8;
inline constexpr std::uint16_t kPersonalVisitsLimit = 40;
inline constexpr std::size_t kPersonalTabsKept = 24;
inline constexpr std::uint16_t kPersonalTasksLimit = 40;
inline constexpr std::size_t kPersonalTaskTitleChars = 160;
inline constexpr std::size_t kPersonalTaskListChars = 60;
// The remembered fact of the person's day sources begins with these words.
inline constexpr std::string_view kDayFactPrefix = "Plans the day from";
// A site the person used within these seconds counts as one of their day's apps.
inline constexpr std::int64_t kDayRecentVisitSeconds = 2'592'000;

enum class PersonalSourceKind : std::uint8_t { Memory = 0, History = 2, Notes = 3, Tabs = 4 };

// What one call read, for the run's list of sources; the reference tells read notes apart.
struct PersonalSourceRecord {
  PersonalSourceKind kind = PersonalSourceKind::Memory;
  std::string title;
  std::optional<std::string> reference;
  friend bool operator==(const PersonalSourceRecord&, const PersonalSourceRecord&) = default;
};

// A note as the notes library lists it for a search; `changed` is its text of Unix milliseconds.
struct PersonalNoteFound {
  std::string id;
  std::string title;
  std::string changed;
  std::string passage;
};
// One note read whole, with the library's flag byte: a flagged note is treated as missing.
struct PersonalNoteRead {
  std::string id;
  std::string title;
  std::string changed;
  std::string text;
  std::uint8_t flag = 0;
};
struct PersonalTab {
  std::string title;
  std::optional<std::string> url;
  friend bool operator==(const PersonalTab&, const PersonalTab&) = default;
};

// What the notes library answered for a profile; no list or no note when it answered another kind.
struct PersonalNotesHeard {
  core::ids::ProfileId profile;
  std::optional<std::vector<PersonalNoteFound>> notes;
};
struct PersonalNoteHeard {
  core::ids::ProfileId profile;
  std::optional<PersonalNoteRead> note;
};
// What the task lists answered for a profile: the page of tasks with their details and lists, or none when the
// answer was of another kind.
struct PersonalTasksHeard {
  core::ids::ProfileId profile;
  std::optional<core::resources::response::TaskPage> page;
};

// The shell's reads of the person's notes and open tabs, one reply each; none when the request failed.
class PersonalShellReads {
 public:
  virtual ~PersonalShellReads() = default;
  virtual asio::awaitable<std::optional<PersonalNotesHeard>> search_notes(core::ids::ProfileId profile,
                                                                          std::string words, std::uint16_t limit) = 0;
  virtual asio::awaitable<std::optional<PersonalNoteHeard>> read_note(core::ids::ProfileId profile,
                                                                      std::string id) = 0;
  // None when the request failed or was answered otherwise than with tabs.
  virtual asio::awaitable<std::optional<std::vector<PersonalTab>>> window_tabs(core::ids::ProfileId profile) = 0;
  virtual asio::awaitable<std::optional<PersonalTasksHeard>> list_tasks(core::ids::ProfileId profile,
                                                                        core::resources::TaskQuery query) = 0;
};

// What a personal call needs of the lead run it serves.
class PersonalToolRun {
 public:
  virtual ~PersonalToolRun() = default;
  virtual core::ids::ProfileId profile() const = 0;
  virtual core::work::ids::WorkId work() const = 0;
  virtual std::optional<core::work::ids::WorkExecutionId> execution() const = 0;
  // Asks the person in the Work; with a consent's source attached their own answer records the decision. The chosen
  // or typed text, or none when the ask ended without one.
  virtual asio::awaitable<std::optional<std::string>> ask(std::string question, std::vector<std::string> choices,
                                                          std::optional<WorkContextConsentSource> source) = 0;
  // Records an input step of the run and registers the source.
  virtual asio::awaitable<void> record_source(PersonalSourceRecord record) = 0;
  // What the person asked of the run, in their own words.
  virtual std::string request_text() = 0;
  // The name of the person's connection that serves a day source of the table; none without one.
  virtual std::optional<std::string> day_source_connection(std::string_view source_id) = 0;
  // Adds an access choice the run may take without asking again (kept once).
  virtual void note_access_choice(std::string_view choice) = 0;
};

struct PersonalToolServices {
  std::shared_ptr<PersonalStore> store;
  std::shared_ptr<PersonalShellReads> shell;
  platform::Clock* clock = &platform::real_clock();
};

// A text of at most `limit` characters is kept whole; a longer one keeps its first `limit` - 1 characters, cut back to
// its last white space when that lies past half of `limit` bytes in, trailing white space removed, then "…".
std::string clip_text(std::string_view text, std::size_t limit);

// The UTC calendar date of Unix milliseconds, "YYYY-MM-DD".
std::string date_text(std::int64_t unix_ms);

// The source's question, with the call's `why` clipped to 160 characters after one space when there is one.
std::string consent_question(WorkContextConsentSource source, const nlohmann::json& arguments);

// The decision the person's answer to a consent question records for that Work, through their own command.
PersonalRequest consent_decision_request(core::work::ids::WorkId work, WorkContextConsentSource source,
                                         std::string_view answer);

// Proceed (none) or the result the tool returns unchanged.
asio::awaitable<std::optional<ToolCallResult>> ask_context_consent(const PersonalToolServices& services,
                                                                   PersonalToolRun& run,
                                                                   const nlohmann::json& arguments,
                                                                   WorkContextConsentSource source);

// One call of `remember`, `recall`, `search_history`, `search_notes`, `read_note`, `list_tasks`, `list_tabs` or
// `day_sources`; the task owns its call and keeps the run alive.
asio::awaitable<ToolCallResult> dispatch_personal_tool(PersonalToolServices services,
                                                       agentic::provider_transport::LeadToolCall call,
                                                       std::shared_ptr<PersonalToolRun> run);

}  // namespace nomvel::app::work_personal
