/*
 * Puts what a hand's steps left behind into words and numbers for the lead: it chooses the text of
 * an unmatched line, follows redirects from one step to the next and words them for the reader,
 * and turns a loop's end code into a status and a log line. Everything works on its arguments
 * alone. Two functions change what the caller passes in: append_last_note edits the last line, and
 * carry_part_usage moves the caller's running total forward.
 */
#include "nomvel/app/work_lead/hand_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "nomvel/core/work/check.hpp"

namespace nomvel::app::work_lead {

namespace ids = core::work::ids;

HandLine unmatched_hand_line(std::string label, const std::vector<std::string>& notes) {
  return HandLine{std::move(label), notes.empty() ? std::string(kHandNotRunText) : notes.front(), 1};
}

// Only the first note is used, and not when the last line already contains it, so a second call
// with the same notes changes nothing.
void append_last_note(std::vector<HandLine>& lines, const std::vector<std::string>& notes) {
  if (lines.empty() || notes.empty()) return;
  std::string& message = lines.back().message;
  if (message.find(notes.front()) != std::string::npos) return;
  message += "\nNote: ";
  message += notes.front();
}

// With A redirected to u1 and read by B, and B redirected to u2 and read by nobody, the chain
// holds steps A and B, final_address u1 and unfollowed u2. Each pass adds a step not yet in the
// chain or returns, so the walk ends.
RedirectChain follow_hand_redirects(const ids::WorkStepId& start, const std::vector<HandRedirect>& redirects,
                                    const std::vector<ids::WorkStepId>& new_steps) {
  RedirectChain chain{start, {start}, std::nullopt, std::nullopt};
  while (true) {
    const auto met = std::ranges::find(redirects, chain.last, &HandRedirect::met_at);
    if (met == redirects.end()) return chain;
    // The reading step must be among new_steps; a read by another step leaves the target
    // unfollowed.
    const bool read = met->followed && met->read_by && std::ranges::find(new_steps, *met->read_by) != new_steps.end();
    // A loop of redirects back to a step already in the chain ends it as if the target was never read.
    if (!read || std::ranges::find(chain.steps, *met->read_by) != chain.steps.end()) {
      chain.unfollowed = met->target;
      return chain;
    }
    chain.final_address = met->target;
    chain.last = *met->read_by;
    chain.steps.push_back(chain.last);
  }
}

std::string with_redirect_sentences(std::string message, const std::optional<std::string>& item_address,
                                    const RedirectChain& chain) {
  if (chain.final_address && item_address) {
    message = fmt::format("{} redirects to {}; this is a read of {}.\n{}", *item_address, *chain.final_address,
                          *chain.final_address, message);
  }
  if (chain.unfollowed) {
    message += fmt::format("\nRead {} if it is what you need: this read did not follow the redirect there.",
                           *chain.unfollowed);
  }
  return message;
}

HandsLoopEnd hands_status_after_loop(bool failed, std::uint8_t code) {
  using core::work::WorkRefusal;
  HandsLoopEnd end;
  // The same byte is a WorkRefusal after a failure and a HandsEndStatus otherwise, so failed
  // decides how it is read.
  if (failed) {
    const bool known = code <= static_cast<std::uint8_t>(WorkRefusal::ReviewRequired);
    end.failed_line = fmt::format("work: phase=lead event=hands_failed error={}",
                                  known ? core::work::to_string(static_cast<WorkRefusal>(code)) : "Unknown");
    const auto refusal = static_cast<WorkRefusal>(code);
    if (refusal == WorkRefusal::OutcomeUnknown) end.may_have_been_charged = true;
    const bool lines = refusal == WorkRefusal::Invalid || refusal == WorkRefusal::Capacity ||
                       refusal == WorkRefusal::Unavailable || refusal == WorkRefusal::OutcomeUnknown;
    end.status = lines ? HandsEndStatus::None : HandsEndStatus::Failed;
    return end;
  }
  end.status = static_cast<HandsEndStatus>(code);
  if (end.status == HandsEndStatus::OutcomeUnknown) {
    end.may_have_been_charged = true;
    end.status = HandsEndStatus::None;
  }
  return end;
}

std::string hands_ended_line(HandsEndStatus status, bool part) {
  return fmt::format("work: phase=lead event=hands_ended status={} part={}", hands_end_status_name(status), part);
}

// With 100 tokens reported and hands now at 130, 30 are carried and reported becomes 130, the base
// of the next call. A total below the reported one carries 0, where the unsigned difference would
// wrap to a huge number.
HandUsage carry_part_usage(HandUsage& reported, const HandUsage& hands) {
  const auto beyond = [](std::uint32_t total, std::uint32_t carried) { return total > carried ? total - carried : 0; };
  HandUsage carried{beyond(hands.tokens, reported.tokens), beyond(hands.cost_micro_usd, reported.cost_micro_usd),
                    beyond(hands.operations, reported.operations), hands.may_have_been_charged};
  reported = hands;
  return carried;
}

bool is_page_storage_attention_text(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kTexts = {
      "The browser was not ready for this page",
      "Work storage needs attention: too many interrupted page runs are waiting for review",
      "Work storage did not confirm an earlier page; restart Nomvel to read more pages"};
  return std::ranges::find(kTexts, text) != kTexts.end();
}

}  // namespace nomvel::app::work_lead
