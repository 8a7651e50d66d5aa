#pragma once
// The one record that the browse page task, the durable runtime and the site-work steward share about a page task:
// consent requests and the person's answers, what the page confirmed or left unconfirmed, sign-in and deadline
// marks, the steward's hand-over of the page to the person, and the facts the browse task sets up front. It is built by
// value, then moved into a reference-counted, mutex-guarded cell; every operation of the cell takes the lock for its
// own few fields and copies out what it returns, so no caller ever holds a reference into the shared record.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/work_composition/open_objective/page_task.hpp"
#include "nomvel/work_composition/seams/decisions.hpp"

namespace nomvel::work_composition::open_objective {

using core::work::Sha256Digest;

// Effect classes of an act (0 to 7); the pending class holds this when no approved act is pending.
inline constexpr std::uint8_t kNoPendingClass = 6;
// Typing into a live document with the person's consent.
inline constexpr std::uint8_t kTypingEffectClass = 5;
// The classes whose approval names the whole site ("Save changes on {}?"): submit, save, confirm, transfer,
// change password, cart changes.
inline constexpr std::uint8_t kSiteWriteClassLow = 3;
inline constexpr std::uint8_t kSiteWriteClassHigh = 4;

// Settle results of the last consented act.
inline constexpr std::uint8_t kSettleSeen = 0;
inline constexpr std::uint8_t kSettlePending = 1;
inline constexpr std::uint8_t kSettleApproved = 2;
inline constexpr std::uint8_t kSettleRefused = 3;
inline constexpr std::uint8_t kSettleNone = 4;

// Consent phases: the person's answer to the current ticket has been applied, or not yet.
inline constexpr std::uint8_t kConsentAnswerApplied = 1;
inline constexpr std::uint8_t kConsentAnswerOutstanding = 2;

// The steward's hand-over of the page to the person: none, or awaiting the person.
inline constexpr std::uint8_t kHandOverNone = 0;
inline constexpr std::uint8_t kHandOverAwaitingPerson = 2;

// Sign-in states, as the steward's page checks set and read them: 1 the task needs the person's account and the
// page has not been checked yet; 0 the page asks the person to sign in, or no account is needed; 2 checked, and
// the page does not ask.
inline constexpr std::uint8_t kSignInAskedOrNotNeeded = 0;
inline constexpr std::uint8_t kSignInUnchecked = 1;
inline constexpr std::uint8_t kSignInCheckedNotAsked = 2;

// What the page showed an act did: 0 sent, 1 purchased, 2 deleted, 3 and 4 saved, 5 nothing to report.
enum class OutcomeKind : std::uint8_t { Sent, Purchased, Deleted, Saved, SavedEdit, None };

// The views of an app that an app-list read reads, by their codes.
enum class AppView : std::uint8_t { Activity, DMs, Home, Inbox, MyIssues };
inline constexpr std::size_t kAppViewCount = 5;

// "Activity", "DMs", "Home", "Inbox", "My issues"; none for a code past the table.
std::optional<std::string_view> app_view_name(std::uint16_t code);
// The names of the codes that have one, in order.
std::vector<std::string_view> app_view_names(std::span<const std::uint16_t> codes);

struct ConsentDetail {
  std::string label;
  std::string value;
  friend bool operator==(const ConsentDetail&, const ConsentDetail&) = default;
};

// A control's value and its six state flags (checked, selected, expanded, disabled, required, invalid, one bit
// each in that order from the lowest).
struct ControlState {
  std::optional<std::string> value;
  std::uint8_t flags = 0;
  friend bool operator==(const ControlState&, const ControlState&) = default;
};

// What an act's target was when the person was asked: the look item bound to the act with the digest of its
// label, and the target node.
struct TargetIdentity {
  std::optional<ControlState> look_item;
  Sha256Digest look_label_digest{};
  ControlState node;
  friend bool operator==(const TargetIdentity&, const TargetIdentity&) = default;
};

inline constexpr std::size_t kConsentTextBytes = 300;
inline constexpr std::size_t kConsentLabelBytes = 60;
inline constexpr std::size_t kConsentContentBytes = 4096;
inline constexpr std::size_t kMaxConsentDetails = 12;

// The question the steward writes when an act needs the person's consent; the review that writes it bounds its
// texts by the sizes above.
struct ConsentRequest {
  std::uint8_t effect_class = 0;
  std::string question;
  std::string act_description;
  std::string target_label;
  std::string target_name;  // the target's accessible name, which a held approval binds the act to
  std::optional<std::string> content;
  std::vector<ConsentDetail> details;
  bool live_edit = false;  // the class is 4 or 5: an edit typed into a live document
  std::vector<std::string> recipients;
  std::string site_name;
  Sha256Digest act_digest{};
  TargetIdentity target;
  Sha256Digest page_identity{};   // of the main frame
  Sha256Digest preview_digest{};  // over what the person is shown
  friend bool operator==(const ConsentRequest&, const ConsentRequest&) = default;
};

// The act last approved, examined once after it runs.
struct PendingOutcome {
  std::string target_label;
  std::optional<std::string> content;
  Sha256Digest act_digest{};
  TargetIdentity target;
  std::uint8_t effect_class = 0;
  std::optional<Sha256Digest> heading_digest;  // an add to cart: the page heading's
  // What the person was asked: the question and act filed once the page shows the act done, and the preview
  // digest that, with the act digest, lets the same act pass again without asking.
  std::string question;
  std::string act_description;
  Sha256Digest preview_digest{};
  friend bool operator==(const PendingOutcome&, const PendingOutcome&) = default;
};

// An act whose result the page did not show.
struct UnknownOutcomeAct {
  std::string description;
  OutcomeKind kind = OutcomeKind::None;
  Sha256Digest act_digest{};  // the review refuses the same act again while its outcome is unknown
  friend bool operator==(const UnknownOutcomeAct&, const UnknownOutcomeAct&) = default;
};

struct ConfirmedOutcome {
  OutcomeKind kind = OutcomeKind::None;
  std::string detail;
  friend bool operator==(const ConfirmedOutcome&, const ConfirmedOutcome&) = default;
};

struct ApprovedAct {
  Sha256Digest act_digest{};
  Sha256Digest preview_digest{};
  friend bool operator==(const ApprovedAct&, const ApprovedAct&) = default;
};

struct DoneAct {
  std::string question;
  std::optional<std::string> content;
  friend bool operator==(const DoneAct&, const DoneAct&) = default;
};

// The runtime's form of a consent question put to the person.
struct ConsentQuestion {
  std::string question;
  std::string act_description;
  std::optional<std::string> content;
  std::vector<ConsentDetail> details;
  std::uint8_t effect_class = 0;
  bool live_edit = false;  // the class is 4 or 5
  friend bool operator==(const ConsentQuestion&, const ConsentQuestion&) = default;
};

ConsentQuestion consent_question_record(const ConsentRequest& request);

struct PageTaskState {
  std::optional<ConsentRequest> consent_request;
  std::optional<ConsentRequest> held_approval;
  std::uint32_t consent_ticket = 0;
  std::uint8_t consent_phase = kConsentAnswerOutstanding;
  std::optional<PendingOutcome> pending_outcome;
  std::vector<std::string> baseline_items;
  std::vector<ApprovedAct> approved_acts;
  std::vector<Sha256Digest> added_items;
  std::vector<DoneAct> done_acts;
  bool typed_known_address = false;
  std::optional<std::string> unexpected_effect;
  std::string site_name;
  std::vector<Sha256Digest> refused_acts;
  std::vector<ConfirmedOutcome> confirmed_outcomes;
  std::vector<UnknownOutcomeAct> unknown_outcome_acts;
  std::vector<std::string> person_addresses;
  std::vector<std::uint16_t> app_views;
  std::vector<AppView> views_read;
  std::uint8_t pending_class = kNoPendingClass;
  std::uint8_t settle_result = kSettleNone;
  std::uint8_t sign_in_state = kSignInAskedOrNotNeeded;
  bool external_writes_allowed = false;
  bool typing_needs_consent = false;
  bool typing_consented = false;
  bool outcome_unverified = false;
  bool consent_requested = false;
  bool consent_granted = false;
  bool goal_sends = false;
  bool steward_mark = false;
  bool deadline_reached = false;
  bool app_list_read = false;
  bool account_task = false;
  // The page handed to the person: whether the person is awaited, why, the page address shown to the desktop's
  // hand-over for this run, and whether the desktop's hand-over has since moved on to a later presentation.
  std::uint8_t hand_over_status = kHandOverNone;
  std::optional<std::string> hand_over_reason;
  std::optional<std::string> presentation_address;
  bool hand_over_moved_on = false;
};

// Builders, by value, before the state is shared. A task that needs the person's account starts unchecked (1),
// any other with no sign-in needed (0).
PageTaskState new_page_task_state(std::string site_name, bool external_writes_allowed, bool needs_account);
PageTaskState with_typing_needs_consent(PageTaskState state, bool needs_consent);
PageTaskState with_account_task(PageTaskState state, bool account_task);
// Marks a goal that asks to send, post, reply or publish, each as a whole word.
PageTaskState with_goal(PageTaskState state, std::string_view goal);
PageTaskState with_person_addresses(PageTaskState state, std::vector<std::string> addresses);
// Marks an app-list read; its views are those the known app serving the start address's host opens for the goal,
// or none when the address is no web address or no known app serves it.
PageTaskState with_app_views(PageTaskState state, std::string_view start_address, std::string_view goal,
                             const seams::Decisions& decisions);

// The state in its shared cell. Copies of the handle share one record. A lock poisoned by a failure inside an
// operation leaves the record unread: reads then give their empty answer, writes do nothing, and
// consent_outstanding answers true so that nothing goes on as if the person had answered.
class SharedPageTaskState {
 public:
  explicit SharedPageTaskState(PageTaskState state);

