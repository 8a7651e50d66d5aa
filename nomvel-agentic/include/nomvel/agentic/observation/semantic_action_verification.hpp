#pragma once
// Whether an approved page action had the outcome its verification names. After the action's settle entry ended,
// the controller asks what evidence to gather, gathers it (a fresh frame, the field's value texts, or a navigation,
// dialog or scroll record) and hands it here; the evidence is compared with the approval the action ran under. An
// action is reported done only on proof: anything that does not prove the outcome is a one-byte code. A read-only
// click, select or press whose proof failed may still count when the page content visibly changed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/agentic/observation/approval_facts.hpp"
#include "nomvel/agentic/observation/semantic_settle_coordinator.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

enum class VerificationCode : std::uint8_t {
  StillWaiting = 17,
  OtherWait = 19,
  NotThisAction = 20,
  BeforeSettling = 21,
  AfterDeadline = 22,
  WrongEvidence = 23,
  OtherPage = 24,
  TargetGone = 25,
  TargetChanged = 26,
  TargetSecret = 27,
  TargetIncomplete = 28,
  ValueTooLong = 29,
  NotProven = 30,
};

// The page dialog state a dialog record carries.
inline constexpr std::uint8_t kNoPageDialog = 0;
inline constexpr std::uint8_t kPageDialogOpen = 1;

struct NavigationEvidence {
  PageContextKey before{};
  PageContextKey after{};
  friend bool operator==(const NavigationEvidence&, const NavigationEvidence&) = default;
};
struct FrameEvidence {
  SemanticFrame frame;
};
struct ValuesEvidence {
  std::string before{};
  std::string after{};
  SemanticFrame frame;
};
struct DialogEvidence {
  PageContextKey page{};
  std::uint8_t before = kNoPageDialog;
  std::uint8_t after = kNoPageDialog;
};
struct ScrollEvidence {
  SemanticFrame frame;
  ScrollOffset before{};
  ScrollOffset after{};
  bool visible = false;
};

// Kinds 0, 1 and 2 are navigation records; 3 a frame, 4 values, 6 a dialog, 7 a scroll record.
struct ActionEvidence {
  std::uint8_t kind = 3;
  std::variant<NavigationEvidence, FrameEvidence, ValuesEvidence, DialogEvidence, ScrollEvidence> holds;
  std::uint64_t wait_id = 0;
  std::uint64_t observed_at = 0;
};

// What to gather once the entry settled: a frame (3), or values (4) with the fill target's two texts.
struct EvidencePlan {
  std::uint8_t kind = 3;
  std::optional<ApprovalFrameChecks::FillValues> values{};
};
inline constexpr std::uint8_t kEvidenceNeedsEvent = 7;
// A plan, 7 for an outcome that needs a navigation or dialog event rather than a frame, or the lookup's own code.
std::expected<EvidencePlan, std::uint8_t> plan_verification_evidence(const ApprovalFacts& approval,
                                                                     const SemanticFrame& fresh,
                                                                     const ApprovalFrameChecks& checks);

struct VerifiedOutcome {
  SettleEntry entry;
  ActionIdentity action;
  wires::ActionEffect effect = wires::ActionEffect::Read;
  std::uint64_t observed_at = 0;
  SettleCode status = SettleCode::QuietMet;
  std::variant<std::monostate, SemanticNode, NavigationEvidence> proof{};
};
struct VerificationFailure {
  SettleEntry entry;
  std::uint64_t observed_at = 0;
  std::uint8_t code = 0;  // a verification code, or the settle entry's own final status
};

// The verification code of a target lookup failure (0 -> 24, 1 -> 25, 5 -> 27, the others 26).
std::uint8_t verification_lookup_code(std::uint8_t lookup_code);
VerificationFailure verification_failure(SettleEntry entry, std::uint64_t observed_at, std::uint8_t lookup_code);

// The same three identifiers and kind, the same first and fifth counters, the second and fourth each one higher,
// and the third back at 1.
bool is_navigation_successor(const PageContextKey& before, const PageContextKey& after);

std::expected<const SemanticNode*, std::uint8_t> find_verification_target(const ApprovalFacts& approval,
                                                                          const SemanticFrame& fresh,
                                                                          const ApprovalFrameChecks& checks);

std::expected<VerifiedOutcome, VerificationFailure> verify_action_outcome(const SettleEntry& entry,
                                                                          const ApprovalFacts& approval,
                                                                          const ActionEvidence& evidence,
                                                                          const ApprovalFrameChecks& checks);

std::expected<VerifiedOutcome, VerificationFailure> accept_page_change_fallback(VerificationFailure failure,
                                                                                const ApprovalFacts& approval,
                                                                                const SemanticFrame& fresh,
                                                                                const ApprovalFrameChecks& checks);

}  // namespace nomvel::agentic::observation
