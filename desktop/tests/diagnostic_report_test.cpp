// The report's details over real files (links and folders included), the sections over scripted sources, and the
// Work page-task sentences and log lines.
#include "nomvel/desktop/diagnostic_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "nomvel/desktop/work_texts.hpp"
#include "nomvel/platform/fakes.hpp"

namespace diagnostic_report_test {

using namespace nomvel::desktop;
namespace fs = std::filesystem;

TEST(LogTail, TheTailIsReadInWholeLinesAndOnlyFromARegularFile) {
  nomvel::platform::ScratchDirectory folder;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
    return folder / name;
  };
  // Two lines filling the tail exactly: the first line is whole and kept; one byte more cuts it and it goes.
  const std::string second = "second line\n";
  const std::string first = "first " + std::string(kLogTailBytes - second.size() - 7, 'x') + "\n";
  ASSERT_EQ(first.size() + second.size(), kLogTailBytes);
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"exactly the tail", first + second, {first.substr(0, first.size() - 1), "second line"}},
      {"one byte over", "0" + first + second, {"second line"}},
      {"carriage returns", "a\r\nb\r\nc", {"a", "b", "c"}},
      {"a lone carriage return stays", "a\rb\n", {"a\rb"}},
      {"invalid UTF-8", "a\xff" "b\n", {"a\xef\xbf\xbd" "b"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_log_tail(write("log.txt", c.text)), c.lines);
  }
  const std::string real = write("real.log", "kept\n");
  fs::create_symlink(real, folder / "link.log");
  fs::create_directory(folder / "folder.log");
  EXPECT_EQ(read_log_tail(real), std::vector<std::string>{"kept"});
  EXPECT_TRUE(read_log_tail(folder / "link.log").empty());
  EXPECT_TRUE(read_log_tail(folder / "folder.log").empty());
  EXPECT_TRUE(read_log_tail(folder / "missing.log").empty());
}

TEST(ReportSections, SectionsCountEveryCatalogAndShowSettingsCut) {
  std::map<std::string, std::string, std::less<>> stored = {{"ui.language", "de"},
                                                            {"ui.material", std::string(60, 'm')}};
  ReportSources sources;
  sources.extension_catalogs = std::vector<ExtensionCatalogCount>{{3, 2}, {1, 0}};
  sources.feature_enabled = [](std::string_view feature) { return feature != "notes"; };
  sources.setting = [&](std::string_view key) -> std::optional<std::string> {
    const auto found = stored.find(key);
    if (found == stored.end()) return std::nullopt;
    return found->second;
  };
  const std::vector<ReportSection> expected = {
      {"Extensions", "2 enabled, 4 installed"},
      {"Features", "AI on, Work on, Notes off, Tasks on, Time on"},
      {"Settings", "language de, appearance default, material " + std::string(48, 'm') +
                       ", tabs default, memory default"},
  };
  EXPECT_EQ(environment_sections(sources), expected);
  // Without the extension service the section is left out; a store that cannot be read shows every default.
  sources.extension_catalogs.reset();
  sources.setting = [](std::string_view) { return std::nullopt; };
  const auto without = environment_sections(sources);
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0].title, "Features");
  EXPECT_EQ(without[1].text, "language default, appearance default, material default, tabs default, memory default");
}

TEST(ReportSections, DurationsShowTheirTwoLargestUnits) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "0 s"},           {59, "59 s"},         {60, "1 min"},         {3'599, "59 min"},
               {3'600, "1 h 0 min"}, {86'399, "23 h 59 min"}, {86'400, "1 d 0 h"}, {200'000, "2 d 7 h"}};
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

TEST(WorkTexts, EachFailureHasItsSentenceAndTheLogLinesCarryTheirText) {
  const std::pair<PageTaskFailure, std::string_view> cases[] = {
      {PageTaskFailure::DecisionNotBound,
       "Work could not bind its decision to the current page state; this does not establish a site loading failure"},
      {PageTaskFailure::RefusedInPhase, "Work refused the action in this task phase"},
      {PageTaskFailure::TimedOut, "The page took too long"},
      {PageTaskFailure::ScreenshotNotBound, "Work could not safely bind a screenshot to the current page observation"},
      {PageTaskFailure::NotSettled, "The page did not settle while it was being read"},
      {PageTaskFailure::Redirected, "The page redirects elsewhere"},
      {PageTaskFailure::ActionFailed, "An action on the page did not work"},
      {PageTaskFailure::RequestNotEncoded, "Work could not encode the page request"},
      {PageTaskFailure::NavigationLeft, "The page led somewhere the read may not follow"},
      {PageTaskFailure::RecordsNotValidated,
       "Work could not validate the extracted records; this does not mean the page had fewer matches"},
      {PageTaskFailure::TooLittleEvidence, "Work did not obtain enough page evidence to extract the requested records"},
      {PageTaskFailure::AuthorityNotValidated, "Work could not validate the page operation's authority"},
      {PageTaskFailure::RefusedActionRepeated, "The page agent kept proposing an action the page refuses"},
      {PageTaskFailure::NoProgress, "The page stopped showing new information"},
      {PageTaskFailure::StepBudgetSpent, "The page needed more steps than one read allows"},
      {PageTaskFailure::ResultNotKept, "Work could not preserve the extracted page result"},
      {PageTaskFailure::ContractBroken, "Work could not validate its internal page-task contract"},
      {static_cast<PageTaskFailure>(200), "The page could not be read"},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(page_task_reason_text(failure), text);
  EXPECT_EQ(lead_run_event_line("kind=step n=3"), "work: phase=lead event=kind=step n=3");
  EXPECT_EQ(agent_browser_refusal_line(" x=1\tsame "), "work: phase=agent_browser refused= x=1\tsame ");
}

}  // namespace diagnostic_report_test
