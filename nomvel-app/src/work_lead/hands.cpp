#include "nomvel/app/work_lead/hands.hpp"

#include <array>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

namespace {

// Bytes of UTF-8 sequences count as word characters, so a name never matches inside a longer word of any script.
bool hands_word_byte(char c) { return core::utf8::is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80; }

bool hands_has_whole_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  const std::string hay = core::utf8::ascii_lower(text);
  const std::string needle = core::utf8::ascii_lower(word);
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    const bool starts = at == 0 || !hands_word_byte(hay[at - 1]);
    const std::size_t end = at + needle.size();
    const bool ends = end == hay.size() || !hands_word_byte(hay[end]);
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::string parts_limit_refusal(std::size_t limit) {
  return "A run holds at most " + std::to_string(limit) + " parts; finish the work with the parts you have";
}

std::string brief_with_hint(std::string_view brief, std::string_view hint) {
  return std::string(brief) + "\n" + std::string(hint);
}

bool request_names_connection(std::string_view request, std::string_view connection) {
  return hands_has_whole_word(request, connection);
}

bool request_asks_for_connection(std::string_view request) {
  constexpr std::array<std::string_view, 3> words{"connection", "connector", "mcp"};
  for (const std::string_view word : words) {
    if (hands_has_whole_word(request, word)) return true;
  }
  return false;
}

RunQuestion connection_question(std::string_view app, bool has_connection) {
  const std::string name(app);
  if (has_connection) {
    return {"Use your " + name + " connection, or work on the website?",
            {"Use connection", "Use the website", "Always the website", "Not now"},
            cw::runtime::WorkAskPurposeV1::Connection};
  }
  return {"Work on the " + name + " website, or connect " + name + " first?",
          {"Use the website", "Connect " + name, "Always the website", "Not now"},
          cw::runtime::WorkAskPurposeV1::Connection};
}

ConnectionChoice read_connection_choice(std::string_view answer) {
  const std::string lower = core::utf8::ascii_lower(answer);
  if (lower == "use connection") return ConnectionChoice::Connection;
  if (lower == "use the website") return ConnectionChoice::WebsiteOnce;
  if (lower == "always the website") return ConnectionChoice::WebsiteAlways;
  if (lower.starts_with("connect ")) return ConnectionChoice::Connect;
  return ConnectionChoice::NotNow;
}

std::optional<std::uint8_t> connection_choice_decision(ConnectionChoice choice) {
  switch (choice) {
    case ConnectionChoice::WebsiteOnce: return 0;
    case ConnectionChoice::WebsiteAlways: return 1;
    case ConnectionChoice::NotNow: return 2;
    case ConnectionChoice::Connection:
    case ConnectionChoice::Connect: break;
  }
  return std::nullopt;
}

std::optional<std::string> part_row_summary(const std::optional<std::string>& summary) {
  if (!summary) return std::nullopt;
  const std::string_view first = std::string_view(*summary).substr(0, summary->find('\n'));
  if (first.empty()) return std::nullopt;
  return core::utf8::clip_with_ellipsis(first, kPartRowSummaryBytes);
}

std::string_view part_state_word(cwp::WorkPartStateV1 state) {
  switch (state) {
    case cwp::WorkPartStateV1::Done: return "done";
    case cwp::WorkPartStateV1::Stopped: return "stopped";
    default: return "could not do its job";
  }
}

std::string part_did_not_run_text(std::string_view title, cwp::WorkHelperV1 helper, std::string_view need_text) {
  return "Part " + std::string(title) + " (" + std::string(helper_display_name(helper)) + ") did not run\nIt needs " +
         std::string(need_text) +
         "; its row shows the fix. Make no object, figure, pick or task for it, and say in the reply in one sentence "
         "what the person does next.\n";
}

bool part_needs_site_retry_hint(const PartOutcome& outcome, bool public_site_part, bool pages_blocked,
                                bool has_site_key) {
  if (!public_site_part || pages_blocked || !has_site_key || !outcome.created.empty()) return false;
  if (outcome.state != cwp::WorkPartStateV1::Failed) return false;
  if (!outcome.need) return true;
  const auto* retry = std::get_if<cwp::need::Retry>(&*outcome.need);
  if (!retry) return false;
  using R = cwp::WorkPartReasonV1;
  return !retry->reason || *retry->reason == R::CouldntRead || *retry->reason == R::NotFound ||
         *retry->reason == R::NoAnswer;
}

std::string build_part_report(const PartReportInputs& inputs) {
  const PartOutcome& outcome = *inputs.outcome;
  std::string report = "Part " + std::string(inputs.title) + " (" + std::string(helper_display_name(inputs.helper)) +
                       ") " + std::string(part_state_word(outcome.state));
  if (outcome.summary && !outcome.summary->empty()) report += ": " + *outcome.summary;
  report += "\n";
  if (outcome.need) {
    report += "It needs " + std::string(inputs.need_text) +
              "; its row shows the fix. Build the result only from what was found, make no object, figure, pick or "
              "task for what it could not do, and when nothing was found say so in the reply in one sentence: that "
              "the site could not be read, never that nothing there matches.\n";
  } else if (outcome.state != cwp::WorkPartStateV1::Done) {
    report += "Build the result only from what was found; make no object, figure, pick or task for what it could "
              "not do.\n";
  }
  if (inputs.retry_site) {
    report += "Before you settle for nothing from " + *inputs.retry_site +
              ": search the web once for what the part looked for there, and read the one to three best " +
              *inputs.retry_site +
              " pages the search lists; a product or listing page often reads where the site's search did not.\n";
  }
  if (!inputs.object_lines.empty()) {
    report += "Objects it placed, which stand in the result as they are (never place another object of the same "
              "things; to line up offers of the same thing from several sites, create one new picks with them side "
              "by side and leave this one as it is):\n";
    for (const std::string& line : inputs.object_lines) report += line + "\n";
  }
  if (!inputs.native_records.empty()) {
    report += "Native records (select r keys with data.records; values remain native). A field marked unknown was "
              "not shown by the page: say it was not shown, never that it is none or not set.\n";
    report += inputs.native_records;
    if (!report.ends_with('\n')) report += "\n";
  }
  report += outcome.text;
  return report;
}

}  // namespace nomvel::app::work_lead
