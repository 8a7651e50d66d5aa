// Step outcome texts. Every text here came from a page, an engine or a command: each is cut at its limit on a
// character boundary before it joins the model's input.

#include "nomvel/app/work_lead/step_outcome.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "nomvel/app/work_lead/lead_helpers.hpp"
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

std::string step_outcome_value(const seams::PageValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* real = std::get_if<double>(&value)) return fmt::format("{}", *real);
  return std::get<bool>(value) ? "yes" : "no";
}

std::string step_outcome_values(const std::vector<std::pair<std::string, seams::PageValue>>& values) {
  std::string text;
  for (const auto& [name, value] : values) text += " \u00b7 " + name + ": " + step_outcome_value(value);
  return text;
}

}  // namespace

std::string render_record_media_lines(WorkRunHandle& run, seams::PageRecordStore& records,
                                      const std::vector<seams::StoredPageMedia>& media,
                                      const seams::PageRecordEntry& record) {
  std::string text = record.title;
  if (record.note) text += " \u2014 " + *record.note;
  if (record.address) {
    text += " \u00b7 url " + records.record_url_note(record, *record.address);
    remember_page_url(run, *record.address);
  }
  for (const std::string& photo : record.photos) {
    text += "\n \u00b7 photo " + photo;
    remember_page_url(run, photo);
  }
  if (record.photos.empty()) {
    const std::optional<std::size_t> picked = records.pick_record_image(record, media);
    if (picked && *picked < media.size()) {
      const seams::StoredPageMedia& image = media[*picked];
      text += "\n \u00b7 photo " + image.address + " [" + image.key + "]";
      remember_page_url(run, image.address);
    }
  }
  return text;
}

std::string render_step_records(WorkRunHandle& run, seams::PageRecordStore& records, const seams::PageRecordGroup& group,
                                const std::vector<seams::StoredPageMedia>& media, std::string_view source_key,
                                std::string_view address) {
  const std::vector<std::optional<std::string>> keys = records.register_page_records(group, source_key);
  remember_page_url(run, address);
  std::string text = group.page_title + " (" + std::string(source_key) + ")";
  if (group.fields) text += " [" + fmt::format("{}", fmt::join(*group.fields, ", ")) + "]";
  text += "\n";
  if (!group.items_instead) {
    const std::size_t shown = std::min({group.records.size(), group.reported, kPageRecordsShown});
    for (std::size_t i = 0; i < shown; ++i) {
      const seams::PageRecordEntry& record = group.records[i];
      const std::string key = i < keys.size() && keys[i] ? *keys[i] : std::string("unregistered");
      text += "- record " + key + ": " + render_record_media_lines(run, records, media, record) +
              step_outcome_values(record.values) + "\n";
    }
  }
  for (const std::string& note : group.notes) text += "Note: " + note + "\n";
  if (group.items_instead) {
    for (std::size_t i = 0; i < std::min(group.items.size(), kPageRecordsShown); ++i) {
      text += "- " + render_record_media_lines(run, records, media, group.items[i]) +
              step_outcome_values(group.items[i].values) + "\n";
    }
    for (std::size_t i = 0; i < std::min(group.links.size(), kPageRecordsShown); ++i) {
      const seams::PageLink& link = group.links[i];
      text += "\u2022 " + link.text;
      if (link.detail) text += " (" + *link.detail + ")";
      text += step_outcome_values(link.values) + "\n";
    }
  }
  return text;
}

std::string render_answered_search(WorkRunHandle& run, const seams::StoredSearch& search) {
  return step_outcome_answered_search(run, search);
}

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

std::vector<std::string> TextOutcomeLines::outcome_lines_in_text(std::string_view text) {
  const OutcomeSplit split = work_lead::outcome_lines_in_text(text);
  return {split.lines.begin(), split.lines.end()};
}

StepOutcomeText render_step_outcome(WorkRunHandle& run, const seams::StepOutcomeState& state,
                                    const seams::StepResult& result, seams::StepOutcomeLines& lines,
                                    seams::PageRecordStore& records) {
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
      const std::string address = result.address.value_or("");
      std::optional<std::string> site;
      if (run.site_names && !address.empty()) site = run.site_names->registrable_site_of_url(address);
      base::write_work_diagnostic(page_step_diagnostic_line(result, site ? *site : address));
      const auto page = std::find_if(state.pages.begin(), state.pages.end(),
                                     [&](const seams::StoredPage& p) { return p.step == result.step; });
      const bool grouped = page != state.pages.end() && !page->groups.empty();
      if (grouped) {
        const std::string key = result.source_key   ? *result.source_key
                                : page->source_key ? *page->source_key
                                                   : mint_source_key(run, page->read, 1, page->address);
        for (const seams::PageRecordGroup& group : page->groups) {
          text += render_step_records(run, records, group, page->media, key, page->address);
        }
      }
      if (done) {
        if (!grouped && outcome_lines.empty()) text += "The page gave nothing usable.\n";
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
