#pragma once
// One part of a Work run: a small agent of its own that the lead starts for one purpose of the job (stays on one
// site, entry rules, changes in a granted folder, a connected service) and that reports a digest with source keys,
// at most one compact object and, when it could not do its job, what it needs from the person.
//
// This header holds the part's rules that do not wait on anything: the helper profile it runs with, its share of the
// run's budget, its brief, the counters of its turn loop and searches, the check that a typed text is the person's
// own, and the outcome it reports.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/seams/part_helper.hpp"
#include "nomvel/app/work_lead/tools.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/core/work/parts.hpp"

namespace nomvel::ipc::work::connections {
struct WorkServerV1;
}  // namespace nomvel::ipc::work::connections

namespace nomvel::app::work_lead {

namespace cwp = ::nomvel::core::work::parts;

// ---- profiles ----

enum class PartProfileKind : std::uint8_t { Browse, Research, Folders };

// Model slots as the request carries them.
inline constexpr std::uint8_t kLeadSlot = 0;
inline constexpr std::uint8_t kHelperSlot = 1;
inline constexpr std::uint8_t kResearchSlot = 2;

inline constexpr std::uint8_t kBrowseTurns = 10;
inline constexpr std::uint8_t kResearchTurns = 10;
inline constexpr std::uint8_t kFoldersTurns = 16;

extern const std::string_view kPartPreamble;
extern const std::string_view kBrowseProfileText;
extern const std::string_view kResearchProfileText;
extern const std::string_view kFoldersProfileText;

// A built-in profile, or a helper that serves the part's kind with its own instructions, tools and turns.
struct HelperProfile {
  PartProfileKind kind = PartProfileKind::Browse;
  std::string_view system_text;
  std::uint8_t max_turns = 0;
  std::uint8_t slot = kHelperSlot;
  std::vector<std::string_view> tools;
  std::shared_ptr<seams::PartHelper> provider;

