/*
 * Turns a conversation's messages into short question and answer pairs that a model can read as
 * plain text. Each person message opens an exchange, and the reply after it is boiled down block
 * by block through BlockSummary and joined by line breaks. Exchanges without an answer are
 * dropped, then the newest are kept up to a fixed number. The functions hold no state and change
 * nothing in the messages they read.
 */
#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "nomvel/page_assist/conversation/conversation.hpp"
#include "nomvel/page_assist/stream/fences.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

namespace pa = ipc::page_assist;

namespace {

// Each mark is three bytes in UTF-8, so the code below steps by the mark's size and not by one.
constexpr std::string_view kMarkOpen = "\xE2\x9F\xA6";   // U+27E6
constexpr std::string_view kMarkClose = "\xE2\x9F\xA7";  // U+27E7

bool is_trimmed_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text without its cite marks (an unclosed one takes the rest), trimmed.
std::string without_cite_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t open = text.find(kMarkOpen);
    // When there is no opening mark, `open` is npos and this takes the whole remaining text before
    // the loop ends.
    out.append(text.substr(0, open));
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(kMarkClose, open + kMarkOpen.size());
    if (close == std::string_view::npos) break;
    // In "a⟦1⟧b" the first round keeps "a" and leaves "b", which the second round appends to give
    // "ab".
    text.remove_prefix(close + kMarkClose.size());
  }
  const auto first = std::find_if_not(out.begin(), out.end(), is_trimmed_space);
  const auto last = std::find_if_not(out.rbegin(), out.rend(), is_trimmed_space).base();
  // In a text of nothing but spaces `first` reaches the end and `last` the beginning, so the test
  // fails and the answer is empty.
  return first < last ? std::string(first, last) : std::string();
}

// A step still running or waiting for a confirmation reads as stopped, where search_word keeps the
// state's own name. The return after the switch answers for a value that is none of the
// enumerators.
std::string_view step_word(pa::PageAssistStepStateV1 state) {
  using S = pa::PageAssistStepStateV1;
  switch (state) {
    case S::Running:
    case S::Confirm:
      return "stopped";
    case S::Done:
      return "done";
    case S::Declined:
      return "declined by the person";
    case S::Failed:
      return "failed";
    case S::Skipped:
      return "skipped";
  }
  return "stopped";
}

std::string_view search_word(pa::PageAssistStepStateV1 state) {
  using S = pa::PageAssistStepStateV1;
  switch (state) {
    case S::Running:
      return "Running";
    case S::Confirm:
      return "Confirm";
    case S::Done:
      return "Done";
    case S::Declined:
      return "Declined";
    case S::Failed:
      return "Failed";
    case S::Skipped:
      return "Skipped";
  }
  return "Running";
}

std::string_view style_word(pa::PageStyleStateV1 state) {
  using S = pa::PageStyleStateV1;
  switch (state) {
    case S::Proposed:
      return "proposed";
    case S::Applied:
      return "applied";
    case S::Declined:
      return "declined";
    case S::Rejected:
      return "rejected by the style rules";
    case S::Full:
      return "not added: the site holds too many styles";
  }
  return "proposed";
}

