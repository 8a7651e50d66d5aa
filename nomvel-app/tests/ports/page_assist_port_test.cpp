// The page assistant's desktop port against the stand-in engine's UI thread: which texts reach which page, and what
// is refused without posting anything.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/ulid.hpp"
#include "nomvel/app/ports/page_assist_port.hpp"

namespace nomvel::app::page_assist::page_assist_port_test {

using engine::UiThreadEngine;
using Query = UiThreadEngine::Query;

constexpr std::string_view kTab = "01HZX3K7M8N9P0Q1R2S3T4V5W6";
constexpr engine::PageToken kReaderToken = 41;
constexpr engine::PageToken kCallerToken = 42;

std::vector<std::byte> bytes(std::size_t n, char c = 'a') { return std::vector<std::byte>(n, std::byte(c)); }

struct Port : ::testing::Test {
  Port() { engine->set_page(tab, kReaderToken); }
  std::vector<Query> sent() {
    engine->drain();
    return engine->queries();
  }

  std::shared_ptr<UiThreadEngine> engine = std::make_shared<UiThreadEngine>();
  PageAssistDesktopPort port{engine};
  engine::EngineKey tab = *core::parse_canonical_ulid(kTab);
  engine::EngineKey profile = *core::parse_canonical_ulid("01HZX3K7M8N9P0Q1R2S3T4V5P0");
};

TEST_F(Port, MalformedTabTextsPostNothing) {
  struct Row {
    std::string text;
    bool reaches;
  };
  const Row rows[] = {
      {std::string(kTab), true},
      {"01hzx3k7m8n9p0q1r2s3t4v5w6", true},  // lower case names the same tab
      {std::string(kTab.substr(0, 25)), false},
      {std::string(kTab) + "0", false},
      {"01HZX3K7M8N9P0Q1R2S3T4V5WI", false},
      {"01HZX3K7M8N9P0Q1R2S3T4V5WL", false},
      {"01HZX3K7M8N9P0Q1R2S3T4V5WO", false},
      {"01HZX3K7M8N9P0Q1R2S3T4V5WU", false},
      {"01HZX3K7M8N9P0Q1R2S3T4V5W-", false},
      {"81HZX3K7M8N9P0Q1R2S3T4V5W6", false},  // above "7": would name another tab
      {"Z1HZX3K7M8N9P0Q1R2S3T4V5W6", false},
  };
  std::size_t expected = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(port.clear_page_marks(row.text), row.reaches) << row.text;
    if (row.reaches) ++expected;
    const auto queries = sent();
    ASSERT_EQ(queries.size(), expected) << row.text;
    if (row.reaches) {
      EXPECT_EQ(queries.back().tab, tab) << row.text;
    }
  }
  EXPECT_EQ(decode_tab_id_text("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"), core::kMaxUlid);
}

