#pragma once
// The lead's plain-text account of a Work when it starts on a request: the request, what earlier requests asked and
// how they ended, which questions were answered, which sites stayed out of reach, the canvas, what the person
// attached, answered and has open, and whether the run is private. The same inputs always give the same text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::lookup {

// What the site collection found about one site the Work could not read.
enum class UnresolvedSiteKind : std::uint8_t { SignInNeeded = 0, HumanCheckNeeded = 1, Unavailable = 2 };

struct UnresolvedSiteFact {
  std::string site;
  UnresolvedSiteKind kind = UnresolvedSiteKind::SignInNeeded;
};

// The lead's Work state as this text reads it. The unresolved sites and the canvas listing are what the Work's site
// collection and canvas listing computed for this request; they are handed in with the executions.
struct WorkLeadState {
  std::vector<core::work::runtime::WorkExecutionFact> executions;
  std::vector<UnresolvedSiteFact> unresolved_sites;
  // Empty when the canvas holds nothing to list.
  std::string canvas_listing;
};

// Shown by these labels, in this order.
enum class LeadAttachmentKind : std::uint8_t {
  Note,
  Task,
  Object,
  Tab,
  Objective,
  Result,
  Subject,
  Finding,
  Source,
  Decision,
};

struct LeadAttachment {
  LeadAttachmentKind kind = LeadAttachmentKind::Note;
  std::string name;
  std::string content;
};

struct LeadAnswer {
  std::string question;
  std::string answer;
};

struct LeadOpenTab {
  std::string title;
  std::string url;
  bool signed_in = false;
};

struct LeadRunOptions {
  // Present when the person pressed Send on this draft.
  std::optional<core::work::ids::WorkArtifactId> sent_draft;
  bool private_run = false;
};

struct LeadLookupInputs {
  std::string_view request;
  const WorkLeadState* state = nullptr;
  core::work::ids::WorkExecutionId current;
  const std::vector<LeadAttachment>* attachments = nullptr;
  const std::vector<LeadOpenTab>* tabs = nullptr;
  const std::vector<LeadAnswer>* answers = nullptr;
  LeadRunOptions options;
};

// Never fails; a missing list counts as empty.
std::string describe_work_for_lead(const LeadLookupInputs& inputs);

// The registrable sites of the accounts that the executions' steps used, in ascending byte order, each once.
std::vector<std::string> collect_request_sites(const std::vector<core::work::runtime::WorkExecutionFact>& executions);

// Whether a request only asks to go on with the last one: at most five words that are, begin with or end with one of
// the keep-going phrases. Punctuation is dropped, not read as a blank: "Keep going!" asks to go on, "ok,continue" not.
bool is_keep_going_request(std::string_view request);

}  // namespace nomvel::app::lookup
