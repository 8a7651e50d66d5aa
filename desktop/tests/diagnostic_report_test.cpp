// The report's details over real files (links and folders included), the sections over scripted sources, and the
// Work page-task sentences and log lines.
#include "nomvel/desktop/diagnostic_report.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <memory>

#include "nomvel/desktop/log_redaction.hpp"
#include "nomvel/desktop/work_texts.hpp"
#include "nomvel/platform/fakes.hpp"

namespace diagnostic_report_test {

using namespace nomvel::desktop;
namespace fs = std::filesystem;

TEST(LogTail, TheTailIsReadInWholeLinesAndOnlyFromARegularFile) {
  nomvel::platform::ScratchDirectory folder;
  // The temporary stream closes at its semicolon, so the text is on disk before the path is
  // returned. Opening truncates, which lets the loop below reuse log.txt for each case.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
    return folder / name;
  };
  // Two lines filling the tail exactly: the first line is whole and kept; one byte more cuts it and it goes.
  const std::string second = "second line\n";
  // The 7 covers the six characters of "first " and the closing newline. With a tail of 196,608
  // bytes and a second line of 12, the filler is 196,589 x's.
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
    // In the "one byte over" case the last kLogTailBytes bytes still begin with "first ", but that
    // line has lost its leading "0", so it must not pass for a whole one.
    EXPECT_EQ(read_log_tail(write("log.txt", c.text)), c.lines);
  }
  // The link leads to this readable file, so an empty answer for link.log can only come from its
  // being a link, not from missing content.
  const std::string real = write("real.log", "kept\n");
  fs::create_symlink(real, folder / "link.log");
  fs::create_directory(folder / "folder.log");
  EXPECT_EQ(read_log_tail(real), std::vector<std::string>{"kept"});
  EXPECT_TRUE(read_log_tail(folder / "link.log").empty());
  EXPECT_TRUE(read_log_tail(folder / "folder.log").empty());
  EXPECT_TRUE(read_log_tail(folder / "missing.log").empty());
}

TEST(ReportSections, SectionsCountEveryCatalogAndShowSettingsCut) {
  // The 60-character value is longer than the 48 characters the section shows of a setting. The
  // transparent std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> stored = {{"ui.language", "de"},
                                                            {"ui.material", std::string(60, 'm')}};
  ReportSources sources;
  // Each pair holds the installed count and then the enabled count, summed over the catalogs: 3 +
  // 1 = 4 installed, 2 + 0 = 2 enabled.
  sources.extension_catalogs = std::vector<ExtensionCatalogCount>{{3, 2}, {1, 0}};
  sources.feature_enabled = [](std::string_view feature) { return feature != "notes"; };
  // A key missing from the map gives nullopt, which the section prints as "default". That is how
  // appearance, tabs and memory get their text below.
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
  // With the catalogs reset only two sections remain, so Features moves to index 0 and Settings to
  // index 1.
  const auto without = environment_sections(sources);
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0].title, "Features");
  EXPECT_EQ(without[1].text, "language default, appearance default, material default, tabs default, memory default");
}

// What is left below the last shown unit is dropped, not rounded: 200,000 s is 2 days (172,800 s)
// and 27,200 s, which gives 7 h and discards 2,000 s. Minutes stand alone under an hour, while
// hours and days keep a zero second unit.
TEST(ReportSections, DurationsShowTheirTwoLargestUnits) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "0 s"},           {59, "59 s"},         {60, "1 min"},         {3'599, "59 min"},
               {3'600, "1 h 0 min"}, {86'399, "23 h 59 min"}, {86'400, "1 d 0 h"}, {200'000, "2 d 7 h"}};
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

TEST(WorkTexts, EachFailureHasItsSentenceAndTheLogLinesCarryTheirText) {
  // The last entry casts a number that matches none of the reasons listed before it, and expects
  // the general sentence instead of an empty text.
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
  // The leading space, the tab and the trailing space must come through unchanged: the line adds
  // its prefix and does not trim or escape the text.
  EXPECT_EQ(agent_browser_refusal_line(" x=1\tsame "), "work: phase=agent_browser refused= x=1\tsame ");
}

// ---- The crash and log sections over real files --------------------------------------------------------------------

struct SectionFolder {
  nomvel::platform::ScratchDirectory folder;
  // A fixed present that gather passes on, so the ages in the crash cases are exact to the second
  // and do not depend on when the test runs.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
    return folder / name;
  }
  // Sets only the modification time; UTIME_OMIT leaves the access time as it is. With flags 0 the
  // call follows links. It returns void because gtest's fatal assertions require that.
  void date(const fs::path& path, std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  ReportSections gather() {
    RedactionContext context;
    return gather_report_sections(folder.path(), context, now);
  }
};