  std::uint8_t turns() const { return provider ? provider->turn_budget() : max_turns; }
  std::uint8_t model_slot() const { return provider ? provider->model_route() : slot; }
  std::string_view text() const { return provider ? provider->instructions() : system_text; }
};

HelperProfile built_in_profile(PartProfileKind kind);
// The first helper serving the part's kind wins; otherwise browser and connection browse, research researches and
// computer works in folders.
HelperProfile helper_profile_for(std::span<const std::shared_ptr<seams::PartHelper>> providers,
                                 cwp::WorkHelperV1 helper);
std::string_view helper_display_name(cwp::WorkHelperV1 helper);

// The tools every part has after its own.
inline constexpr std::array<std::string_view, 2> kEveryPartTools{"create", "finish"};
// The profile's tools, each offering source's tools in order, then create and finish.
std::vector<std::string> part_tool_names(const HelperProfile& profile,
                                         std::span<const std::vector<std::string>> source_tools);

// The tools whose calls become steps of the part's hands, run together after the turn's other calls.
bool is_part_step_tool(std::string_view name);
// The definitions of the profile's own tools and of create and finish, in the order of `names`; a name no built-in
// tool carries (a tool source's) is left to its source.
std::vector<ToolSpec> part_tool_specs(std::span<const std::string> names);

// ---- budget ----

inline constexpr std::uint32_t kPartTokensMax = 450'000;
inline constexpr std::uint32_t kPartTokensFloor = 163'840;
inline constexpr std::uint32_t kPartStepsMax = 96;
inline constexpr std::uint32_t kPartCostCapMin = 900'000;
inline constexpr std::uint64_t kPartCapInputTokens = 450'000;
inline constexpr std::uint64_t kPartCapOutputTokens = 81'920;
inline constexpr std::uint32_t kPartsSharingMax = 4;

struct PartBudget {
  std::uint32_t tokens = 0;
  // Millionths of the currency unit, as the run's budget.
  std::uint32_t cost = 0;
  std::uint32_t steps = 0;
  // Copied for the part's hands.
  std::uint32_t time_limit_s = 0;
  std::uint8_t workers = 1;
  friend bool operator==(const PartBudget&, const PartBudget&) = default;
};

// The most a part may spend: what 450,000 input and 81,920 output tokens cost at the highest known prices of the
// part's slot and the helper slot, at least 900,000.
std::uint32_t part_cost_cap(const std::array<RunRoutePrice, 3>& routes, std::uint8_t slot);
// `remaining` is the run's budget left (each at least 1); `active_parts` counts this part too.
PartBudget part_budget(const cw::runtime::WorkExecutionLimits& remaining, std::uint32_t cost_cap,
                       std::uint32_t active_parts);

// ---- the brief ----

struct PartRequest {
  std::string title;
  std::string goal;
  std::string brief;
  cwp::WorkHelperV1 helper = cwp::WorkHelperV1::Browser;
  std::vector<std::string> fields;
  std::optional<std::string> draft;
  std::optional<std::string> site;
  std::optional<std::string> service;
};

inline constexpr std::size_t kPartBriefMaxChars = 1'200;

// start_part's arguments as the part's request, or the refusal the lead reads. A browser part's "service" is its
// site (a host); any other part's is the service or connection it uses.
std::variant<PartRequest, std::string> read_part_request(const nlohmann::json& arguments);

struct GivenPageRead {
  std::string address;
  std::string text;
  bool failed = false;
};
struct ResultsPage {
  std::string name;
  std::string address;
};

struct PartBriefInputs {
  const PartRequest* request = nullptr;
  const HelperProfile* profile = nullptr;
  bool account_task = false;
  std::vector<GivenPageRead> given_pages;
  // The part's own site first.
  std::vector<ResultsPage> results_pages;
  std::vector<std::string> folders;
  std::vector<std::string> earlier_folders;
  std::string_view person_request;
  std::string_view now_text;
};

inline constexpr std::size_t kGivenPageBriefBytes = 6'000;
extern const std::string_view kAccountTaskBriefText;
extern const std::string_view kResultsPagesHeader;

std::string build_part_brief(const PartBriefInputs& inputs);

// Results pages are shown as seen addresses only while the run holds nothing private: a search the model typed
// could otherwise carry the person's private text out in an address nobody was asked about.
void remember_results_pages(WorkRunHandle& run, std::span<const ResultsPage> pages);

// ---- the person's own words ----

// True when the text's words, joined with single spaces, occur in the request or in one of the person's texts
// (normalised the same way); a text without words never passes.
bool text_is_persons_words(std::string_view text, std::string_view request,
                           std::span<const std::string> person_texts);
std::string words_joined_by_single_spaces(std::string_view text);
// One request of the person tried for words already joined by single spaces: true when the request, joined the same
// way, holds them as one run of bytes (letter case counts). A request without text holds nothing.
bool request_contains_words(std::string_view words, std::optional<std::string_view> request);

// ---- the turn loop ----

inline constexpr std::uint32_t kPartOutputTokens = 8'000;
inline constexpr std::size_t kPartConversationFigureMax = 240'000;
inline constexpr std::string_view kPartBudgetNotice =
    "This part's budget is spent: place what you found, then call finish now.";
inline constexpr std::string_view kPartToollessNudge = "Use your tools to do the part, or call finish.";
inline constexpr std::string_view kPartStoppedText = "Stopped before it finished.";
inline constexpr std::string_view kPartPagesStoppedText = "Stopped while its pages ran.";
inline constexpr std::string_view kPartModelFailedText = "The helper's model could not be reached.";
inline constexpr std::string_view kPartFinishResult = "Reported to the lead.";
inline constexpr std::string_view kPartNotRunResult = "Not run";
inline constexpr std::string_view kPartNotPersonsWords =
    "text is only the person's own words, copied character for character from their request; these words are not "
    "in it. Copy them exactly, or use draft for a draft on the canvas.";
inline constexpr std::string_view kPartCanvasUnreadable = "The canvas could not be read";

// "<name> is not a tool of this part".
std::string part_unknown_tool_text(std::string_view name);
// The conversation's size figure: twice the model's figure, at most 240,000.
std::size_t part_conversation_figure(std::size_t model_figure);
// The effort byte of a part's turn, in the lead's encoding (0 low … 4 max, 5 none): none when the profile's model
// settings switch reasoning off, low otherwise.
std::uint8_t part_turn_effort(bool reasoning_off);

enum class PartTurnStart : std::uint8_t { Go, GoWithBudgetNotice, End };
enum class PartTurnAfter : std::uint8_t { Go, GoWithNudge, End };

// The loop's two counters: the budget notice is given once, and a second answer in a row without tools ends it.
class PartTurnGuard {
 public:
  PartTurnStart begin_turn(bool over_budget, bool last_turn);
  PartTurnAfter after_answer(bool had_tool_calls);

