// Step outcome texts. Every text here came from a page, an engine or a command: each is cut at its limit on a
// character boundary before it joins the model's input.

#include "nomvel/app/work_lead/step_outcome.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/search/engines.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace u8 = ::nomvel::core::utf8;
namespace search_engines = ::nomvel::core::search;

std::string_view step_outcome_engine_name(const std::optional<std::string>& id) {
  if (!id) return "the search engine";
  const auto engine = search_engines::parse_search_engine_id(*id);
  if (!engine) return "the search engine";
  switch (*engine) {
    case search_engines::SearchEngine::Google: return "Google";
    case search_engines::SearchEngine::DuckDuckGo: return "DuckDuckGo";
    case search_engines::SearchEngine::Bing: return "Bing";
    case search_engines::SearchEngine::Brave: return "Brave Search";
    case search_engines::SearchEngine::Custom: return "Custom search";
  }
  return "the search engine";
}

std::string step_outcome_answered_search(WorkRunHandle& run, const seams::StoredSearch& search) {
  std::string text;
  const std::size_t chars = u8::count_chars(search.answer).value_or(0);
  text = chars <= kSearchAnswerChars ? search.answer : std::string(u8::first_chars(search.answer, kSearchAnswerChars));
  text += "\nSources:\n";
  std::vector<std::string_view> shown;
  for (std::size_t i = 0; i < search.sources.size() && shown.size() < kSearchSourcesShown; ++i) {
    const seams::SearchResultEntry& source = search.sources[i];
    if (std::find(shown.begin(), shown.end(), source.address) != shown.end()) continue;
    shown.push_back(source.address);
    const std::string key = mint_source_key(run, search.read, static_cast<std::uint16_t>(i + 1), source.address);
    remember_page_url(run, source.address);
    text += "[" + key + "] " + u8::clip_with_ellipsis(source.title, kSearchSourceTitleBytes) + " \u2014 " +
            source.address + "\n";
  }
  return text;
}

std::string step_outcome_local(WorkRunHandle& run, const seams::StoredLocalOutput& output) {
  const std::string key = mint_source_key(run, output.read, output.item, std::nullopt);
  if (!output.command) return "[" + key + "] " + u8::clip_with_ellipsis(output.text, kLocalOutputBytes) + "\n";
  const std::string code = output.exit_code ? std::to_string(*output.exit_code) : std::string("none");
  return "[" + key + "] exit " + code + "\n" + u8::clip_with_ellipsis(output.text, kLocalOutputBytes);
}

std::string_view step_outcome_held_end(seams::HeldActionEnd end) {
  switch (end) {
    case seams::HeldActionEnd::Declined: return "they declined";
    case seams::HeldActionEnd::Done: return "done";
    case seams::HeldActionEnd::NotDecided: return "not decided";
    case seams::HeldActionEnd::ApprovedIncomplete: return "approved, but it did not complete";
  }
  return "not decided";
}

// The text without its trailing outcome lines.
std::string step_outcome_without_lines(std::string_view text, const std::vector<std::string>& lines) {
  std::string_view rest = text;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    if (rest.ends_with(*line)) rest.remove_suffix(line->size());
  }
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  return std::string(rest);
}

}  // namespace

std::string render_search_results(WorkRunHandle& run, const seams::StoredSearch& search) {
  std::string text = fmt::format(
      "Results from {}, in its order. Snippets are the engine's, not the pages': web_fetch the best pages before you "
      "rely on them.\n",
      step_outcome_engine_name(search.engine_id));
  const std::size_t shown = std::min(search.results.size(), kSearchResultsShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const seams::SearchResultEntry& result = search.results[i];
    const std::string key = mint_source_key(run, search.read, static_cast<std::uint16_t>(i + 1), result.address);
    remember_page_url(run, result.address);
    text += fmt::format("{}. [{}] {} \u2014 {}\n", i + 1, key,
                        u8::clip_with_ellipsis(result.title, kSearchResultTitleBytes), result.address);
    if (result.snippet) text += "   " + u8::clip_with_ellipsis(*result.snippet, kSearchSnippetBytes) + "\n";
  }
  return text;
}

std::string page_step_diagnostic_line(const seams::StepResult& result, std::string_view site) {
  const seams::StepMeasures measures = result.measures.value_or(seams::StepMeasures{0, 0, 0, 0, 0, 0, kNoMeasuresOutcome});
  return fmt::format(
      "work: phase=page site={} task={} status={} wall_ms={} calls={} actions={} tokens={} records={} artifacts={} "
      "outcome={}",
      site, result.task, result.state, measures.wall_ms, measures.calls, measures.actions, measures.tokens,
      measures.records, measures.artifacts, measures.outcome);
}

StepOutcomeText render_step_outcome(WorkRunHandle& run, const seams::StepOutcomeState& state,
                                    const seams::StepResult& result, seams::StepOutcomeLines& lines) {
  const bool done = result.state == seams::kStepStateDone;
  const std::vector<std::string> outcome_lines =
      result.kind == seams::StepResultKind::PageTask && result.text ? lines.outcome_lines_in_text(*result.text)
                                                                     : std::vector<std::string>{};
  std::string text;
  if (!done) {
    text = result.state == seams::kStepStateLost ? "Lost" : result.state == seams::kStepStateStopped ? "Stopped" : "Failed";
    if (result.text) text += ": " + step_outcome_without_lines(*result.text, outcome_lines);
    text += "\n";
  }
  const std::size_t state_line = text.size();
  for (const seams::StepDecision& decision : result.decisions) {
    if (const auto* answer = std::get_if<seams::SiteAnswerDecision>(&decision)) {
      text += "The person answered the site question: " + answer->answer + "\n";
    } else {
      const auto& held = std::get<seams::HeldActionDecision>(decision);
      text += "Held for the person on " + held.site + ": " + held.what + " \u2014 " +
              std::string(step_outcome_held_end(held.end)) + "\n";
    }
  }
  switch (result.kind) {
    case seams::StepResultKind::WebSearch:
    case seams::StepResultKind::LeadSearch: {
      const auto search = std::find_if(state.searches.begin(), state.searches.end(),
                                       [&](const seams::StoredSearch& s) { return s.step == result.step; });
      if (search != state.searches.end()) {
        text += search->results_page ? render_search_results(run, *search) : step_outcome_answered_search(run, *search);
      }
      break;
    }
    case seams::StepResultKind::Local:
      for (const seams::StoredLocalOutput& output : state.outputs) {
        if (output.step == result.step) text += step_outcome_local(run, output);
      }
      if (done && result.text) text += *result.text;
      break;
    case seams::StepResultKind::PageTask: {
      base::write_work_diagnostic(page_step_diagnostic_line(result, result.address.value_or("")));
      if (done) {
        if (outcome_lines.empty()) text += "The page gave nothing usable.\n";
        if (result.text) {
          const std::size_t separator = result.text->find(" \u00b7 ");
          if (separator != std::string::npos) {
            text += step_outcome_without_lines(std::string_view(*result.text).substr(separator + 4), outcome_lines) +
                    "\n";
          }
        }
      }
      for (const std::string& line : outcome_lines) text += line + "\n";
      break;
    }
    case seams::StepResultKind::Other:
      if (done && result.text) text += *result.text;
      break;
  }
  if (text.empty()) text = "Done";
  // A bare state word is the whole answer: a step that produced nothing reads "Failed", not a line of it.
  if (!done && text.size() == state_line && !result.text) text.pop_back();
  return {std::move(text), !done};
}

}  // namespace nomvel::app::work_lead
