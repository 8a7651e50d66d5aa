/*
 * Words the fallback reply for a run that ended unfinished, and gathers the names a part touched
 * into a ClaimContext. unfinished_reply_text collects whole sentences in a fixed order (placed
 * titles, part outcomes, the reason for the end, a closing line) and then joins them from the
 * front until the character limit is met, so the order is also the priority. part_touched_names is
 * a separate entry point that looks up one part and turns its steps into a sorted list of
 * lowercase names. Both work from their arguments alone and keep no state between calls.
 */
#include "nomvel/app/work_lead/lead_replies.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace cwp = ::nomvel::core::work::parts;
namespace need = cwp::need;
namespace u8 = ::nomvel::core::utf8;

// Titles past kUnfinishedReplyListed are dropped without a mark. The "and" goes before the last
// title listed, so three listed titles read "A, B and C" and two read "A and B". No titles give an
// empty string, which the caller avoids by checking first.
std::string lead_replies_listed_titles(std::span<const std::string> titles) {
  const std::size_t count = std::min(titles.size(), kUnfinishedReplyListed);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += i + 1 == count ? " and " : ", ";
    out += titles[i];
  }
  return out;
}

// The last non-empty component of a folder path.
std::string_view lead_replies_folder_name(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/home/docs/" gives "docs". A path made only of slashes
  // is empty here and comes back empty.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A missing or empty host reads as "the site". The sentence has no full stop, because
// unfinished_reply_text adds it.
std::string lead_replies_retry_sentence(const std::string& part, const need::Retry& retry) {
  const std::string site = retry.host && !retry.host->empty() ? *retry.host : std::string("the site");
  if (!retry.reason) return part + " didn't finish";
  switch (*retry.reason) {
    case cwp::WorkPartReasonV1::CouldntRead:
      return part + " couldn't read " + site;
    case cwp::WorkPartReasonV1::SignedOut:
      return site + " showed " + part + " its signed-out view";
    case cwp::WorkPartReasonV1::BlockedByCheck:
      return site + " asked " + part + " for a human check";
    case cwp::WorkPartReasonV1::NotFound:
      return part + " found nothing that matched on " + site;
    case cwp::WorkPartReasonV1::SiteError:
      return site + " failed on its side for " + part;
    case cwp::WorkPartReasonV1::NoAnswer:
      return site + " didn't answer " + part + " in time";
  }
  // Covers a reason value outside the listed cases, so the function still returns a sentence.
  return part + " didn't finish";
}

// What the part's row tells the person to do, or nothing for a part that is still on its way or done.
std::optional<std::string> lead_replies_outcome(const cwp::WorkPartFactV1& row) {
  const std::string& part = row.title;
  // A need outranks the state: a failed part that has a need gets that need's sentence, and the
  // plain "didn't finish" is for failed or stopped parts without one.
  if (!row.need) {
    if (row.state == cwp::WorkPartStateV1::Failed || row.state == cwp::WorkPartStateV1::Stopped) {
      return part + " didn't finish";
    }
    return std::nullopt;
  }
  return std::visit(
      [&](const auto& wanted) -> std::string {
        using Need = std::decay_t<decltype(wanted)>;
        if constexpr (std::is_same_v<Need, need::SignIn>) {
          return part + " needs you to sign in to " + wanted.host;
        } else if constexpr (std::is_same_v<Need, need::Check>) {
          return part + " needs you to pass the human check on " + wanted.host;
        } else if constexpr (std::is_same_v<Need, need::AllowSite>) {
          return part + " needs your OK to work on " + wanted.host;
        } else if constexpr (std::is_same_v<Need, need::ChooseFolder>) {
          return part + " needs you to choose a folder";
        } else if constexpr (std::is_same_v<Need, need::AllowFolder>) {
          return part + " needs your OK to read " + std::string(lead_replies_folder_name(wanted.path));
        } else if constexpr (std::is_same_v<Need, need::UseConnection>) {
          return part + " can go through your " + wanted.connection + " connection instead of the website";
        } else if constexpr (std::is_same_v<Need, need::Connect>) {
          return part + " can read " + wanted.connection + " directly once you connect it in Settings";
        } else {
          // Takes what the branches above leave, which must convert to need::Retry. A new need
          // type without its own branch would otherwise fail to compile here.
          return lead_replies_retry_sentence(part, wanted);
        }
      },
      *row.need);
}

// Codes 13, 14, 15 and 17 have the values of the kStop constants in lead_turns.hpp, so renumbering
// those means changing these cases too. An unlisted code gives no sentence and the reply goes on
// without one.
std::optional<std::string_view> lead_replies_end_sentence(std::uint8_t reason) {
  switch (reason) {
    case 0:
    case 1:
    case 4:
      return "The model provider kept limiting requests, so I stopped.";
    case 5:
      return "The model provider was overloaded and did not answer.";
    case 6:
      return "The work grew too large for the model to take in one turn.";
    case 7:
      return "The model provider refused the requests I sent it.";
    case 8:
      return "The model could not be reached.";
    case 12:
      return "Each request is larger than the model provider's plan allows per minute.";
    case 2:
    case 3:
    case 9:
    case 10:
    case 11:
    case 16:
      return "The model stopped answering before I could finish.";
    case 13:
    case 15:
      return "I stopped before I could put the rest together.";
    case 14:
      return "I reached this run's budget before I could finish.";
    case 17:
      return "I could not finish the remaining details within the result's size limit.";
    default:
      return std::nullopt;
  }
}

// Falls back to the byte length when there is no character count.
std::size_t lead_replies_chars(std::string_view text) { return u8::count_chars(text).value_or(text.size()); }

// The first label of an address's host, past a leading "www." and then "app.".
std::string lead_replies_address_label(std::string_view address) {
  if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  if (address.starts_with("www.")) address.remove_prefix(4);
  if (address.starts_with("app.")) address.remove_prefix(4);
  return std::string(address.substr(0, address.find_first_of(".:/?#")));
}

}  // namespace

