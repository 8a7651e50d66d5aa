/*
 * Checks and reshapes the arguments of the lead's tool calls before they are acted on: questions,
 * titles, closing words, follow-ups and records. Most functions only read their JSON and give back
 * a value, an empty optional or a refusal text. Two rules need memory across calls, the read and
 * search caps and the single title refusal; both are kept in the lead state and changed inside its
 * `with`.
 */
#include "dispatch.hpp"

#include <algorithm>
#include <ranges>

#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/step_facts.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace utf8 = ::nomvel::core::utf8;

// Trimmed and clipped texts, each once and none empty, at most `keep` of them.
std::vector<std::string> dispatch_distinct_clipped(const std::vector<std::string>& texts, std::size_t limit,
                                                   std::size_t keep, bool strip_marks) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    if (out.size() == keep) break;
    const std::string plain = strip_marks ? strip_markdown_marks(text) : text;
    std::string clipped = core::utf8::clip_with_ellipsis(utf8::trim_white_space(plain), limit);
    // Duplicates are looked for after clipping, so two texts that differ only beyond the limit
    // count as one. Skipped texts do not use up a place among the `keep`.
    if (clipped.empty() || std::ranges::find(out, clipped) != out.end()) continue;
    out.push_back(std::move(clipped));
  }
  return out;
}

bool dispatch_title_edge(char c) { return c == '.' || c == '!' || c == '?'; }

// The title without marks and without blanks, full stops, exclamation and question marks at either end.
std::string dispatch_clean_title(std::string_view text) {
  const std::string plain = strip_markdown_marks(text);
  std::string_view rest = plain;
  // Repeats because each cut can bare more to trim: "Plan. !" becomes "Plan. ", then "Plan", and
  // the next round changes nothing and ends. A title of marks alone ends up empty.
  for (;;) {
    const std::string_view trimmed = utf8::trim_white_space(rest);
    std::string_view cut = trimmed;
    while (!cut.empty() && dispatch_title_edge(cut.front())) cut.remove_prefix(1);
    while (!cut.empty() && dispatch_title_edge(cut.back())) cut.remove_suffix(1);
    if (cut == rest) break;
    rest = cut;
  }
  return std::string(rest);
}

// Words are runs without white space, as the Work title check counts them.
std::size_t dispatch_title_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c) break;
    const bool space = utf8::is_white_space(*c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

}  // namespace

bool count_lead_read_or_search(LeadState& lead, bool is_search) {
  return lead.with([&](LeadStateData& data) {
    std::uint32_t& count = is_search ? data.searches : data.reads;
    // The value before the increment decides: with a cap of 8, the eighth read sees 7 and passes,
    // the ninth sees 8 and is refused. Refused calls are counted too, and the count stops at its
    // maximum so that it cannot wrap to zero and open the cap again.
    const std::uint32_t before = count;
    if (count < UINT32_MAX) ++count;
    return before < (is_search ? kLeadSearchesMax : kLeadReadsMax);
  });
}

// Changes `query` in place and leaves `freshness` where it is, so it must run once per call; a
// second run would add the suffix twice. "asio channels" with week becomes "asio channels (past
// week)". Without both texts nothing changes.
void apply_search_freshness(nlohmann::json& arguments) {
  if (!arguments.is_object()) return;
  const auto query = arguments.find("query");
  const auto freshness = arguments.find("freshness");
  if (query == arguments.end() || !query->is_string() || freshness == arguments.end() || !freshness->is_string()) {
    return;
  }
  const std::string& period = freshness->get_ref<const std::string&>();
  const std::string_view suffix = period == "day"     ? " (past day)"
                                  : period == "week"  ? " (past week)"
                                  : period == "month" ? " (past month)"
                                                      : " (past year)";
  *query = query->get<std::string>() + std::string(suffix);
}