 private:
  bool notice_given_ = false;
  std::uint8_t toolless_in_a_row_ = 0;
};

// Spent = the hands' usage plus the part's own, saturating.
bool part_over_budget(const PartBudget& budget, std::uint32_t hands_tokens, std::uint32_t own_tokens,
                      std::uint32_t hands_cost, std::uint32_t own_cost);

// ---- searches ----

inline constexpr std::uint32_t kPartSearchesMax = 4;
inline constexpr std::uint32_t kFinishDecisionFromSearch = 3;
inline constexpr std::size_t kFinishDecisionGoalBytes = 400;
inline constexpr std::chrono::seconds kFinishDecisionDeadline{10};
inline constexpr std::string_view kPartSearchesUsed =
    "This part has used its searches: place what you found and finish, saying what is missing.";
inline constexpr std::string_view kPartSearchesAnswer =
    "What your searches found already answers the goal: place what you found and finish.";

// The part's searches across its turns; the finish-now decision is asked at most once per turn.
class PartSearchCount {
 public:
  void begin_turn();
  // A refusal before any decision: the fifth search.
  std::optional<std::string_view> refusal_without_decision() const;
  // Whether this search asks the decision now: from the third search on, with page notes, once per turn.
  bool decision_due(bool have_page_notes) const;
  // Records the decision's answer for the rest of the turn.
  void note_decision(bool finish_now);
  // A refusal after the decision was asked this turn.
  std::optional<std::string_view> refusal_after_decision() const;
  void count_accepted() { ++searches_; }
  std::uint32_t searches() const { return searches_; }