seams::UnfinishedReply unfinished_reply_text(std::span<const std::string> placed_titles,
                                             std::span<const cwp::WorkPartFactV1> parts, std::uint8_t end_reason) {
  std::vector<std::string> sentences;
  if (!placed_titles.empty()) sentences.push_back("I placed " + lead_replies_listed_titles(placed_titles) + ".");
  std::size_t outcomes = 0;
  for (const cwp::WorkPartFactV1& row : parts) {
    // The limit counts sentences, not rows, so parts that are done or still on their way do not
    // use it up.
    if (outcomes == kUnfinishedReplyListed) break;
    if (auto sentence = lead_replies_outcome(row)) {
      sentences.push_back(std::move(*sentence) + ".");
      ++outcomes;
    }
  }
  if (const auto ended = lead_replies_end_sentence(end_reason)) sentences.emplace_back(*ended);
  // The closing line points to the rows only when at least one part sentence was collected above.
  sentences.emplace_back(outcomes == 0 ? "Ask me to continue and I'll pick up from here."
                                       : "Each part's row has its fix.");
  std::string body;
  for (const std::string& sentence : sentences) {
    const std::string longer = body.empty() ? sentence : body + " " + sentence;
    // Stops at the first sentence that would pass the limit, so no sentence is cut and no later
    // one is let in ahead of it.
    if (lead_replies_chars(longer) > kUnfinishedReplyBodyChars) break;
    body = longer;
  }
  return seams::UnfinishedReply{placed_titles.empty() ? "I couldn't finish this" : "Here is what I found so far",
                                std::move(body)};
}

ClaimContext part_touched_names(std::span<const TouchedPart> parts, const ::nomvel::core::work::ids::WorkPartId& part,
                                bool cites_sources) {
  ClaimContext context{{}, cites_sources};
  const auto found = std::ranges::find_if(parts, [&](const TouchedPart& entry) { return entry.id == part; });
  // An unknown part still gets its cites_sources value, with no names.
  if (found == parts.end()) return context;
  constexpr std::uint8_t kTouchedBits = 0b110;
  constexpr std::uint8_t kTouchedWhen = 0b100;
  for (const TouchedStep& step : found->steps) {
    // A step of kind 8 counts only with bit 2 set and bit 1 clear: flags 0b101 mask to 0b100 and
    // stay, while 0b110 and 0b010 are skipped. Other kinds are not filtered.
    if (step.kind == 8 && (step.flags & kTouchedBits) != kTouchedWhen) continue;
    context.touched_names.push_back(u8::to_lower_full(step.target));
    if (step.address) context.touched_names.push_back(u8::to_lower_full(lead_replies_address_label(*step.address)));
    if (step.second) context.touched_names.push_back(u8::to_lower_full(*step.second));
  }
  // An address can yield an empty label, so empty names are removed before the list is used.
  std::erase_if(context.touched_names, [](const std::string& name) { return name.empty(); });
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(context.touched_names);
  context.touched_names.erase(std::ranges::unique(context.touched_names).begin(), context.touched_names.end());
  return context;
}

}  // namespace nomvel::app::work_lead
