#pragma once
// The stewards that answer the agent controller's questions for one page task. The site-work steward decides, over
// the page task's shared state, what stops the task (walls), which controls it may work without the model (cookie
// notices, overlays, the next view of an app) and how each act it approved is filed once the page shows what the
// act did. The reading stewards approve only reading clicks (scroll, tab, disclosure, and for a public read a
// notice's dismissal or cookie answer) and hold nothing; the search-result steward approves nothing and fills the
// page status the browse task reads after the run.
//
// Every answer is a value; a missing frame or node is `Contract`, an act a reading steward does not recognise as a
// reading click `ActionDenied`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/provider_transport/decision/result_links.hpp"
#include "nomvel/work_composition/open_objective/overlay/page_walls.hpp"
#include "nomvel/work_composition/open_objective/page_task.hpp"
#include "nomvel/work_composition/open_objective/page_task_state.hpp"
#include "nomvel/work_composition/seams/action_check.hpp"
#include "nomvel/work_composition/seams/prepared_act.hpp"
#include "nomvel/work_composition/seams/task_launch.hpp"

namespace nomvel::work_composition::open_objective {

using agent_controller::ControllerFaultKind;
using agentic::observation::ActionVerification;
using agentic::observation::ProposedPageAction;
using agentic::observation::SemanticNode;
using agentic::observation::SemanticSnapshot;

// An act's outcome codes are the two bytes of its verification: the low one the verification code, the high one
// the settlement code (for a target-state check, the state it watches).
constexpr std::uint8_t verification_code(ActionVerification v) { return static_cast<std::uint8_t>(v.bits & 0xFF); }
constexpr std::uint8_t settlement_code(ActionVerification v) { return static_cast<std::uint8_t>(v.bits >> 8); }
constexpr ActionVerification outcome_codes(std::uint8_t verification, std::uint8_t settlement) {
  return {static_cast<std::uint16_t>(settlement << 8 | verification)};
}

inline constexpr std::uint8_t kScrollVerification = 11;
inline constexpr std::uint8_t kNoticeVerification = 3;
inline constexpr std::uint8_t kTabCode = 1;
inline constexpr std::uint8_t kDisclosureSettlement = 2;
inline constexpr std::uint32_t kReadActSettleMillis = 2'000;
inline constexpr seams::ActCheckSettings kClickOrScrollSettings{.kind = 8, .value = 100};

// A request for the act on a referenced node: kind 0 a click or scroll, 2 the same read in scroll mode.
struct ReferenceRequest {
  std::uint8_t kind = 0;
  std::uint16_t ref = 0;
};
inline constexpr std::uint8_t kClickOrScrollRequest = 0;
inline constexpr std::uint8_t kScrollModeRequest = 2;

using ActForReference = std::expected<std::optional<ProposedPageAction>, ControllerFaultKind>;
using StewardReview = std::expected<seams::PreparedSiteAct, ControllerFaultKind>;
// The operations a node admits, as the node's own operation bits (kOpClick and the rest).
using PermittedOperations = std::expected<std::uint8_t, ControllerFaultKind>;

// A disclosure to open: kind 0 and its ref, or kind 5 for none.
struct DisclosureAnswer {
  std::uint8_t kind = 5;
  std::uint16_t ref = 0;
  friend bool operator==(const DisclosureAnswer&, const DisclosureAnswer&) = default;
};
inline constexpr std::uint8_t kNoDisclosure = 5;

// What the page showed an act of an effect class did: sent, purchased, deleted, saved for 0 to 4, nothing else.
OutcomeKind outcome_kind_of_class(std::uint8_t effect_class);

inline constexpr std::uint8_t kInteractionModeRead = 0;
inline constexpr std::uint8_t kInteractionModeOther = 7;

// A page read without the person's session.
class PublicReadSteward {
 public:
  explicit PublicReadSteward(const seams::ActionCheck& check) : check_(&check) {}

  ActForReference act_for_reference(ReferenceRequest request, const SemanticSnapshot& observation) const;
  std::uint16_t cookie_notice_answer(const SemanticSnapshot& observation) const;
  DisclosureAnswer disclosure_to_open(const SemanticSnapshot& observation) const;
  PermittedOperations permitted_operations(const SemanticNode& node, const SemanticSnapshot& observation) const;
  PageWall page_wall(const SemanticSnapshot& observation) const;
  StewardReview review_proposed_act(const seams::ProposedSiteAct& act, const SemanticSnapshot& observation) const;
  std::expected<void, ControllerFaultKind> after_act(const SemanticSnapshot&) const { return {}; }
  bool public_reading() const { return true; }
  std::uint8_t interaction_mode() const { return kInteractionModeRead; }
  bool accepts_page() const { return true; }

 private:
  const seams::ActionCheck* check_;
};

// A page read in the person's own signed-in session: no notice is answered for the person.
class SignedInReadSteward {
 public:
  explicit SignedInReadSteward(const seams::ActionCheck& check) : public_read_(check) {}

