/*
 * Pins down how waiting Work pages reach the person: the pixels of the count badge, the window
 * icon with the badge laid over it, the wording and tags of the notices, and when notices are
 * raised. Two helpers turn raw badge bytes into colours and into text rows, so expected glyphs can
 * be read in the assertions. The notice tests hand WorkAttention a host built by Recorded, which
 * logs the callbacks and lets a test set the focus and the badge's failure. Calls to pages_changed
 * build on one another within a test, since what was already announced carries over from one call
 * to the next. The last test checks the session line against the build's commit.
 */
#include "nomvel/desktop/work_attention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/desktop/startup.hpp"

namespace work_attention_test {

using namespace nomvel::desktop;
using Reason = nomvel::ipc::work::human::WorkHumanReasonV1;

// Four bytes per pixel, row by row, in red, green, blue, alpha order. With a side of 16, row 3 and
// column 5 start at byte (3 * 16 + 5) * 4 = 212. Nothing checks the range, so both arguments must
// stay below the side.
std::array<std::uint8_t, 4> pixel(const WorkBadgePixels& badge, std::size_t row, std::size_t column) {
  const std::size_t at = (row * kWorkBadgeSide + column) * 4;
  return {badge[at], badge[at + 1], badge[at + 2], badge[at + 3]};
}
constexpr std::array<std::uint8_t, 4> kRed = {0xC4, 0x2B, 0x1C, 0xFF};
constexpr std::array<std::uint8_t, 4> kWhite = {0xFF, 0xFF, 0xFF, 0xFF};

// The lit pixels of one badge row as "#" and the others as "." (outside the rounded square: " ").
std::string row_of(const WorkBadgePixels& badge, std::size_t row) {
  std::string out;
  for (std::size_t column = 0; column < kWorkBadgeSide; ++column) {
    const auto p = pixel(badge, row, column);
    // Alpha is looked at first, so a transparent pixel is a space whatever its colour bytes; a
    // visible pixel that is not exactly kWhite counts as unlit.
    out += p[3] == 0 ? ' ' : (p == kWhite ? '#' : '.');
  }
  return out;
}

TEST(WorkCountBadge, DigitsAndNinePlusOnARoundedRedSquare) {
  const auto one = work_count_badge(1);
  EXPECT_EQ(pixel(one, 3, 5), kRed) << "glyph 1's top row is 010";
  EXPECT_EQ(pixel(one, 3, 7), kWhite);
  EXPECT_EQ(pixel(one, 0, 0)[3], 0) << "outside the rounded corner";
  EXPECT_EQ(pixel(one, 0, 4), kRed);
  EXPECT_EQ(pixel(one, 15, 15)[3], 0);
  // Each glyph cell is two pixels square and this digit starts at column 5, so the middle cell of
  // 010 lights columns 7 and 8.
  EXPECT_EQ(row_of(one, 3), ".......##.......");
  EXPECT_EQ(row_of(one, 5), ".....####.......") << "the second glyph row, two pixels high from row 5";
  EXPECT_EQ(row_of(one, 11), ".....######.....");
  EXPECT_EQ(row_of(one, 13), "................") << "below the glyphs";

  EXPECT_EQ(row_of(work_count_badge(9), 7), ".....######.....") << "9's middle row 111 from column 5";
  // Two-digit and three-digit counts must give identical pixels, so the badge alone cannot tell 10
  // from 250.
  for (const std::size_t many : {10u, 250u}) {
    const auto plus = work_count_badge(many);
    EXPECT_EQ(row_of(plus, 3), ".######.........") << "9+ from column 1: 9's top row, + empty";
    EXPECT_EQ(row_of(plus, 7), ".######..######.") << "the middle rows of 9 and +";
    EXPECT_EQ(plus, work_count_badge(10));
  }
  EXPECT_EQ(row_of(one, 0), "  ............  ") << "the corners rounded to a 4-pixel radius";
}

TEST(WorkCountBadge, TheIconKeepsItsOwnPixelsWhereTheBadgeIsTransparent) {
  WindowIcon icon;
  for (std::size_t at = 0; at < icon.rgba.size(); at += 4) {
    icon.rgba[at] = 0x2b;
    icon.rgba[at + 1] = 0x5f;
    icon.rgba[at + 2] = 0xd9;
    icon.rgba[at + 3] = 0xff;
  }
  const auto plain = badged_window_icon(icon, std::nullopt);
  // One packed value per pixel, 16 * 16 = 256; the assertion stops the test before the indexing
  // below could run past a shorter result.
  ASSERT_EQ(plain.argb.size(), 256u);
  // The bytes 2b, 5f, d9, ff are repacked with alpha in the top byte, giving 0xFF2B5FD9.
  EXPECT_EQ(plain.argb[0], 0xFF2B5FD9u);
  const auto badged = badged_window_icon(icon, work_count_badge(1));
  EXPECT_EQ(badged.argb[0], 0xFF2B5FD9u) << "the corner outside the badge";
  EXPECT_EQ(badged.argb[3 * 16 + 5], 0xFFC42B1Cu);
  EXPECT_EQ(badged.argb[3 * 16 + 7], 0xFFFFFFFFu);
}

TEST(WorkNeedsYou, BodiesByReasonAndTheirTag) {
  struct Case {
    std::optional<std::string_view> site;
    Reason reason;
    const char* body;
  };
  // Without a site the sentence is the general one even for a sign-in. With a site, Challenge and
  // Verification share one wording, and Permission and UserDecision share another.
  for (const Case& c : {
           Case{std::nullopt, Reason::SignIn, "A page needs you so Work can continue."},
           Case{"shop.example", Reason::SignIn, "Sign in to shop.example so Work can continue."},
           Case{"shop.example", Reason::Challenge, "Solve the check on shop.example so Work can continue."},
           Case{"shop.example", Reason::Verification, "Solve the check on shop.example so Work can continue."},
           Case{"shop.example", Reason::Permission, "shop.example needs you so Work can continue."},
           Case{"shop.example", Reason::UserDecision, "shop.example needs you so Work can continue."},
       }) {
    EXPECT_EQ(work_needs_you_body(c.site, c.reason), c.body);
  }
  EXPECT_EQ(work_toast_tag_key("P1"), "app.nomvel.work.P1");
}

// The callbacks from host() capture this object's address, so it must stay in place and outlive
// the WorkAttention that uses them; the tests declare it first for that reason.
struct Recorded {
  bool focused = false;
  // When set, this is what set_badge returns, as the reason the badge could not be shown.
  std::optional<std::string> badge_failure;
  std::vector<std::optional<std::size_t>> badges;  // the count drawn, none for cleared
  std::vector<std::pair<std::string, std::string>> toasts;
  std::vector<std::string> titles;
  int attention = 0;
  std::vector<std::string> reports;

