// Where a new browser window's caption bar takes its pinned state from.

#include "nomvel/desktop/browser_caption.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "nomvel/desktop/window_fullscreen.hpp"

namespace browser_caption_test {

using nomvel::desktop::caption_pinned_preference;

TEST(CaptionPinnedPreference, TheAppliedValueWinsThenTheStoreReadsExactlyTrue) {
  struct Case {
    const char* name;
    std::optional<bool> applied;
    bool store_available;
    std::optional<std::string> stored;
    bool want;
  };
  const Case cases[] = {
      {"stored true", std::nullopt, true, "true", true},
      {"stored false", std::nullopt, true, "false", false},
      {"another case", std::nullopt, true, "TRUE", false},
      {"padded", std::nullopt, true, "true ", false},
      {"nothing stored", std::nullopt, true, std::nullopt, false},
      {"store unavailable", std::nullopt, false, "true", false},
      {"applied over the store", false, true, "true", false},
      {"applied without a store", true, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    int reads = 0;
    const bool pinned = caption_pinned_preference(c.applied, c.store_available, [&] {
      ++reads;
      return c.stored;
    });
    EXPECT_EQ(pinned, c.want) << c.name;
    // The store is not asked once a value was applied or while it is unavailable.
    EXPECT_EQ(reads, !c.applied && c.store_available ? 1 : 0) << c.name;
  }
}

// Full screen's reasons are kept and handed on, each change as it comes, so that the bar of that window hides.
TEST(CaptionPinnedPreference, FullScreenReasonsReachTheWindowsCaptionSuppression) {
  nomvel::desktop::HostWindowFullscreen fullscreen{nullptr};
  std::vector<std::tuple<std::uint64_t, std::uint8_t, bool>> told;
  fullscreen.set_caption_suppression(
      [&](std::uint64_t window, std::uint8_t reason, bool set) { told.emplace_back(window, reason, set); });
  fullscreen.set_caption_hidden_reason(7, nomvel::desktop::kCaptionFullscreenReason, true);
  fullscreen.set_caption_hidden_reason(7, 1, true);
  EXPECT_EQ(fullscreen.caption_hidden_reasons(7), 3);
  fullscreen.set_caption_hidden_reason(7, nomvel::desktop::kCaptionFullscreenReason, false);
  EXPECT_EQ(fullscreen.caption_hidden_reasons(7), 1);
  const std::vector<std::tuple<std::uint64_t, std::uint8_t, bool>> want{{7, 2, true}, {7, 1, true}, {7, 2, false}};
  EXPECT_EQ(told, want);
}

}  // namespace browser_caption_test
