#pragma once
// The lead's own page reads: `web_fetch` reads one public page into bounded text under a source key, and
// `web_search` reads the results page of the engine the run's grant names and lists its results, each under a
// source key; the search's results, and the opening of each page read, are kept as the step's evidence, which the
// run's objects cite. A search the engine's page cannot answer, or one the grant gives to a model, goes to the
// model search the run falls back on. Pages come from a
// reader the program supplies; everything a page gives is cut to fixed bounds before the model sees it, and a page
// that cannot be read is a refusal the model reads, never a wait without end.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/browser_search.hpp"
#include "nomvel/app/work_lead/seams/step_results.hpp"
#include "nomvel/app/work_lead/site_access.hpp"
#include "nomvel/app/work_lead/step_gate.hpp"
#include "nomvel/app/work_runtime/run_activity.hpp"
#include "nomvel/app/work_search/search_reuse.hpp"
#include "nomvel/app/work_search/web_search_step.hpp"
#include "nomvel/core/search/engines.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/search.hpp"

namespace nomvel::app::work_lead {
class WorkRunHandle;
struct LeadRun;
}

namespace nomvel::app::work_runtime {

// What a reader takes of one page: the bytes it reads at most (a longer page gives its start), the text it keeps, and
// the links it keeps, in page order.
inline constexpr std::size_t kWorkPageBytes = std::size_t{2} << 20;
inline constexpr std::size_t kWorkPageTextBytes = 256'000;
inline constexpr std::size_t kWorkPageLinks = 400;
inline constexpr std::size_t kWorkPageTitleBytes = 300;
inline constexpr std::size_t kWorkPageLinkTextBytes = 600;
// What the model reads of one page.
inline constexpr std::size_t kLeadPageTextShown = 12'000;
inline constexpr std::string_view kLeadSearchUnavailableText =
    "Web search is not available in this run: read the pages you can name with web_fetch.";
inline constexpr std::string_view kLeadReadUnavailableText =
    "Pages cannot be read in this run: web_fetch reads nothing. Build the result from what the searches found.";
// A page job that gave no answer.
inline constexpr std::string_view kPageNotReadText = "The page was not read.";

struct WorkPageLink {
  std::string address;
  std::string text;
  friend bool operator==(const WorkPageLink&, const WorkPageLink&) = default;
};

// A page as it was read: where it ended up (after redirects), its title, its visible text and its https links.
struct WorkPageText {
  std::string address;
  std::string title;
  std::string text;
  std::vector<WorkPageLink> links;
  friend bool operator==(const WorkPageText&, const WorkPageText&) = default;
};

enum class WorkPageFault : std::uint8_t {
  // Not a public https page: a private or loopback address, another scheme, or a redirect off https.
  NotPublic,
  Unreachable,
  TimedOut,
  // Answered with an error status.
  Refused,
  // Neither HTML nor text.
  NotAPage,
  // On this computer, and the person has not allowed Work to read pages of its host.
  LocalNotAllowed,
  // The site answered that the page is for people signed in to it (401): a need of the person's, not a fault.
  SignInAsked,
};
std::string_view work_page_fault_text(WorkPageFault fault);

class WorkPageReader {
 public:
  virtual ~WorkPageReader() = default;
  // Reads the page within the reader's own time bounds; dropping the wait abandons the read.
  virtual asio::awaitable<std::expected<WorkPageText, WorkPageFault>> read_page(std::string address) = 0;
  // A page on this computer whose host the person allowed for the run (`loopback_page_host` names it): read over
  // http or https from its own origin alone, no redirect followed elsewhere. A reader of public pages alone refuses it.
  virtual asio::awaitable<std::expected<WorkPageText, WorkPageFault>> read_local_page(std::string address) {
    static_cast<void>(address);
    co_return std::unexpected(WorkPageFault::NotPublic);
  }
};

// The visible text, title and links of an HTML document read from `address` (relative links resolve against it).
// Scripts, styles and other unseen parts are left out; the text keeps one line per block, runs of white space
// collapsed, and is cut at kWorkPageTextBytes; links are https only, at most kWorkPageLinks.
WorkPageText html_page_text(std::string_view html, std::string_view address);
// A plain-text document: its text, cut the same way, no title and no links.
WorkPageText plain_page_text(std::string_view text, std::string_view address);

// ---- pages on this computer ----

// The host of an http or https address on this computer: an IPv4 address of 127.0.0.0/8, "[::1]" or exactly
// "localhost", in an address without user or password. Nothing for every other address: a private or link-local
// address, a name under "localhost" and a name that resolves to this computer are no such page.
std::optional<std::string> loopback_page_host(std::string_view address);

// The person's word, for one run, on the hosts of this computer whose pages the run may read. A model names the
// addresses a run reads, so such a page is read only when the person allowed its host for Work: a standing "always"
// for it, or their answer to the site question the run asks about a host with no rule of its own. A standing
// "never", their "Not now", a private run or a built-in sensitive host refuse it, and nothing the model writes can
// allow it. One host is decided at a time: reads of one host wait for the one question asked about it.
class LocalPageSites {
 public:
  struct Store {
    // The profile's standing answer for the host (`work_lead::kSiteDecisionAlways`, `…Ask`, `…Never`), or
    // `…None` when it holds none or could not be read.
    std::function<asio::awaitable<std::uint8_t>(std::string host)> standing;
    // Keeps "always" as the host's standing answer; a failure leaves the run's own grant as it is.
    std::function<asio::awaitable<void>(std::string host)> keep_always;
  };
  // Puts the question to the person and answers their words; none when the question got no answer (the run stopped,
  // or the wait ran out).
  using Ask = std::function<asio::awaitable<std::optional<std::string>>(work_lead::SiteConsentQuestion)>;