std::optional<std::string> text_argument(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::variant<RunQuestion, std::string> lead_ask_question(const nlohmann::json& arguments) {
  const std::optional<std::string> question = text_argument(arguments, "question");
  if (!question || question->empty()) return std::string(kQuestionRequiredText);
  // A text that is not UTF-8 has no character count; it cannot be shown either.
  const std::optional<std::size_t> chars = utf8::count_chars(*question);
  if (!chars || *chars > kAskQuestionMaxChars) return std::string(kQuestionTooLongText);
  const nlohmann::json* options =
      arguments.contains("options") ? &arguments.at("options") : static_cast<const nlohmann::json*>(nullptr);
  return RunQuestion{*question,
                     dispatch_distinct_clipped(text_list_argument(options), kAskOptionMaxBytes, kAskOptionsMax, false),
                     cw::runtime::WorkAskPurposeV1::Question};
}

std::string folder_allow_question(std::string_view folder, std::optional<std::string_view> why) {
  std::string text = "Allow " + std::string(folder) + "?";
  // The blank comes with the reason, so a missing or empty one leaves just "Allow ~/Documents?".
  if (why && !why->empty()) text += " " + core::utf8::clip_with_ellipsis(*why, kFolderWhyMaxBytes);
  return text;
}

bool work_awaits_name(const LeadRun& lead) { return lead.work_text.find(kUnnamedWorkLine) != std::string::npos; }

// A title that passes the check names the work at any attempt and does not touch the flag. A bad
// or missing one is refused once, then let through without a name, so a model that cannot find a
// title is not held up for good.
TitleVerdict check_first_request_title(LeadRun& lead, const nlohmann::json* title) {
  if (!work_awaits_name(lead)) return TitlePasses{};
  const std::string cleaned =
      title && title->is_string() ? dispatch_clean_title(title->get_ref<const std::string&>()) : std::string();
  if (!cleaned.empty() && core::work::runtime::check_finish_title(cleaned) == cw::kAccepted) {
    return TitleNamesWork{cleaned};
  }
  // Reads and sets the flag in one step under the state's `with`, so only one caller can see it
  // unset.
  const bool first = lead.state.with([](LeadStateData& data) { return !std::exchange(data.title_rule_used, true); });
  if (!first) return TitlePasses{};
  if (cleaned.empty()) return TitleRefused{std::string(kEmptyTitleText)};
  // Falls back to the byte count when the title has no character count.
  const std::size_t chars = utf8::count_chars(cleaned).value_or(cleaned.size());
  return TitleRefused{"Not finished: title has " + std::to_string(dispatch_title_words(cleaned)) + " words and " +
                      std::to_string(chars) + " characters; the limit is " + std::to_string(kTitleWordsMax) +
                      " words and " + std::to_string(kTitleCharsMax) +
                      " characters, one line: a noun phrase such as Compiler learning plan"};
}

std::optional<std::string> finish_say(const nlohmann::json& arguments) {
  const std::optional<std::string> say = text_argument(arguments, "say");
  if (!say) return std::nullopt;
  // Marks go first, then outer blanks, then the clip, so the limit is spent on text that will be
  // shown.
  std::string clipped =
      core::utf8::clip_with_ellipsis(utf8::trim_white_space(strip_markdown_marks(*say)), kFinishSayMaxBytes);
  if (clipped.empty()) return std::nullopt;
  return clipped;
}

std::vector<std::string> finish_followups(const nlohmann::json& arguments) {
  const nlohmann::json* listed = arguments.is_object() && arguments.contains("followups")
                                     ? &arguments.at("followups")
                                     : static_cast<const nlohmann::json*>(nullptr);
  return dispatch_distinct_clipped(text_list_argument(listed), kFollowupMaxBytes, kFollowupsMax, true);
}

// The caller must have checked that `reply` is there, as `at` throws without it. Replies are
// compared as dumped JSON, which sorts object keys, so the order in which the model wrote them
// makes no difference.
bool finish_reply_matches(const LeadStateData& state, const nlohmann::json& arguments) {
  const nlohmann::json* sources = arguments.contains("reply_sources") ? &arguments.at("reply_sources") : nullptr;
  return state.reply_argument == arguments.at("reply").dump() && state.reply_sources == text_list_argument(sources);
}

std::vector<std::string> record_texts(const nlohmann::json& records) {
  std::vector<std::string> out;
  // Records that are not a list are kept as one text, so a repeated finish can still be compared
  // with them.
  if (!records.is_array()) {
    out.push_back(records.dump());
    return out;
  }
  for (const nlohmann::json& record : records) out.push_back(record.dump());
  return out;
}

std::shared_ptr<LeadToolProvider> provider_for_tool(const std::vector<std::shared_ptr<LeadToolProvider>>& providers,
                                                    std::string_view name, WorkRunHandle& run) {
  // The first provider that lists the name wins. The lists are asked for with this run and the
  // lead as caller, so the answer may differ between runs.
  for (const auto& provider : providers) {
    for (const ToolSpec& tool : provider->tools(ToolCallerKind::Lead, run)) {
      if (tool.name == name) return provider;
    }
  }
  return nullptr;
}

}  // namespace nomvel::app::work_lead