  WorkAttentionHost host() {
    return WorkAttentionHost{.chrome_focused = [this] { return focused; },
                             .set_badge =
                                 [this](const std::optional<WorkBadgePixels>& badge) {
                                   std::optional<std::size_t> drawn;
                                   if (badge) {
                                     // The callback receives only pixels, so the count is
                                     // recovered by redrawing 1 to 10 and comparing. Ten stands
                                     // for every count drawn as 9+, and a badge matching none of
                                     // them is logged like a cleared one.
                                     for (std::size_t n = 1; n <= 10; ++n) {
                                       if (*badge == work_count_badge(n)) drawn = n;
                                     }
                                   }
                                   // Logged before the failure is returned, so a badge that could
                                   // not be shown still appears in the list.
                                   badges.push_back(drawn);
                                   return badge_failure;
                                 },
                             .toast =
                                 [this](std::string_view tag, std::string_view title, std::string_view body) {
                                   toasts.emplace_back(std::string(tag), std::string(body));
                                   titles.emplace_back(title);
                                 },
                             .request_attention = [this] { ++attention; },
                             .report = [this](std::string_view line) { reports.emplace_back(line); }};
  }
};

TEST(WorkAttention, EachWaitingPageIsAnnouncedOnceWhileThePersonLooksElsewhere) {
  Recorded seen;
  WorkAttention attention(seen.host());
  const WorkWaitingPage a{"A:1", "shop.example", Reason::SignIn};
  const WorkWaitingPage b{"B:1", std::nullopt, Reason::Challenge};

  // Looking at the program: the badge follows, nothing is announced.
  seen.focused = true;
  attention.pages_changed(std::vector{a});
  EXPECT_EQ(seen.badges, (std::vector<std::optional<std::size_t>>{1}));
  EXPECT_TRUE(seen.toasts.empty());

  // A later change without the focus announces what is still unannounced, once each.
  seen.focused = false;
  // Page a was present while the program had the focus but was not marked as announced, so this
  // call raises notices for both a and b; the identical call after it raises none.
  attention.pages_changed(std::vector{a, b});
  attention.pages_changed(std::vector{a, b});
  ASSERT_EQ(seen.toasts.size(), 2u);
  EXPECT_EQ(seen.toasts[0], (std::pair<std::string, std::string>{"app.nomvel.work.A:1",
                                                                 "Sign in to shop.example so Work can continue."}));
  EXPECT_EQ(seen.toasts[1].second, "A page needs you so Work can continue.");
  EXPECT_EQ(seen.titles, (std::vector<std::string>{"Work needs you", "Work needs you"}));
  // Attention is requested once per announced page, not once per change.
  EXPECT_EQ(seen.attention, 2);

  // A page that left and came back is announced again; none waiting clears the badge.
  attention.pages_changed(std::vector{b});
  // Leaving the list in the call before made the program forget that a was announced, so its
  // return gives the third notice, while b stays quiet.
  attention.pages_changed(std::vector{a, b});
  EXPECT_EQ(seen.toasts.size(), 3u);
  attention.pages_changed({});
  EXPECT_EQ(seen.badges.back(), std::nullopt);
  // The badge is set again on every change, focused or not, even when the count is the same, hence
  // the repeated 2.
  EXPECT_EQ(seen.badges, (std::vector<std::optional<std::size_t>>{1, 2, 2, 1, 2, std::nullopt}));
}

TEST(WorkAttention, ABadgeThatCannotBeShownIsReportedAndTheNoticesFollow) {
  Recorded seen;
  seen.badge_failure = "error 1400";
  WorkAttention attention(seen.host());
  std::vector<WorkWaitingPage> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"P" + std::to_string(i), std::nullopt, Reason::Permission});
  // The focus flag is false by default, so all ten pages are due a notice although the badge
  // fails.
  attention.pages_changed(ten);
  EXPECT_EQ(seen.reports, std::vector<std::string>{"taskbar: the Work count was not shown: error 1400"});
  EXPECT_EQ(seen.badges.back(), 10u) << "9+";
  EXPECT_EQ(seen.toasts.size(), 10u);
}

TEST(WorkSessionStart, TheLineNamesTheBuildsCommit) {
  const std::string line = work_session_started_line();
  ASSERT_TRUE(line.starts_with("work: event=session_started build="));
  // The first equals sign is at index 11, so searching from 12 finds the one after "build"; the
  // prefix assertion above guarantees that it exists.
  const std::string commit = line.substr(line.find('=', 12) + 1);
  ASSERT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(commit, build_commit());
}

}  // namespace work_attention_test