  std::optional<std::string> unexpected_effect() const;
  std::string site_name() const;
  std::pair<std::uint32_t, std::uint8_t> consent_ticket_and_phase() const;
  // Stores both; an answer applied (any phase but 2) marks the consent granted.
  void set_consent_phase(std::uint32_t ticket, std::uint8_t phase) const;
  std::optional<ConsentRequest> peek_consent_request() const;
  // Takes the open request out. An approval is held for the steward to use when the act is proposed again, and
  // widens the task's standing permissions only as far as the request itself reached: typing consent for class 5,
  // external writes for the site-wide classes 3 and 4, nothing for any other class. None without a request.
  std::optional<ConsentQuestion> answer_consent_request(bool approved) const;
  // Takes the open request out and refuses its act for the rest of the task. None without a request.
  std::optional<ConsentQuestion> refuse_consent_request() const;
  std::uint8_t take_settle_result() const;
  // 1 when an approved act's class was pending, 2 when an approval was held, else the last settle result when
  // there is one, else 4 with no approved act and 2 with one; each answer clears what it reports.
  std::uint8_t take_act_settlement() const;
  std::uint8_t sign_in_state() const;
  void clear_sign_in_state() const;
  // The hand-over fields: the status (none when the record is unreadable), clearing it once the person is back,
  // whether a reason is given, the presentation address, and the mark that the desktop's hand-over moved on.
  std::uint8_t hand_over_status() const;
  void clear_hand_over_status() const;
  bool has_hand_over_reason() const;
  std::optional<std::string> presentation_address() const;
  void mark_hand_over_moved_on() const;
  void mark_deadline_reached() const;
  bool deadline_reached() const;
  bool steward_mark() const;
  bool outcome_unverified() const;
  bool consent_outstanding() const;
  // The goal asked to send and nothing was asked, granted, left unknown or confirmed sent.
  bool ended_without_sending() const;
  // At most eight lines: what the page confirmed, then what it may have done without confirming.
  std::vector<std::string> outcome_lines() const;
  // The sentence on the app views read, or none when none was.
  std::optional<std::string> views_summary() const;

  // The steward's own reads and writes of one review, under the lock for the length of `f`. `f` returns a value,
  // never a reference into the state.
  template <class F>
  auto with_locked(F&& f) const {
    return cell_->with(std::forward<F>(f));
  }

  // How many handles share the record; the task's owners check that they let theirs go.
  long handle_count() const { return cell_.use_count(); }

 private:
  std::shared_ptr<base::PoisonableLock<PageTaskState>> cell_;
};

// The distinct hashtags of a text, "#" and the tag, in order of appearance.
std::vector<std::string> hashtags_of(std::string_view text);

// The origin root ("https://host:port/") of a Site task's start address when the task runs in the person's account
// session; none for a web search, without a session, or when the address is no web address.
std::optional<std::string> start_origin(PageTaskTargetKind target, std::string_view start_address,
                                        bool account_session);

}  // namespace nomvel::work_composition::open_objective