 private:
  std::uint32_t searches_ = 0;
  bool decided_this_turn_ = false;
  bool finish_now_ = false;
};

// ---- page notes and outcome lines ----

inline constexpr std::size_t kPageNotesMaxBytes = 6'000;
inline constexpr std::size_t kPageNoteStepBytes = 1'500;
void add_page_note(std::string& notes, std::string_view result_text);
// Adds each line not yet there.
void join_outcome_lines(std::vector<std::string>& lines, std::span<const std::string> found);

// The first word that decodes as a canonical identifier: the object a tool created.
std::optional<core::Ulid> created_identifier_in_text(std::string_view text);

// ---- the outcome ----

struct PartFinish {
  std::string summary;
  std::string digest;
  bool found = true;
  std::optional<cwp::WorkPartNeedV1> need;
};

// finish's arguments: "summary", "digest", "found" (true when absent) and "need" with "kind", "target" and
// "reason"; a need that names no known kind or fails the need check is dropped.
PartFinish read_part_finish(const nlohmann::json& arguments);
// The retry reason a finish names: none for any other text.
std::optional<cwp::WorkPartReasonV1> finish_retry_reason(std::string_view reason);
// Lower-cased, without a leading scheme or "www.", cut at the first "/".
std::string finish_need_host(std::string_view target);

struct PartOutcome {
  cwp::WorkPartStateV1 state = cwp::WorkPartStateV1::Failed;
  std::string text;
  std::optional<std::string> summary;
  bool found = false;
  std::optional<cwp::WorkPartNeedV1> need;
  std::vector<core::Ulid> created;
  bool nothing_found = false;
};

inline constexpr std::size_t kFinishDigestBytes = 3'000;
inline constexpr std::size_t kLastWordsBytes = 2'000;
inline constexpr std::string_view kPartNoReportText = "It ran out of turns before it reported.";

PartOutcome part_outcome_after_finish(const PartFinish& finish, std::span<const std::string> outcome_lines,
                                      std::vector<core::Ulid> created);
PartOutcome part_outcome_without_finish(std::optional<std::string_view> last_words, std::vector<core::Ulid> created);
// An early end: stopped, or failed with a need.
PartOutcome part_outcome_ended(cwp::WorkPartStateV1 state, std::string_view text,
                               std::optional<cwp::WorkPartNeedV1> need = std::nullopt);
// The model call failed other than by the run stopping: retry for a cause the person cannot name.
PartOutcome part_outcome_model_failed();

// ---- known apps and their connections ----

struct KnownApp {
  std::string_view key;
  std::string_view name;
  std::string_view web_host;
};
inline constexpr std::size_t kKnownAppCount = 11;
std::span<const KnownApp, kKnownAppCount> known_apps();
// The app's web host by its key (compared exactly); none for a key the table does not hold.
std::optional<std::string_view> known_app_host(std::string_view key);
// The display name of an app whose connection can be set up in Settings.
std::optional<std::string_view> connectable_app_name(std::string_view key);

// The app a part concerns: by the service's host when it has one, else by the first word of the connection's name
// or of the text ("gh" reads "github").
std::optional<std::string> app_key_of(const std::optional<cwp::WorkPartServiceV1>& service, std::string_view text);
// Whether a host is the app's own: no host at all, the app's web host or its registrable site (and, for the notes
// service, its former domain).
bool app_matches_host(std::string_view key, const std::optional<std::string>& host);
// The known app a part concerns: a part with a site concerns the app whose own site it is, and no app on any other
// site; otherwise the app of the service it names, else the first app its title and goal name.
std::optional<std::string> app_of_part(const PartRequest& request);
// Where a browse of a known app's bare domain starts when the app lives on another domain.
std::optional<std::string> browse_start_app_host(std::string_view host);

struct AppConnection {
  std::string name;
  std::string label;
  friend bool operator==(const AppConnection&, const AppConnection&) = default;
};
// The person's connection for the app: the code host's command-line tool when it may run, else the first enabled
// server whose identifier, a "-" piece of it, or a word of its name is the key.
std::optional<AppConnection> find_app_connection(std::string_view key, bool command_line_allowed,
                                                 std::span<const ipc::work::connections::WorkServerV1> servers);

struct PartRouteChange {
  cwp::WorkHelperV1 helper = cwp::WorkHelperV1::Browser;
  cwp::WorkPartServiceV1 service;
  friend bool operator==(const PartRouteChange&, const PartRouteChange&) = default;
};
// How the person's choice changes a part: onto the chosen connection, or off a connection onto the app's website;
// none when the part stays as it is.
std::optional<PartRouteChange> connection_decision(cwp::WorkHelperV1 helper, std::string_view key,
                                                   const std::optional<std::string>& connection, bool chose_connection);

// ---- what a request asks of its part ----

// Title, goal and brief ask about a public product (its pricing, plans, docs, features) and not the person's own.
bool is_public_product_research(const PartRequest& request);
// The part works inside the person's account: never so for public product research.
bool is_account_task(const PartRequest& request);
// Whether a part that found nothing on its site may be replaced by a web search: not for an account task, a part
// offered the person's connection (`connection_offer`) or a connection part, and only for public research or a
// site that is no known app.
bool part_may_search_instead(const PartRequest& request, bool connection_offer);
// A browser part's registrable site (its host where none can be told); none for every other part.
std::optional<std::string> part_site_key(const PartRequest& request);
inline constexpr std::size_t kPartNamedPagesMax = 2;
inline constexpr std::size_t kPartNamedPageMaxBytes = 1'024;
// The https addresses on the part's site that the run's request, the goal or the brief name, the first two; a bare
// home page only when the part has no typed search, never a known app's page, none for an account task.
std::vector<std::string> pages_named_for_part(std::string_view request_text, const PartRequest& request,
                                              bool typed_search);
inline constexpr std::size_t kPartRecordsTitleBytes = 60;
inline constexpr std::size_t kPartRecordsItemsMax = 12;
// The records a part's pages are read for, from the field names its request lists: snake_case columns (no title or
// name, each once), the first address-like one the one required url column, at most three picture columns, the
// rest text; none without a column or when the shape is refused.
std::optional<core::work::collection::WorkBrowseCollection> records_shape_from_names(
    std::string_view title, std::span<const std::string> names);
// The text with each line it does not hold yet appended on a line of its own.
std::string append_missing_lines(std::string text, std::span<const std::string> lines);

}  // namespace nomvel::app::work_lead