  LocalPageSites(Store store, bool private_run);
  // Whether the run may read pages of the host; asks the person when nothing has decided it yet.
  asio::awaitable<bool> admitted(std::string host, Ask ask);

 private:
  Store store_;
  std::shared_ptr<work_lead::StepGate> turn_ = work_lead::StepGate::make(1);
  // Read and changed only while `turn_` is held.
  work_lead::SiteAccessRules rules_;
  std::vector<std::string> looked_up_;
};

// The site question as the run asks it of the person, from the pane (an entry question of the run's); once answered,
// the run's status goes back to `resumed`, the work it was asked from.
LocalPageSites::Ask local_site_question(std::shared_ptr<work_lead::LeadRun> lead, std::uint8_t resumed);

// ---- the step checks ----

// The address a `web_fetch` reads: "http://" is read as "https://", except on this computer (`loopback_page_host`),
// which keeps its scheme; nothing unless it is then an https address with a host, or one on this computer.
std::optional<std::string> lead_read_address(std::string_view url);
// The refusal of a step's text argument ("url" for a read, "query" for a search), or nothing.
std::optional<std::string> lead_step_refusal(std::string_view step, const std::optional<std::string>& text);

// ---- the search ----

// The results page of the engine for the query, in the form a reader that runs no scripts can read.
std::optional<std::string> lead_results_page_address(const agentic::provider_transport::BrowserSearchBackend& backend,
                                                     std::string_view query);
// The results a results page lists, in page order: its https links away from the engine's own site, each address
// once. An engine's redirect link counts as its target; the longer text of a second link to the same target is the
// result's snippet.
std::vector<agentic::provider_transport::BrowserSearchResult> results_from_page(const WorkPageText& page,
                                                                               std::string_view engine_site);

// The words of a query as a reuse key: lower-cased, sorted, each once.
std::string lead_search_key(std::string_view query);

// ---- what the model reads ----

// Makes the read page a source of the run, with the opening of its text for the checks of what it showed; its key.
std::string keep_lead_page_source(work_lead::WorkRunHandle& run, const WorkPageText& page,
                                  core::work::ids::WorkArtifactId read);
// The page under its title and source key, then its address, the note when there is one, and its text cut at
// kLeadPageTextShown.
std::string lead_page_text(const WorkPageText& page, std::string_view key, std::string_view note);

// The page as `lead_page_text` gives it; a read that ended elsewhere says so first. The page becomes a source of the
// run.
std::string render_lead_page(work_lead::WorkRunHandle& run, std::string_view asked, const WorkPageText& page,
                             core::work::ids::WorkArtifactId read);

// One page step as the run records it: its kind, how it ended, its note, the part that took it (none: the lead) and
// what it found: a search's results or the page a read showed, never both.
struct LeadPageStep {
  core::work::runtime::WorkStepKindV1 kind;
  bool failed = false;
  std::optional<std::string> note;
  std::optional<core::work::ids::WorkPartId> part;
  std::optional<core::work::runtime::WorkProviderSearchRecordV1> search;
  std::optional<core::work::runtime::WorkPageRecordV1> page;
  // What a model search spent; a page read or an engine's results page costs no tokens.
  core::work::runtime::WorkUsage usage;
};

// Where the run keeps its page steps: each read or search a step of the run's Work, and what it found the evidence
// the run's objects cite.
class LeadPageSteps {
 public:
  virtual ~LeadPageSteps() = default;
  // True when the step was kept with its evidence (when it has any).
  virtual asio::awaitable<bool> record_page_step(work_lead::WorkRunHandle& run, LeadPageStep step) = 0;
};

// What a read page gives as its step's evidence: where the read ended, its title, and the opening of its text cut at
// a character boundary within the record's bound.
core::work::runtime::WorkPageRecordV1 lead_page_record(const work_lead::WorkRunHandle& run,
                                                      core::work::ids::WorkArtifactId id, const WorkPageText& page);

// The refusal of an object's source that names a page the run read but the Work could not keep: an object rests only
// on records the Work holds.
std::string lead_page_source_refusal(std::string_view key);

// The page road of one run: the reader, the engine's backend (with the model search it falls back on attached), the
// model search the grant names instead of an engine, the table the run's searches are reused from, the gate that
// bounds the run's searches in flight (none: no bound), where its steps are kept, and the part whose steps these are
// (none: the lead's own).
struct LeadPageRoad {
  std::shared_ptr<WorkPageReader> reader;
  std::shared_ptr<agentic::provider_transport::BrowserSearchBackend> search;
  std::shared_ptr<agentic::provider_transport::WorkSearchBackend> model_search;
  std::optional<core::work::search::WorkSearchFallbackV1> model_choice;
  work_search::SearchReuseCache* reuse = &work_search::process_search_reuse_cache();
  std::shared_ptr<work_lead::StepGate> search_permits;
  std::shared_ptr<LeadPageSteps> steps;
  std::optional<core::work::ids::WorkPartId> part;
  // Where the run shows that it reads or searches now; none shows nothing.
  std::shared_ptr<LeadRunActivity> activity;
  // The run's word on pages of this computer, and how its site question reaches the person; without both, every such
  // page is refused.
  std::shared_ptr<LocalPageSites> local_sites;
  LocalPageSites::Ask ask_site;
};

struct LeadPageAnswer {
  std::string text;
  bool failed = false;
  friend bool operator==(const LeadPageAnswer&, const LeadPageAnswer&) = default;
};
asio::awaitable<LeadPageAnswer> run_lead_read(LeadPageRoad road, std::shared_ptr<work_lead::WorkRunHandle> run,
                                              std::string address);
asio::awaitable<LeadPageAnswer> run_lead_search(LeadPageRoad road, std::shared_ptr<work_lead::WorkRunHandle> run,
                                                std::string query);

// One search of the road as a web search step, its port bounded by the road's search permits; the caller gives its
// limits. `page_fault` tells, once the step ran, why the engine's results page could not be read (empty when it
// was, or when no page is read). None when the road cannot search.
struct LeadSearchPreparation {
  work_search::WebSearchStep step;
  std::function<std::string()> page_fault;
};
std::optional<LeadSearchPreparation> prepare_lead_search(const LeadPageRoad& road, std::string_view query);
// The admitted search as the record the Work keeps with its step.
core::work::runtime::WorkProviderSearchRecordV1 lead_search_record(const work_lead::WorkRunHandle& run,
                                                                   const work_search::web_search::Admitted& admitted);
// The kept record as the run's stored search of `step`: an engine's results or an answer with its sources.
work_lead::seams::StoredSearch lead_stored_search(const core::work::runtime::WorkProviderSearchRecordV1& evidence,
                                                  core::work::ids::WorkStepId step);
// What the model reads of a stored search, each source under its key.
std::string render_lead_search(work_lead::WorkRunHandle& run, const work_lead::seams::StoredSearch& search);

}  // namespace nomvel::app::work_runtime