// Visitor with one overload for each block kind: std::visit won't compile if a kind has none. An
// empty string means that the block adds no line to the reply, as with Paused or a text made of
// cite marks alone. Blocks that list things still give their frame when the list is empty.
struct BlockSummary {
  std::string operator()(const pa::block::Text& b) const { return without_cite_marks(b.text); }
  std::string operator()(const pa::block::Items& b) const {
    std::string items;
    for (const auto& item : b.items) {
      if (!items.empty()) items += "; ";
      // Item 2 titled "Lamp" reads "2. Lamp", followed by an arrow and the address if it has one.
      items += item.url ? fmt::format("{}. {} \u2192 {}", item.n, item.title, *item.url)
                        : fmt::format("{}. {}", item.n, item.title);
    }
    return fmt::format("[showed items: {}]", items);
  }
  std::string operator()(const pa::block::Opened& b) const {
    std::string hosts;
    for (const auto& tab : b.tabs) {
      // Tabs in another state are passed over, so the model isn't told of a tab that did not open.
      if (tab.state != pa::PageAssistOpenStateV1::Opened) continue;
      if (!hosts.empty()) hosts += ", ";
      hosts += tab.host;
    }
    return fmt::format("[opened tabs: {}]", hosts);
  }
  std::string operator()(const pa::block::Steps& b) const {
    std::string steps;
    for (const auto& step : b.steps) {
      if (!steps.empty()) steps += "; ";
      steps += fmt::format("{} ({})", step.label, step_word(step.state));
    }
    return fmt::format("[steps: {}]", steps);
  }
  std::string operator()(const pa::block::Search& b) const {
    return fmt::format("[search on {}: {} ({})]", b.destination, b.query, search_word(b.state));
  }
  std::string operator()(const pa::block::Paused&) const { return {}; }
  std::string operator()(const pa::block::Style& b) const {
    return fmt::format("[style \u201C{}\u201D for {}: {}]", b.style.summary, b.style.site, style_word(b.style.state));
  }
  std::string operator()(const pa::block::Handoff& b) const {
    const std::string_view word = std::visit(
        [](const auto& state) -> std::string_view {
          using T = std::decay_t<decltype(state)>;
          // The branches are picked by type at compile time. A state not named here falls through
          // to the last return and reads as started.
          if constexpr (std::is_same_v<T, pa::handoff_state::Offered>) return "offered";
          if constexpr (std::is_same_v<T, pa::handoff_state::Dismissed>) return "dismissed";
          if constexpr (std::is_same_v<T, pa::handoff_state::Failed>) return "could not start";
          return "started in Work";
        },
        b.handoff.state);
    return fmt::format("[proposed Work \u201C{}\u201D: {}]", b.handoff.title, word);
  }
};

std::string person_history_text(const pa::message::Person& person) {
  std::string text = person_text_for_model(person.text, person.suggestion);
  // Without attachments the text goes back as it is, so no empty "(attached: )" line is added.
  if (person.attachments.empty()) return text;
  std::string notes;
  for (const auto& attached : person.attachments) {
    if (!notes.empty()) notes += "; ";
    if (const auto* page = std::get_if<pa::attachment::Page>(&attached)) {
      // The page title is cut at a word to kHistoryPageTitleChars, while the host and an element's
      // label go in at full length.
      notes +=
          fmt::format("page {} \u201C{}\u201D", page->host, truncate_text_at_word(page->title, kHistoryPageTitleChars));
    } else if (const auto* element = std::get_if<pa::attachment::Element>(&attached)) {
      notes += fmt::format("element \u201C{}\u201D on {}", element->label, element->host);
    } else if (const auto* selection = std::get_if<pa::attachment::Selection>(&attached)) {
      notes += fmt::format("selected text on {}", selection->host);
    }
  }
  return fmt::format("{}\n(attached: {})", text, notes);
}

}  // namespace

std::string history_block_summary(const pa::PageAssistBlockV1& block) { return std::visit(BlockSummary{}, block); }

// Pairs each person message with the first reply after it that has something to say. An empty
// reply string marks an exchange as still open, so a reply whose blocks all come out empty leaves
// room for the next one.
std::vector<PageAssistExchange> conversation_history_for_model(std::span<const pa::PageAssistMessageV1> messages) {
  std::vector<PageAssistExchange> exchanges;
  for (const auto& message : messages) {
    if (const auto* person = std::get_if<pa::message::Person>(&message)) {
      exchanges.push_back({person_history_text(*person), {}});
      continue;
    }
    // A second reply to one message, or a reply before any, adds nothing.
    if (exchanges.empty() || !exchanges.back().reply.empty()) continue;
    std::string text;
    for (const auto& block : std::get<pa::message::Reply>(message).blocks) {
      std::string line = history_block_summary(block);
      if (line.empty()) continue;
      if (!text.empty()) text += '\n';
      text += line;
    }
    // The limit holds for the joined text of the whole reply, not for each block.
    exchanges.back().reply = truncate_text_at_word(text, kHistoryReplyChars);
  }
  // Unanswered questions go before the count is taken, so they don't push answered ones out of the
  // limit.
  std::erase_if(exchanges, [](const PageAssistExchange& exchange) { return exchange.reply.empty(); });
  if (exchanges.size() > kHistoryExchanges) {
    // Erases from the front, which keeps the newest exchanges in their order.
    exchanges.erase(exchanges.begin(), exchanges.end() - static_cast<std::ptrdiff_t>(kHistoryExchanges));
  }
  return exchanges;
}

}  // namespace nomvel::page_assist
