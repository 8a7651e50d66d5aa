#pragma once
// The lead's side of a part: what refuses a part before it starts, whether a part on a known app uses the person's
// connection or the website, and the report the lead reads when the part ends.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_lead/found.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/app/work_lead/part_page_runs.hpp"
#include "nomvel/app/work_lead/parts.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/app/work_lead/seams/part_apps.hpp"
#include "nomvel/app/work_lead/step_gate.hpp"
#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::size_t kHandsPoolPermits = 4;
inline constexpr std::size_t kPartRowSummaryBytes = 78;

inline constexpr std::string_view kPagesBlockedRefusal =
    "Pages cannot open in this request now: the browser did not take the last page. Don't start browser parts or "
    "read pages: build the result from what was found, use web_search for what is missing, and say in the reply "
    "which sites could not be opened.";
inline constexpr std::string_view kPartNotRecorded = "The part could not be recorded";

// "A run holds at most <limit> parts; finish the work with the parts you have", with no full stop.
std::string parts_limit_refusal(std::size_t limit);
// The part's brief with the registry's hint after a newline.
std::string brief_with_hint(std::string_view brief, std::string_view hint);

// Counts one active part of the run from its admission to its final row; given back once, however the part ends.
class ActivePartHold {
 public:
  explicit ActivePartHold(LeadState& state) : state_(&state) {}
  ActivePartHold(ActivePartHold&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ActivePartHold& operator=(ActivePartHold&&) = delete;
  ActivePartHold(const ActivePartHold&) = delete;
  ActivePartHold& operator=(const ActivePartHold&) = delete;
  ~ActivePartHold() { release(); }
  void release() {
    if (LeadState* state = std::exchange(state_, nullptr)) state->release_active_part();
  }

 private:
  LeadState* state_;
};

// The hold of a newly started part, or the parts limit's refusal.
std::expected<ActivePartHold, std::string> admit_part(LeadState& state);

// Runs the part on one permit of the run's hands pool (without one when the run has no pool). Waiting parts get
// their permits in the order they began to wait; the permit and the part's place among the active ones go back on
// every way out, a throwing body included.
template <class Body>
asio::awaitable<PartOutcome> run_part_with_permit(std::shared_ptr<StepGate> pool, ActivePartHold hold, Body body) {
  StepGatePermit permit;
  if (pool) permit = co_await pool->acquire(1);
  PartOutcome outcome = co_await body();
  hold.release();
  co_return outcome;
}

// ---- connection or website ----

// The connection's name as a whole word of the request, ignoring ASCII case: a connection named "note" is not
// named by "notebook".
bool request_names_connection(std::string_view request, std::string_view connection);
// The request asks for a connection in general: "connection", "connector" or "mcp" as a whole word.
bool request_asks_for_connection(std::string_view request);

enum class ConnectionChoice : std::uint8_t { Connection, WebsiteOnce, WebsiteAlways, Connect, NotNow };
RunQuestion connection_question(std::string_view app, bool has_connection);
ConnectionChoice read_connection_choice(std::string_view answer);
// The site decision the choice records, when it records one: 0 this run, 1 standing, 2 refused.
std::optional<std::uint8_t> connection_choice_decision(ConnectionChoice choice);

// What the run knows of the app a browser or connection part concerns.
struct PartAppView {
  std::string app;
  // The app's registrable web site; none when it has no web host.
  std::optional<std::string> web_site;
  // The person's connection for the app, by name.
  std::optional<std::string> connection;
  bool run_chose_connection = false;
  // The run's standing site decision for the app's site.
  std::optional<std::uint8_t> site_decision;
};
enum class PartRoute : std::uint8_t { Connection, Website, Ask };
// Without a question when the run or the request already says; a standing website decision means the website.
PartRoute route_part_without_question(const PartAppView& app, std::string_view request);

// The person's connections, listed only when a part turns out to concern a known app.
using PersonsConnections = std::function<std::vector<ipc::work::connections::WorkServerV1>()>;
// The app a browser or connection part concerns, with the person's connection for it; none for no known app and for
// a browser part that reads the app's public vendor pages. The code host's command-line tool is never offered: it
// may not run until its access is confined.
std::optional<seams::PartAppFacts> part_app_facts(const PartRequest& request, const PersonsConnections& servers);
// The same for a part that reads a known app's public vendor pages (`PartApps::vendor_app_to_connect`).
std::optional<std::string> vendor_app_to_connect(const PartRequest& request, const PersonsConnections& servers);

// ---- the automatic object ----

// A built-in browse or research part that placed nothing, was not stopped and did not report finding nothing.
bool part_earns_found_object(const PartOutcome& outcome, const HelperProfile& profile);
// After the object of `records` records joined the part: a part that failed without a need is done.
void take_found_object(PartOutcome& outcome, core::Ulid object, std::size_t records);

// ---- the row and the report ----

// The first line of the summary cut at 78 bytes; none when it is empty.
std::optional<std::string> part_row_summary(const std::optional<std::string>& summary);

std::string_view part_state_word(cwp::WorkPartStateV1 state);
// The person-facing words of a need, as "It needs <words>" reads them.
std::string part_need_text(const cwp::WorkPartNeedV1& need);
// How a part ended, as the request's registry keeps it for the next part on the same site.
struct PartSiteEnd {
  cwp::WorkPartStateV1 state = cwp::WorkPartStateV1::Failed;
  std::optional<std::string> summary;
  std::optional<cwp::WorkPartNeedV1> need;
  std::uint32_t attempts = 1;
};
// Stores the end as the result of the newest entry of the request's registry with this site and title that has
// none yet; without such an entry the change is dropped.
void apply_part_row_change(LeadState& state, std::string_view site, std::string_view title, const PartSiteEnd& end);
// Whether a new part may start on a site the request's earlier parts worked on: not while one runs, not after one
// read it, not while the person must fix something there, not after it was tried twice; a second try after one
// failure goes with a note on how to go in another way.
seams::PartSiteVerdict check_part_site(std::span<const seams::PartRegistryEntry> registry, std::string_view site);
// "Part <title> (<helper>) did not run" and what the lead does about the need.
std::string part_did_not_run_text(std::string_view title, cwp::WorkHelperV1 helper, std::string_view need_text);

struct PartReportInputs {
  std::string_view title;
  cwp::WorkHelperV1 helper = cwp::WorkHelperV1::Browser;
  const PartOutcome* outcome = nullptr;
  // The person-facing words of the outcome's need.
  std::string_view need_text;
  // Set when the lead should look once more for what the part could not read on its site.
  std::optional<std::string> retry_site;
  // The lead's canvas lines of the objects the part placed.
  std::vector<std::string> object_lines;
  // The text of the run's native records of this part; empty when it holds none.
  std::string native_records;
};
std::string build_part_report(const PartReportInputs& inputs);

// Whether a failed public-site part earns the hint to search once before settling for nothing: its need is none
// or a retry for an unreadable page, a missing item, no answer or another cause.
bool part_needs_site_retry_hint(const PartOutcome& outcome, bool public_site_part, bool pages_blocked,
                                bool has_site_key);

// ---- need settling ----

// A site fact the run holds about one of the part's pages and has not resolved: it decides the part's need.
struct UnresolvedSiteFact {
  cwp::WorkPartNeedV1 need;
  std::string line;
};

// What the run saw of the part, read from the stored Work and the run's own state.
struct PartNeedEvidence {
  std::optional<UnresolvedSiteFact> site_fact;
  // Hosts where one of the part's pages was held for a sign-in, a leave to open or a connection.
  std::vector<std::string> held_hosts;
  // Hosts where one of the part's pages was held for a human check.
  std::vector<std::string> check_hosts;
  // Hosts of the part's pages, in page order.
  std::vector<std::string> page_hosts;
  // The retry reason the part's page failures give.
  std::optional<cwp::WorkPartReasonV1> page_retry_reason;
  // The part's own steps, in the order the Work recorded them, once they were read: a sign-in or check need and a
  // retry's reason then follow what its pages showed, in place of the held hosts and the reason above.
  std::optional<std::vector<PartPageRun>> page_runs;
  bool computer_part = false;
  bool run_has_folder = false;
  // The reported folder resolves, the screening allows it and the run has not granted it yet.
  bool folder_grantable = false;
  // The person answered the part's site question with anything but an allowing answer.
  bool site_question_refused = false;
  std::optional<std::string> service;
  // What connecting the app takes, for a part kept to a known app's public pages while the person's request asked
  // for a connection the person does not have yet.
  std::optional<std::string> connect_instead;
};

// Keeps only the need the run bears out; a part naming a service carries its need as the service's connection.
void settle_part_need(PartOutcome& outcome, const PartNeedEvidence& evidence);

// ---- hand steps ----

// One step a hand carries out: the arguments of a run step, the kind its tag. A page step without a goal is a plain
// read, with one a browse; its words are `verbatim` and its records shape `collection`.
using HandStep = core::work::runtime::WorkStepKindV1;
// The step, or the text the model reads as the call's error result.
using HandStepOrRefusal = std::expected<HandStep, std::string>;

inline constexpr std::size_t kHandGoalBytes = 600;
inline constexpr std::size_t kHandTextBytes = 3'500;
inline constexpr std::uint8_t kHandListDepthMax = 3;
inline constexpr std::uint32_t kHandReadLimitMax = 2'000;
inline constexpr std::uint32_t kHandCommandSecondsMax = 600;
inline constexpr std::size_t kHandPlainPathPieces = 4;
inline constexpr std::size_t kHandPlainPieceBytes = 40;

inline constexpr std::string_view kHandReadRefusal =
    "read takes a url you were given (a source, a link a page showed, one in the request) or a site's own page "
    "address with no query, such as https://maker.example/product; search or browse the site to find others";
inline constexpr std::string_view kHandStartRefusal = "start is an https page or a bare site such as maker.example";
inline constexpr std::string_view kHandAccountReadRefusal =
    "Use browse with the original account URL and the requested goal for this account task. Plain read is a "
    "public-page fetch and cannot replace a sign-in handoff. Keep all normal permissions; never substitute help or "
    "marketing pages for account content.";

// What the run's found records say about the shape a plain read of an address takes.
struct HandRecordsView {
  struct Native {
    std::string url;
    std::string name;
    std::optional<core::work::collection::WorkBrowseCollection> shape;
  };
  struct Site {
    // The host without "www.".
    std::string host;
    core::work::collection::WorkBrowseCollection shape;
  };
  std::vector<Native> native;
  std::vector<Site> sites;
};

// The call's arguments read, normalised and bounded, then admitted; a name that is none of the hands' tools, or
// arguments outside their bounds, give the refusal.
HandStepOrRefusal parse_hand_step(std::string_view tool, const nlohmann::json& arguments, WorkRunHandle& run,
                                  const HandRecordsView* records = nullptr);
// The final checks of a built step: a plain read inherits the records shape its address has in the run, a search is
// one bounded line, a plain read names an address the run knows or a site's own plain page, and the kind's fields
// are within their limits.
HandStepOrRefusal admit_hand_step(std::string_view tool, HandStep step, WorkRunHandle& run,
                                  const HandRecordsView* records = nullptr);
// The page step for the redirect's target with the old step's shape, goal and words, admitted as a read.
HandStepOrRefusal follow_redirect_read(const HandStep& step, std::string_view target, WorkRunHandle& run,
                                       const HandRecordsView* records = nullptr);

// The exact words a browse carries: the draft's id or the text; none for another tool or without either.
struct HandVerbatimWords {
  std::optional<std::string> draft;
  std::optional<std::string> text;
};
std::expected<HandVerbatimWords, std::string> browse_verbatim_words(std::string_view tool,
                                                                    const nlohmann::json& arguments);
// An account task's plain read is refused: the page needs the person's session, which only a browse hands over.
HandStepOrRefusal account_task_hint(const PartRequest& request, HandStep step);
// Whether two steps ask for the same work: a browse by its goal and words, not its start.
bool same_hand_step(const HandStep& a, const HandStep& b);
// A page on the person's own apps: a loopback IPv4 host, a ".test" host or one of the known apps.
bool is_private_app_page(const HandStep& step);
// A browse of the person's app page that only reads.
bool is_private_app_read(const HandStep& step);

// ---- record lines ----

inline constexpr std::size_t kRecordLineMaxChars = 900;
inline constexpr std::string_view kRecordSameUrlText = "same full URL as this record";
inline constexpr std::string_view kRecordStoredVerbatimText = "stored verbatim in this record (not missing)";
// Appends " · label: value" and the suffix (the field's source keys) to a record's line; the record's own address
// reads as such, and a value that would make the line longer than 900 characters is left in the record.
void record_url_note(std::string& line, std::string_view label, std::string_view value,
                     const std::optional<std::string>& record_address, std::string_view suffix);
// The page's host, or "the page" for a text that is no address with a host.
std::string page_host_label(std::string_view address);
// The pieces between " ;; " that the reader accepts, in order, as it reads them.
std::vector<std::string> split_listed_items(std::string_view text,
                                            const std::function<std::optional<std::string>(std::string_view)>& read);

}  // namespace nomvel::app::work_lead
