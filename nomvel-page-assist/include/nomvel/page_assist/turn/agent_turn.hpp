#pragma once
// One tool call of a reply carried out in the browser: the tab listing, the page reads into the reply's lettered
// pages, the outline of a page's look, the tabs opened and moved, and the steps run on a page read (each step that
// commits something only once the person approved it, and none while the person uses the page). Everything the model
// sends is untrusted: a handle names only a tab of the reply's list, a page is read only through the page port under
// its deadline, and every refusal is one fixed sentence with the error flag, never the reply's end.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/css.hpp"
#include "nomvel/page_assist/outline.hpp"
#include "nomvel/page_assist/readout/page_readout.hpp"
#include "nomvel/page_assist/reply/handle.hpp"
#include "nomvel/page_assist/reply/loop.hpp"
#include "nomvel/page_assist/reply/tool_catalogue.hpp"
#include "nomvel/page_assist/styles/site_styles.hpp"

namespace nomvel::page_assist {

// A reply reads at most this many pages, attached pages and re-reads included.
inline constexpr std::size_t kReplyPagesMost = 12;
inline constexpr std::chrono::milliseconds kTurnPageReadLimit{8'000};
inline constexpr std::chrono::milliseconds kTurnOutlineLimit{3'000};

inline constexpr std::string_view kNotTabHandleText = "{} is not a tab handle from list_tabs.";
inline constexpr std::string_view kSensitiveTabText = "That tab is a sensitive site and is never read.";
inline constexpr std::string_view kNoMorePagesText = "No more pages can be read in this reply.";
inline constexpr std::string_view kTabAsleepText =
    "That tab is asleep or still loading. go_to its address from list_tabs to open it fresh.";
inline constexpr std::string_view kNotPageReadText = "{} is not a page read in this reply.";
inline constexpr std::string_view kNoOutlineText = "No outline is available; use plain tags.";
inline constexpr std::size_t kStyleSummaryChars = 80;
inline constexpr std::string_view kSiteFullText =
    "This site already holds as many styles as it can; the person can remove one in Settings.";
inline constexpr std::string_view kStylesheetRefusedText =
    "The stylesheet was refused ({}). Write it again within the rules.";
inline constexpr std::string_view kNothingPassedText =
    "Nothing in the stylesheet passed the rules. Write it again within the rules.";
inline constexpr std::string_view kProposedText =
    "Proposed \u201C{}\u201D for {}: {} rules passed. The person applies it from the card.";
inline constexpr std::string_view kNoRoomText = "The stylesheet does not fit beside this site's other styles.";
inline constexpr std::string_view kHandOffOfferedText =
    "Offered to the person as a Work card. Stop here: write at most one short sentence.";
// A handed-over Work's objective: the card's title, two line feeds and its summary, then this, then the conversation
// that led to it.
inline constexpr std::string_view kHandOffConversationText = "\n\nFrom the sidebar conversation:\n";

// What a hand-off asks Work to bring: the tabs (the attached pages' in front), and what the model named.
struct PageAssistHandOffRequest {
  std::vector<std::string> tabs;
  std::optional<std::string> task;
  std::optional<std::string> note;
  std::optional<std::string> repository;
  std::optional<std::string> folder;
  friend bool operator==(const PageAssistHandOffRequest&, const PageAssistHandOffRequest&) = default;
};

// What a reply keeps for its hand-off card until the person continues it in Work: the Work's objective carries the
// conversation, which the card itself does not show.
struct PendingHandoff {
  std::string title;
  std::string objective;
  std::vector<ipc::page_assist::PageAssistBringV1> brings;
  friend bool operator==(const PendingHandoff&, const PendingHandoff&) = default;
};

inline constexpr std::string_view kItemsUnmarkedText = "Showed {} items; none could be marked on a page.";
inline constexpr std::string_view kItemsMarkedText =
    "Showed {} items as cards; {} marked on the page. Don't repeat them in text.";

// An open_tabs call opens at most this many addresses; the targets after the 8th resolved one are not looked at.
inline constexpr std::size_t kOpenTabsMost = 8;
inline constexpr std::string_view kNothingResolvedText =
    "None of those targets is a link from a page you read or an address the person wrote.";
inline constexpr std::string_view kOpenedTabsText = "Opened {} of {} in background tabs: {}.";
inline constexpr std::string_view kNotOpenedText = " Not opened, not from a page you read: {}.";
// A newly opened or navigated tab is waited for while it loads, at most this long; one that gives no facts at all
// past the second limit is not waited for further.
inline constexpr std::chrono::milliseconds kSettleLimit{12'000};
inline constexpr std::chrono::milliseconds kSettleWithoutFacts{1'500};
inline constexpr std::chrono::milliseconds kSettlePoll{150};

inline constexpr std::string_view kSearchPrefix = "search:";
inline constexpr std::size_t kSearchQueryChars = 512;
inline constexpr std::string_view kUnsafeSearchText =
    "That search cannot be safely reviewed. Use a shorter query without credentials.";
inline constexpr std::string_view kNoSearchText = "That search cannot be made.";
inline constexpr std::string_view kNoSearchOriginText = "That search destination cannot be safely reviewed.";
inline constexpr std::string_view kSearchNotApprovedText =
    "The search was not approved. Do not send the query another way.";
inline constexpr std::string_view kNoLinkText = "{} is not a link of a page you read.";
inline constexpr std::string_view kNotAllowedText =
    "Not an address the person wrote, a link you read or a listed tab. Use `search: words` instead.";
inline constexpr std::string_view kNotInThisTabText = "{} could not be opened in this tab; try new_tab.";
inline constexpr std::string_view kNotOpenedTabText = "{} could not be opened.";
inline constexpr std::string_view kGoToLabel = "Go to {}";
inline constexpr std::string_view kThisTab = "this tab";
inline constexpr std::string_view kNewTabInFront = "a new tab in front";
inline constexpr std::string_view kOpenedReadText = "Opened {} in {} ({}).\n";
inline constexpr std::string_view kOpenedSensitiveText =
    "Opened {} in {} ({}). It is a sensitive site and is never read; the person continues there.";
inline constexpr std::string_view kOpenedUnreadText =
    "Opened {} in {} ({}), but it cannot be read yet; try read_page {} once.";
// A navigated tab's facts are looked at this often until it shows its new page, at most 12 seconds; a page still
// loading when read is read once more after the pause.
inline constexpr std::chrono::milliseconds kNavigatePoll{150};
inline constexpr std::chrono::milliseconds kNavigateLimit{12'000};
inline constexpr std::chrono::milliseconds kReadAgainAfter{800};

inline constexpr std::string_view kActTwoPagesText = "All steps of one act call must be on one page.";
inline constexpr std::string_view kActUnreadPageText = "Read the page before acting on it.";

// The engine action a planned step resolves to on a tab's page: what the person is shown of it, what it would commit,
// and the text naming the control it uses, which stays equal while the same control would be used.
struct ResolvedPageStep {
  std::string description;
  std::optional<ipc::page_assist::WorkConfirmCategoryV1> category;
  std::string identity;
  PageStep step;
  friend bool operator==(const ResolvedPageStep&, const ResolvedPageStep&) = default;
};
// Why a step was not resolved or did not take effect: 0 the page changed, 1 unsuitable, 2 refused, 3 no effect.
using PageStepCode = std::uint8_t;
using PageStepResolution = std::expected<ResolvedPageStep, PageStepCode>;

// One numbered mark beside a passage of a page.
struct PageAssistItemMark {
  std::uint8_t number = 0;
  std::uint16_t passage = 0;
  friend bool operator==(const PageAssistItemMark&, const PageAssistItemMark&) = default;
};

// A tool whose procedure this build does not carry (or one missing what it needs, such as the stylesheet check).
inline constexpr std::string_view kToolNotReadyText =
    "That tool cannot be used in this reply; answer with what you have.";

// "TooLarge", "Forbidden", "Malformed", "Empty".
std::string_view stylesheet_refusal_name(StylesheetRefusal refusal);

// What the page port knows of a tab: its profile (identifier text), address and page generation.
struct TurnTabFacts {
  std::string profile;
  std::optional<std::string> address;
  std::uint64_t generation = 0;
  bool loading = false;
  friend bool operator==(const TurnTabFacts&, const TurnTabFacts&) = default;
};

// A raw reading of a tab's page, with the page generation it was taken from.
struct TurnPageReading {
  std::uint64_t generation = 0;
  PageNodes page;
};
// Why a read gave no reading: 0 still loading, 1 the page changed, 2 unreadable.
enum class TurnReadFailure : std::uint8_t { Loading = 0, PageChanged = 1, Unreadable = 2 };
using TurnPageRead = std::expected<TurnPageReading, TurnReadFailure>;

// The page and space ports as one reply's turn reaches them. Each awaited operation may take as long as the page
// does: the turn bounds the ones it must.
class PageAssistTurnPorts {
 public:
  virtual ~PageAssistTurnPorts() = default;
  virtual asio::awaitable<std::optional<TurnTabFacts>> tab_facts(std::string tab) = 0;
  // The assistant's availability on the tab's page, from the facts just read.
  virtual asio::awaitable<ipc::page_assist::PageAssistAvailabilityV1> availability(std::string tab,
                                                                                   TurnTabFacts facts) = 0;
  virtual asio::awaitable<TurnPageRead> read_tab_page(std::string tab, std::uint64_t generation) = 0;
  virtual asio::awaitable<std::optional<RawPageOutline>> tab_style_outline(std::string tab,
                                                                           std::uint64_t generation) = 0;
  // The open tabs of the reply's Space, in their order.
  virtual std::vector<PageAssistListedTab> tabs_of_space() = 0;

  // Opens the address in a new tab of the reply's profile and Space, beside `next_to` when given, in front or in the
  // background: the new tab, or none when it did not open.
  virtual asio::awaitable<std::optional<std::string>> open_tab(std::string address, std::optional<std::string> next_to,
                                                               bool in_front) = 0;

  // Shows the address in the tab: false when the tab would not take it.
  virtual asio::awaitable<bool> navigate_tab(std::string tab, std::string address) = 0;
  // The address of the profile's search engine for the query; none when it has none.
  virtual std::optional<std::string> search_address(std::string_view query) = 0;

  // Whether the reply's profile has room for `bytes` more stylesheet bytes on the site.
  virtual bool site_style_room(std::string_view site, std::size_t bytes) = 0;
  // The stylesheet check every proposal passes; none: nothing can be proposed.
  virtual SiteStylesheetValidator stylesheet_validator() = 0;
  // Places the numbered marks beside those passages of the tab's page of that generation: the numbers marked.
  virtual asio::awaitable<std::vector<std::uint8_t>> mark_items(std::string tab, std::uint64_t generation,
                                                                std::vector<PageAssistItemMark> marks) = 0;
  // Records that the tab carries the marks of this items block now, turning off those of the block it carried
  // before, wherever that block is.
  virtual void replace_tab_marks(std::string_view tab, std::string_view conversation, std::uint32_t reply,
                                 std::uint16_t block) = 0;
  // What a Work card for the request brings along.
  virtual asio::awaitable<std::vector<ipc::page_assist::PageAssistBringV1>> prepare_brings(
      PageAssistHandOffRequest request) = 0;
  // Keeps the waiter of the person's decision on the reply's block, replacing (and so releasing) one kept before.
  virtual void hold_decision(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                             base::ReplySender<ipc::page_assist::PageAssistDecisionV1> waiter) = 0;
  // The engine action of the planned step on the tab's page of that generation, or the code it is refused with.
  virtual asio::awaitable<PageStepResolution> resolve_page_step(std::string tab, std::uint64_t generation,
                                                                PageStep step) = 0;
  // Carries out the resolved step on the tab's page of that generation: none once done, else the code it ended with.
  virtual asio::awaitable<std::optional<PageStepCode>> run_page_step(std::string tab, std::uint64_t generation,
                                                                     ResolvedPageStep action) = 0;
  // The tab the reply's steps run on while they run (none: they ended), with the flags through which the person
  // using it is noticed.
  virtual void set_acting_tab(std::string_view conversation, std::uint32_t reply, std::optional<std::string> tab,
                              std::shared_ptr<ReplyActFlags> flags) = 0;
  // Keeps the waker of the paused reply, which the person's resume answers, replacing (and so releasing) one kept
  // before.
  virtual void hold_resume(std::string_view conversation, std::uint32_t reply, base::ReplySender<bool> resume) = 0;
  // Keeps the proposal the reply's block shows until the person decides; false when it was not kept.
  virtual bool store_style_proposal(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                    PendingStyleProposal proposal) = 0;
  // Keeps what the reply's hand-off card starts in Work until the person continues or declines it; false when it was
  // not kept.
  virtual bool store_pending_handoff(std::string_view conversation, std::uint32_t reply, std::uint16_t block,
                                     PendingHandoff handoff) = 0;
  // The conversation so far as the text of its exchanges, ending with the question the reply answers: at most its
  // last 6,000 characters.
  virtual std::string conversation_transcript(std::string_view conversation, std::string_view question) = 0;
};

// The fault an availability other than ready reads as; none for ready.
std::optional<ipc::page_assist::PageAssistFaultV1> page_read_fault_of(ipc::page_assist::PageAssistAvailabilityV1 a);

// Reads the tab into the reply's next page: its index, or the fault the read failed with. The reply's phase shows
// the page's host while the read runs; the page's link targets join the conversation's allowed addresses.
asio::awaitable<PageAssistPageIndex> read_page_for_reply(const PageAssistReplyHandle& reply, PageAssistTurnPorts& ports,
                                                         PageAssistReplyClock& clock, std::string tab);
// The outline of the page read at `index`, fetched once per reply under its 3-second deadline; none without one.
asio::awaitable<std::optional<PageOutline>> page_outline_for_page(const PageAssistReplyHandle& reply,
                                                                  PageAssistTurnPorts& ports,
                                                                  PageAssistReplyClock& clock, std::size_t index);

// What an open_tabs call's targets resolve to: the distinct addresses to open, in order and at most 8, and the
// targets that name none, as written.
struct OpenTargets {
  std::vector<std::string> addresses;
  std::vector<std::string> refused;
  friend bool operator==(const OpenTargets&, const OpenTargets&) = default;
};
// A passage reference resolves to its link, any other text only to itself when `allowed` holds exactly that text;
// either way only a public web address is opened.
OpenTargets resolve_open_targets(const PageAssistReplyHandle& reply, std::span<const std::string> targets,
                                 const std::set<std::string, std::less<>>& allowed);

// Waits until the tab has settled: it shows a page that is not loading, it gives no facts for 1.5 seconds, or 12
// seconds passed. It only delays.
asio::awaitable<void> wait_page_settled(PageAssistTurnPorts& ports, PageAssistReplyClock& clock, std::string tab);

// The person's decision on a block, or the stop that ended the wait for it.
using PageAssistDecisionOrStop = std::variant<ipc::page_assist::PageAssistDecisionV1, PageAssistStopReason>;

// Waits for the signal to fire: its reason.
asio::awaitable<PageAssistStopReason> wait_for_stop(PageAssistStopSignal& stop, PageAssistReplyClock& clock);
// Hands the port the waiter of the person's decision on `block`, shows the reply as waiting, and waits for the
// decision or the stop, whichever comes first; the reply works again after. A waiter dropped unanswered is the
// reply gone. When both are there at one look, `rng` picks which one is taken, so neither starves the other.
asio::awaitable<PageAssistDecisionOrStop> wait_for_decision(const PageAssistReplyHandle& reply,
                                                            PageAssistTurnPorts& ports, PageAssistStopSignal& stop,
                                                            PageAssistReplyClock& clock, std::uint16_t block,
                                                            std::mt19937_64& rng);

// The nine tools of one reply over its handle: the catalogue's reading, and the turn that carries out each call.
class PageAssistAgentTurn final : public PageAssistCatalogueTools {
 public:
  // `question`: the person's message the reply answers (its attachments and its text); `stop`: the reply's stop
  // signal, which ends the waits for the person (without it nothing that needs the person's decision is offered).
  PageAssistAgentTurn(std::shared_ptr<PageAssistReplyHandle> reply, std::shared_ptr<PageAssistTurnPorts> ports,
                      std::shared_ptr<PageAssistReplyClock> clock, ipc::page_assist::message::Person question = {},
                      std::shared_ptr<PageAssistStopSignal> stop = nullptr);
  asio::awaitable<PageAssistTurnOutcome> page_assist_agent_turn(
      agentic::provider_transport::LeadToolCall call) override;
  // A stop while a tool waits for the person ends the reply: the stop signal carries the reason, fired as `Gone` when
  // the host dropped the waiter, and the answer given is the reply's last word to nobody.
  asio::awaitable<PageAssistToolAnswer> page_assist_agent_turn(PageAssistToolCall call);

 private:
  asio::awaitable<PageAssistToolAnswer> read_page(const tool_call::ReadPage& call);
  asio::awaitable<PageAssistToolAnswer> inspect_style(const tool_call::InspectStyle& call);
  asio::awaitable<PageAssistToolAnswer> restyle(const tool_call::Restyle& call);
  asio::awaitable<PageAssistToolAnswer> hand_off(const tool_call::HandOff& call);
  asio::awaitable<PageAssistToolAnswer> show_items(const tool_call::ShowItems& call);
  asio::awaitable<PageAssistToolAnswer> open_tabs(const tool_call::OpenTabs& call);
  asio::awaitable<PageAssistToolAnswer> go_to(const tool_call::GoTo& call);
  asio::awaitable<PageAssistToolAnswer> act(const tool_call::Act& call);
  // The act's page while its steps run: re-read after a pause.
  struct ActPage {
    std::string tab;
    std::string host;
    std::uint64_t generation = 0;
    std::vector<PageNode> nodes;
  };
  enum class PauseEnd : std::uint8_t { Resumed, Failed, Stopped };
  // Shows the reply paused on the page until the person resumes it, then reads the page again and resolves the steps
  // from `from` on it: Resumed only when each resolves to the control it resolved to before the pause (`identities`,
  // completed for the steps not resolved yet while the act's reading still stands).
  asio::awaitable<PauseEnd> pause_act(ActPage& page, std::span<const PageStep> plan, std::size_t from,
                                      std::span<std::optional<std::string>> identities);
  // The search the target asks for, once the person approved it: its address and the search block's index, or the
  // refusal.
  struct ApprovedSearch {
    std::string address;
    std::optional<std::uint16_t> block;
    ipc::page_assist::block::Search search;
  };
  asio::awaitable<std::expected<ApprovedSearch, PageAssistToolAnswer>> approved_search(std::string_view query);
  asio::awaitable<PageAssistToolAnswer> go_in_this_tab(const std::string& tab, const std::string& destination);
  asio::awaitable<PageAssistToolAnswer> go_in_new_tab(const std::string& destination);
  asio::awaitable<std::string> read_opened_tab(const std::string& tab, std::string_view host, std::string_view where);
  PageAssistToolAnswer list_tabs();
  // The page a letter names among the reply's pages, with its index.
  std::optional<std::pair<std::size_t, ReadPage>> page_of_letter(std::string_view letter) const;

  std::shared_ptr<PageAssistReplyHandle> reply_;
  std::shared_ptr<PageAssistTurnPorts> ports_;
  std::shared_ptr<PageAssistReplyClock> clock_;
  ipc::page_assist::message::Person question_;
  std::shared_ptr<PageAssistStopSignal> stop_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace nomvel::page_assist