std::string numbered_lines(const std::string& prefix, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

TEST(ReportSections, TheCrashNoteCountsOnlyWhenItIsARecentRegularFile) {
  struct Case {
    const char* what;
    std::chrono::seconds age;  // negative: dated in the future
    bool link;
    bool shown;
  };
  // Thirty days are 30 × 86,400 = 2,592,000 seconds. That age is still shown and one second more
  // is not, so the limit is inclusive.
  const Case cases[] = {
      {"an hour old", std::chrono::seconds(3'600), false, true},
      {"exactly 30 days old", std::chrono::seconds(2'592'000), false, true},
      {"older than 30 days", std::chrono::seconds(2'592'001), false, false},
      {"dated in the future", std::chrono::seconds(-60), false, false},
      {"a link to a note", std::chrono::seconds(3'600), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SectionFolder files;
    std::string note;
    // Each round writes a frame, an empty line and a line of spaces. Blank lines must neither
    // appear nor use up the note's line limit, or fewer than 24 frames would be shown.
    for (int i = 1; i <= 100; ++i) note += "frame " + std::to_string(i) + "\n\n   \n";
    const fs::path written = files.write(c.link ? "real.txt" : "last-crash.txt", note);
    // The real file gets its date before the link to it exists. The linked note is an hour old, so
    // its age alone would not hide it.
    files.date(written, files.now - c.age);
    if (c.link) fs::create_symlink(written, files.folder / "last-crash.txt");
    const ReportSections sections = files.gather();
    if (!c.shown) {
      EXPECT_TRUE(sections.crash.empty());
      continue;
    }
    // One heading and the first 24 of the 100 frames. The note is cut at its end, unlike the log,
    // which keeps its newest lines.
    ASSERT_EQ(sections.crash.size(), 25u);
    EXPECT_EQ(sections.crash.front(), "Last crash, " + format_utc_time(std::chrono::duration_cast<std::chrono::seconds>(
                                                          (files.now - c.age).time_since_epoch()).count()) + ":");
    EXPECT_EQ(sections.crash[1], "frame 1");
    EXPECT_EQ(sections.crash.back(), "frame 24");
  }
}

TEST(ReportSections, TheLogShowsTheArchivesEndBeforeTheCurrentFileWithinItsBounds) {
  {
    SectionFolder files;
    files.write("nomvel.log", numbered_lines("current ", 120));
    files.write("nomvel.1.log", numbered_lines("archive ", 1'000));
    const auto log = files.gather().log;
    ASSERT_EQ(log.size(), 300u);
    EXPECT_EQ(log.front(), "archive 821");
    EXPECT_EQ(log[179], "archive 1000");
    EXPECT_EQ(log[180], "current 1");
    EXPECT_EQ(log.back(), "current 120");
  }
  {
    // 300 lines of 200 bytes pass the 40,960 bytes: the oldest go until the rest fits.
    SectionFolder files;
    std::string text;
    // Every line is 199 letters and a newline, 60,000 bytes in all. The letter changes from line
    // to line, so the check on the last line can tell which end was kept.
    for (int i = 0; i < 300; ++i) text += std::string(199, static_cast<char>('a' + i % 26)) + "\n";
    files.write("nomvel.log", text);
    const auto log = files.gather().log;
    std::size_t bytes = 0;
    // The added 1 is the line's newline, which counts towards the limit: 204 lines take 40,800
    // bytes, and a 205th would make 41,000.
    for (const auto& line : log) bytes += line.size() + 1;
    EXPECT_EQ(log.size(), 40'960u / 200u);
    EXPECT_LE(bytes, 40'960u);
    EXPECT_EQ(log.back(), std::string(199, static_cast<char>('a' + 299 % 26)));
  }
  {
    // A 300 KB log: read from its last 196,608 bytes, the cut first line left out.
    SectionFolder files;
    std::string text;
    for (int i = 0; text.size() < 300'000; ++i) text += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    files.write("nomvel.log", text);
    const auto tail = read_log_tail(files.folder / "nomvel.log");
    const std::string read = text.substr(text.size() - kLogTailBytes);
    const std::size_t first_break = read.find('\n');
    // The expected line is cut from the text itself, just after the first break in its last
    // kLogTailBytes bytes. Comparing with the newline included shows that the line is whole and
    // not a prefix.
    EXPECT_EQ(tail.front() + "\n", read.substr(first_break + 1, tail.front().size() + 1));
    // Lines of about 51 bytes reach the 300-line limit at roughly 15 KB, so here the line count
    // decides and not the byte limit.
    EXPECT_EQ(files.gather().log.size(), 300u);
  }
  {
    SectionFolder files;
    EXPECT_TRUE(files.gather().log.empty());
    // No folder at all gives an empty log too. Dereferencing the unique_ptr yields an lvalue
    // context that lives until the full expression ends.
    EXPECT_TRUE(gather_report_sections(std::nullopt, *std::make_unique<RedactionContext>(), files.now).log.empty());
  }
}

}  // namespace diagnostic_report_test