TEST_F(Port, QueriesCarryTheirTextsToTheirTokens) {
  // The page's token moves only between tasks, as it does on the UI thread.
  EXPECT_TRUE(port.focus_page_mark(kTab, kCallerToken, std::nullopt, false));
  engine->drain();
  engine->set_page(tab, kCallerToken);
  EXPECT_TRUE(port.focus_page_mark(kTab, kCallerToken, 7, true));
  engine->drain();
  engine->set_page(tab, kReaderToken);
  EXPECT_TRUE(port.clear_page_marks(kTab));
  EXPECT_TRUE(port.bring_quote_into_view(kTab, kReaderToken, "say \"nine\"\n"));
  EXPECT_FALSE(port.bring_quote_into_view(kTab, kReaderToken, ""));
  EXPECT_TRUE(port.clear_page_pick(kTab, kMaxPickNumber));
  EXPECT_FALSE(port.clear_page_pick(kTab, 0));
  EXPECT_FALSE(port.clear_page_pick(kTab, kMaxPickNumber + 1));
  // The first query went to the caller's token, which no longer named the page: it never reached it.
  EXPECT_EQ(sent(), (std::vector<Query>{
                        {tab, kCallerToken, R"(Q1:markfocus:{"n":7,"s":true})"},
                        {tab, kReaderToken, R"(Q1:marks:{"m":[],"r":false})"},
                        {tab, kReaderToken, R"(Q1:mark:"say \"nine\"\n")"},
                        {tab, kReaderToken, "Q1:pickclear:9999999999999999"},
                    }));
  EXPECT_EQ(mark_focus_query(std::nullopt, false), R"(Q1:markfocus:{"n":null,"s":false})");

  // A tab the page reader does not know ends the task.
  EXPECT_TRUE(port.clear_page_marks("01HZX3K7M8N9P0Q1R2S3T4V5W7"));
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(Port, CancellingAPickCompletesItAndTellsThePageWithItsToken) {
  EXPECT_TRUE(port.cancel_page_pick(kTab));  // none pending: nothing happens
  EXPECT_TRUE(sent().empty());

  std::vector<std::optional<std::string>> completions;
  engine->set_page(tab, 77);
  engine->add_pending_pick(tab, {77, [&](std::optional<std::string> result) { completions.push_back(result); }});
  EXPECT_TRUE(port.cancel_page_pick(kTab));
  EXPECT_EQ(sent(), (std::vector<Query>{{tab, 77, "Q1:pickcancel"}}));
  EXPECT_EQ(completions, (std::vector<std::optional<std::string>>{std::nullopt}));
  // Taken out: a second cancel finds nothing.
  EXPECT_TRUE(port.cancel_page_pick(kTab));
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(completions.size(), 1u);
}

TEST_F(Port, SiteStylesAreBoundedAndReapplied) {
  const auto at_limit = bytes(engine::kMaxSiteStyleBytes);
  port.set_site_style(profile, "example.com", at_limit);
  engine->drain();
  EXPECT_EQ(engine->site_styles(profile).at("example.com").size(), engine::kMaxSiteStyleBytes);
  EXPECT_EQ(engine->style_reapplications(profile), 1u);

  // Dropped: one byte over, an empty site, a retired profile.
  port.set_site_style(profile, "example.com", bytes(engine::kMaxSiteStyleBytes + 1, 'b'));
  port.set_site_style(profile, "", bytes(4));
  engine->drain();
  EXPECT_EQ(engine->site_styles(profile).at("example.com"), std::string(engine::kMaxSiteStyleBytes, 'a'));
  EXPECT_EQ(engine->style_reapplications(profile), 1u);

  // An empty stylesheet removes the site's entry, and the views re-apply.
  port.set_site_style(profile, "example.com", {});
  engine->drain();
  EXPECT_TRUE(engine->site_styles(profile).empty());
  EXPECT_EQ(engine->style_reapplications(profile), 2u);

  engine->retire_profile(profile);
  port.set_site_style(profile, "example.com", bytes(3));
  engine->drain();
  EXPECT_TRUE(engine->site_styles(profile).empty());
  EXPECT_EQ(engine->style_reapplications(profile), 2u);
}

TEST_F(Port, AtTheSiteLimitANewSiteIsNotAddedButTheViewsReapply) {
  const auto sheet = bytes(1);
  for (std::size_t i = 0; i < engine::kMaxStyledSites; ++i) {
    port.set_site_style(profile, "s" + std::to_string(i) + ".example", sheet);
    if (i % 1024 == 1023) engine->drain();  // the queue is bounded: let the UI thread keep up
  }
  engine->drain();
  ASSERT_EQ(engine->site_styles(profile).size(), engine::kMaxStyledSites);
  port.set_site_style(profile, "new.example", sheet);
  port.set_site_style(profile, "s0.example", bytes(2, 'z'));  // an existing site is still replaced
  engine->drain();
  const auto styles = engine->site_styles(profile);
  EXPECT_EQ(styles.size(), engine::kMaxStyledSites);
  EXPECT_FALSE(styles.contains("new.example"));
  EXPECT_EQ(styles.at("s0.example"), "zz");
  EXPECT_EQ(engine->style_reapplications(profile), engine::kMaxStyledSites + 2);
}

}  // namespace nomvel::app::page_assist::page_assist_port_test