  ActForReference act_for_reference(ReferenceRequest request, const SemanticSnapshot& observation) const;
  std::uint16_t cookie_notice_answer(const SemanticSnapshot&) const { return 0; }
  DisclosureAnswer disclosure_to_open(const SemanticSnapshot& observation) const {
    return public_read_.disclosure_to_open(observation);
  }
  PermittedOperations permitted_operations(const SemanticNode& node, const SemanticSnapshot& observation) const;
  PageWall page_wall(const SemanticSnapshot& observation) const { return public_read_.page_wall(observation); }
  StewardReview review_proposed_act(const seams::ProposedSiteAct& act, const SemanticSnapshot& observation) const;
  std::expected<void, ControllerFaultKind> after_act(const SemanticSnapshot&) const { return {}; }
  bool public_reading() const { return false; }
  std::uint8_t interaction_mode() const { return kInteractionModeRead; }
  bool accepts_page() const { return true; }

 private:
  PublicReadSteward public_read_;
};

// The page status of a result page as the reader saw it: its results, each as its title, address and snippet on
// lines of their own and the results apart by a blank line; or no results with the reader's reason.
ReadPageStatus read_page_status_of(const agentic::provider_transport::SearchResultPage& page);

// A page opened from a web search's result: read, never acted on.
class SearchResultSteward {
 public:
  explicit SearchResultSteward(std::shared_ptr<PageReadStatus> record) : record_(std::move(record)) {}

  // The reader's result items; their page status replaces the record's.
  std::vector<agentic::provider_transport::SearchResultRecord> search_result_items(
      const SemanticSnapshot& observation) const;
  // False only when the reader found no result and calls the page unreadable (3).
  bool page_has_content(const SemanticSnapshot& observation) const;
  StewardReview review_proposed_act(const seams::ProposedSiteAct&, const SemanticSnapshot&) const;
  PermittedOperations permitted_operations(const SemanticNode&, const SemanticSnapshot&) const { return 0; }
  PageWall page_wall(const SemanticSnapshot& observation) const;
  std::expected<void, ControllerFaultKind> after_act(const SemanticSnapshot&) const { return {}; }
  bool checks_sign_in() const { return true; }
  bool reads_search_results() const { return true; }
  std::uint8_t interaction_mode() const { return kInteractionModeOther; }
  bool accepts_page() const { return true; }

 private:
  agentic::provider_transport::SearchResultPage read(const SemanticSnapshot& observation) const;
  std::shared_ptr<PageReadStatus> record_;
};

// Site work over the page task's shared state. `may_ask` says whether the task may put questions to the person.
class SiteWorkSteward {
 public:
  SiteWorkSteward(SharedPageTaskState state, bool may_ask, const seams::ActionCheck& check,
                  const seams::AppViewControls& app_views)
      : state_(std::move(state)), may_ask_(may_ask), public_read_(check), app_views_(&app_views) {}

  bool drives_site_work() const { return true; }
  bool site_work_settling() const { return true; }
  bool accepts_page() const { return true; }
  std::uint8_t interaction_mode() const { return kInteractionModeOther; }
  DisclosureAnswer disclosure_to_open(const SemanticSnapshot&) const { return {}; }

  // The public read's act, kept only when the act on the node it names is a read (class 6).
  ActForReference act_for_reference(ReferenceRequest request, const SemanticSnapshot& observation) const;
  // A cookie notice's reject control, else its acknowledge control, else 0.
  std::uint16_t cookie_notice_answer(const SemanticSnapshot& observation) const;
  // A cookie notice is shown and no link or button of the page refuses or acknowledges it.
  bool consent_notice_without_way_out(const SemanticSnapshot& observation) const;
  // The close control of the first closable top-level dialog that is no consent control, else 0.
  std::uint16_t overlay_close_reference(const SemanticSnapshot& observation) const;
  void note_page_flags(std::uint8_t bits) const;
  bool checks_sign_in() const;
  bool is_app_list_read() const;
  // The node's own operations; none on a disabled or unboxed node, and no typing into a password or secret.
  PermittedOperations permitted_operations(const SemanticNode& node, const SemanticSnapshot& observation) const;
  PageWall page_wall(const SemanticSnapshot& observation) const;
  bool page_free_of_walls(const SemanticSnapshot& observation) const;
  // The control of the next queued app view the page shows; views not found are dropped from the queue.
  std::uint16_t next_app_view(const SemanticSnapshot& observation) const;
  bool is_harmless_edit(const seams::ProposedSiteAct& act, const SemanticSnapshot& observation) const;
  StewardReview review_proposed_act(const seams::ProposedSiteAct& act, const SemanticSnapshot& observation) const;
  // Files the act approved last by what the page shows now.
  std::expected<void, ControllerFaultKind> after_act(const SemanticSnapshot& observation) const;
  void act_confirmed() const;
  void act_outcome_unknown() const;

 private:
  SharedPageTaskState state_;
  bool may_ask_;
  PublicReadSteward public_read_;
  const seams::AppViewControls* app_views_;
};

// The steward a launched page task holds, of the kind compile chose.
using PageTaskStewardBox = std::variant<SiteWorkSteward, SearchResultSteward, SignedInReadSteward, PublicReadSteward>;

// The steward of the choice over its shared record; `Contract` when the choice lacks the record its kind works on
// (site work its page-task state, a search result its page status).
std::expected<PageTaskStewardBox, ControllerFaultKind> steward_for(const seams::StewardChoice& choice,
                                                                   const seams::ActionCheck& check,
                                                                   const seams::AppViewControls& app_views);

}  // namespace nomvel::work_composition::open_objective
