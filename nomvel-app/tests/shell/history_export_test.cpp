/*
 * Checks that export_history_csv reads a whole history from the paged store port and writes it as
 * CSV text. Each page is asked for with the last id of the one before, and the port's list of
 * cursors shows how many reads were made and where each began. Injected failures show which reads
 * are tried again and which end the export without text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/shell/history_export.hpp"
#include "shell/history_port.hpp"

namespace history_export_test {

using namespace nomvel::app;
using nomvel::app::test_support::HistoryPort;
using Failure = HistoryPageReadFailure;

const nomvel::core::ids::ProfileId kProfile(nomvel::core::Ulid{1, 1});

// Counts the header too, so n rows give n + 1. It relies on no field holding a raw line feed.
std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

TEST(HistoryExport, ReadsPagesOf200UntilAShortPage) {
  const struct {
    std::int64_t rows;
    std::size_t reads;
    // A full page cannot show that it was the last: 200 rows need a second, empty read, while 199
    // end after one.
    std::size_t lines;
  } cases[] = {{0, 1, 1}, {1, 1, 2}, {199, 1, 200}, {200, 2, 201}, {400, 3, 401}, {401, 3, 402}};
  for (const auto& c : cases) {
    HistoryPort port(c.rows);
    const auto text = export_history_csv(port, kProfile);
    ASSERT_TRUE(text) << c.rows;
    EXPECT_EQ(port.reads.size(), c.reads) << c.rows;
    EXPECT_EQ(lines_of(*text), c.lines) << c.rows;
  }
  HistoryPort port(400);
  ASSERT_TRUE(export_history_csv(port, kProfile));
  // The pages are 400 to 201, then 200 to 1, then an empty one before id 1.
  EXPECT_EQ(port.reads, (std::vector<std::optional<std::int64_t>>{std::nullopt, 201, 1}));
}

TEST(HistoryExport, StopsAt250000Rows) {
  HistoryPort port(250'001, "u", "t");
  const auto text = export_history_csv(port, kProfile);
  ASSERT_TRUE(text);
  // 250,000 / 200 = 1,250 full pages; the row left over does not cause another read.
  EXPECT_EQ(port.reads.size(), 1'250u);
  EXPECT_EQ(lines_of(*text), 250'001u);  // the header and 250,000 rows
}

TEST(HistoryExport, WritesTheHeaderTimesAndGuardedFields) {
  // The leading "=" gets an apostrophe so that a spreadsheet does not run the title as a formula.
  // The address is quoted for its comma.
  HistoryPort port(1, "https://a.example/?q=1,2", "=x");
  EXPECT_EQ(export_history_csv(port, kProfile),
            "date,title,url\r\n1970-01-01T00:00:01Z,\"'=x\",\"https://a.example/?q=1,2\"\r\n");
  // The literal is split because "b" is a hex digit and would otherwise become part of the \x01
  // escape.
  HistoryPort controls(1, "https://a.example/", "a\x01" "b\nc");
  EXPECT_EQ(export_history_csv(controls, kProfile), "date,title,url\r\n1970-01-01T00:00:01Z,a b c,https://a.example/\r\n");
}

TEST(HistoryExport, AHandOverOrTimeOutIsReadOnceMore) {
  using Cursors = std::vector<std::optional<std::int64_t>>;
  const struct {
    const char* name;
    std::int64_t rows;
    std::vector<std::optional<Failure>> failures;
    bool exported;
    // A repeated cursor is the second try of the same page.
    Cursors reads;
  } cases[] = {
      {"timed out once", 150, {Failure::timed_out}, true, {std::nullopt, std::nullopt}},
      {"not handed over once", 150, {Failure::unreachable}, true, {std::nullopt, std::nullopt}},
      {"timed out twice", 150, {Failure::timed_out, Failure::timed_out}, false, {std::nullopt, std::nullopt}},
      {"second page twice", 250, {std::nullopt, Failure::unreachable, Failure::timed_out}, false, {std::nullopt, 51, 51}},
      {"second page once", 250, {std::nullopt, Failure::timed_out}, true, {std::nullopt, 51, 51}},
      {"refused", 150, {Failure::refused}, false, {std::nullopt}},
      {"reply dropped", 150, {Failure::not_served}, false, {std::nullopt}},
  };
  for (const auto& c : cases) {
    HistoryPort port(c.rows);
    port.failures.assign(c.failures.begin(), c.failures.end());
    const auto text = export_history_csv(port, kProfile);
    EXPECT_EQ(text.has_value(), c.exported) << c.name;
    if (text) {
      // The exact count shows that a page read again neither loses nor doubles rows.
      EXPECT_EQ(lines_of(*text), static_cast<std::size_t>(c.rows) + 1) << c.name;
    }
    EXPECT_EQ(port.reads, c.reads) << c.name;
  }
}

}  // namespace history_export_test
