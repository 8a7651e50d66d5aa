// The label rule of native menu entries and the argument rules of the media commands, on the texts a front-end or
// a page can send.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "nomvel/desktop/command_guards.hpp"
#include "nomvel/desktop/menu_commands.hpp"

namespace nomvel::desktop {
namespace command_guards_test {

// The rows fix the order of the steps: trim, fall back to "Extension" when nothing is left, cut to
// 64 characters, then double.
TEST(MenuLabelText, TrimsCutsAndDoublesAmpersands) {
  struct Case {
    std::string name;
    std::string label;
  };
  // Trimming covers Unicode spaces such as U+00A0 and U+3000. In the accented row 65 characters
  // are cut to 64, and the last two-byte letter stays whole.
  const Case cases[] = {
      {" a&b ", "a&&b"},
      {"\t\u00a0 \n", "Extension"},
      {"", "Extension"},
      {"&&", "&&&&"},
      {std::string(70, 'x'), std::string(64, 'x')},
      // Cut by characters, not bytes, before the doubling: 64 ampersands become 128 bytes.
      {std::string(70, '&'), std::string(128, '&')},
      {std::string(63, 'x') + "\u00e9\u00e9", std::string(63, 'x') + "\u00e9"},
      {"  Reader\u3000", "Reader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(menu_label_text(c.name), c.label);
  }
}

TEST(RemoteMediaStem, TakesTheLastPathSegmentOrFallsBack) {
  struct Case {
    std::string address;
    std::string stem;
  };
  // Trailing slashes are skipped, and the query and fragment do not count as part of the name. A
  // segment of 120 characters is kept, while 121 gives the fallback and not a shortened name.
  const Case cases[] = {
      {"https://example.org/a/b/", "b"},
      {"https://example.org/", "image"},
      {"https://example.org", "image"},
      {"https://example.org/photos/cat.png?size=2#top", "cat.png"},
      {"https://example.org//", "image"},
      {"https://example.org/a/" + std::string(120, 's'), std::string(120, 's')},
      {"https://example.org/a/" + std::string(121, 's'), "image"},
      {"data:image/png;base64,AAAA", "image"},
      {"not an address", "image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(remote_media_stem(c.address), c.stem);
  }
}

TEST(TodayText, WritesTheUtcDateWithLeadingZeros) {
  using std::chrono::sys_days;
  struct Case {
    std::chrono::system_clock::time_point now;
    std::string text;
  };
  // The row at 23:59 still belongs to 9 March in UTC; a zone ahead of UTC would already show the
  // 10th.
  const Case cases[] = {
      {sys_days{std::chrono::year{1970} / 1 / 1}, "1970-01-01"},
      {sys_days{std::chrono::year{2026} / 3 / 9} + std::chrono::hours(23) + std::chrono::minutes(59), "2026-03-09"},
      {sys_days{std::chrono::year{2024} / 2 / 29}, "2024-02-29"},
      {sys_days{std::chrono::year{2099} / 10 / 5}, "2099-10-05"},
  };
  for (const Case& c : cases) EXPECT_EQ(today_text(c.now), c.text);
}

}  // namespace command_guards_test
}  // namespace nomvel::desktop
