#include "nomvel/app/shell/tab_icons.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nomvel/app/shell/raster_cache.hpp"
#include "shell_fixture.hpp"

namespace tab_icons_test {

using namespace std::chrono_literals;
using namespace nomvel;
using namespace nomvel::app;
using test_support::at;
using test_support::kProfileA;
namespace step = tab_icon_step;

core::IconCandidate icon(std::string url, core::IconKind kind = core::IconKind::Icon, bool svg = false) {
  core::IconCandidate candidate;
  candidate.url = std::move(url);
  candidate.kind = kind;
  candidate.svg = svg;
  candidate.scalable = svg;
  return candidate;
}

struct TabIcons : ::testing::Test {
  TabIcons() {
    state.target = FaviconSiteContext{kProfileA, "https://site.test", "https://site.test/page"};
    state.final = true;
  }
  TabIconFacts facts() {
    return TabIconFacts{now, engine_failures, worker_failures, cache, true, private_profile, worker_connected};
  }
  TabIconStep next() { return next_tab_icon_step(state, facts()); }
  void candidates(std::vector<core::IconCandidate> list) {
    state.has_candidates = !list.empty();
    state.candidates = core::favicon_candidate_urls("https://site.test/page", list);
  }

  TabIconState state;
  MonotonicInstant now = at(10s);
  ExpiringKeySet engine_failures;
  ExpiringKeySet worker_failures;
  ShellRasterHost host;
  RasterCache cache{host};
  bool private_profile = false;
  bool worker_connected = true;
};

TEST_F(TabIcons, APageWithoutIconsTriesTheSiteIconInTheWorkerThenOnceInTheEngineThenGivesUp) {
  const std::string ico = "https://site.test/favicon.ico";
  candidates({});
  state.final = false;
  EXPECT_EQ(next(), TabIconStep(step::Wait{})) << "the page's list may still grow";
  state.final = true;
  ASSERT_EQ(next(), TabIconStep(step::Fetch{{ico}}));
  state.fetch_list = {ico};
  state.pending_job = 7;
  EXPECT_EQ(next(), TabIconStep(step::Wait{}));

  // The worker failed it: the engine is asked once.
  state.pending_job.reset();
  worker_failures.expiring_set_insert({kProfileA, ico}, now);
  ASSERT_EQ(next(), TabIconStep(step::TryEngine{ico}));
  state.engine_attempts = {ico};
  state.current_attempt = ico;
  EXPECT_EQ(next(), TabIconStep(step::Wait{}));

  // The engine failed it too, and the list is final.
  state.current_attempt.reset();
  engine_failures.expiring_set_insert({kProfileA, ico}, now);
  EXPECT_EQ(next(), TabIconStep(step::GiveUp{}));
  state.final = false;
  state.retry = true;
  EXPECT_EQ(next(), TabIconStep(step::Wait{})) << "not final: nothing more to do until the list changes";

  // A new acquisition of the page skips both failed paths within the hour, and tries again after it.
  TabIconState fresh;
  fresh.target = state.target;
  fresh.candidates = state.candidates;
  fresh.final = true;
  state = fresh;
  now += 3'599s;
  EXPECT_EQ(next(), TabIconStep(step::GiveUp{}));
  now += 1s;
  EXPECT_EQ(next(), TabIconStep(step::Fetch{{ico}}));
}

TEST_F(TabIcons, TheWorkerListStopsAtTheFirstIconItCannotFetch) {
  struct Case {
    const char* name;
    std::vector<core::IconCandidate> list;
    std::vector<std::string> worker;
  };
  const Case cases[] = {
      {"an http icon first", {icon("http://site.test/a.png"), icon("https://site.test/b.png")}, {}},
      {"at most three",
       {icon("https://site.test/1.png"), icon("https://site.test/2.png"), icon("https://site.test/3.png"),
        icon("https://site.test/4.png")},
       {"https://site.test/1.png", "https://site.test/2.png", "https://site.test/3.png"}},
      {"a vector icon ends it",
       {icon("https://site.test/1.png"), icon("https://site.test/v.svg", core::IconKind::Icon, true),
        icon("https://site.test/2.png")},
       {}},  // the scalable one is ordered first, and ends the list at once
      {"an http icon ends it",
       {icon("https://site.test/1.png"), icon("http://site.test/2.png"), icon("https://site.test/3.png")},
       {"https://site.test/1.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    candidates(c.list);
    const auto usable = usable_icon_candidates(state, facts());
    EXPECT_EQ(icon_worker_list(usable, state, facts()), c.worker);
  }

  // With an empty worker list the engine is asked, for the page's own origin first; mask icons are never tried.
  candidates({icon("https://site.test/mask.svg", core::IconKind::MaskIcon), icon("http://site.test/a.png")});
  EXPECT_EQ(next(), TabIconStep(step::TryEngine{"https://site.test/favicon.ico"}));
  state.engine_attempts = {"https://site.test/favicon.ico"};
  EXPECT_EQ(next(), TabIconStep(step::TryEngine{"http://site.test/a.png"}));
}

TEST_F(TabIcons, AtMostThreeEngineAttemptsPerTargetOwnOriginFirst) {
  candidates({icon("http://cdn.test/1.png"), icon("https://site.test/2.png"), icon("http://cdn.test/3.png"),
              icon("https://site.test/4.png"), icon("http://cdn.test/5.png")});
  std::vector<std::string> asked;
  for (int turn = 0; turn < 5; ++turn) {
    const auto next_step = next();
    const auto* engine = std::get_if<step::TryEngine>(&next_step);
    if (engine == nullptr) {
      EXPECT_EQ(next_step, TabIconStep(step::GiveUp{}));
      break;
    }
    asked.push_back(engine->url);
    state.engine_attempts.push_back(engine->url);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"https://site.test/2.png", "https://site.test/4.png",
                                             "https://site.test/favicon.ico"}));
}

TEST_F(TabIcons, ACachedRasterFromTheSameAddressIsUsedAndAPrivateProfileFetchesNothing) {
  const std::vector<std::uint8_t> pixels(core::kIconPixelBytes, 3);
  candidates({icon("https://site.test/icon.png")});
  ASSERT_TRUE(cache.set_origin_icon(kProfileA, "https://site.test", pixels));
  cache.set_raster_source(kProfileA, "https://site.test", "https://site.test/icon.png");
  EXPECT_EQ(next(), TabIconStep(step::UseCached{"https://site.test/icon.png"}));
  cache.set_raster_source(kProfileA, "https://site.test", "https://site.test/old.png");
  EXPECT_EQ(next(), TabIconStep(step::Fetch{{"https://site.test/icon.png", "https://site.test/favicon.ico"}}));

  // Private, or without a worker: straight to the engine.
  for (const bool private_case : {true, false}) {
    private_profile = private_case;
    worker_connected = private_case;
    EXPECT_EQ(next(), TabIconStep(step::TryEngine{"https://site.test/icon.png"})) << private_case;
  }

  // With a source known the engine's image ends it.
  state.source = "https://site.test/icon.png";
  state.engine_bytes = true;
  state.final = false;
  EXPECT_EQ(next(), TabIconStep(step::Wait{}));
  state.final = true;
  EXPECT_EQ(next(), TabIconStep(step::GiveUp{}));
}

}  // namespace tab_icons_test
