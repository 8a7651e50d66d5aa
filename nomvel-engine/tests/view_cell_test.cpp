#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "nomvel/base/thread.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "view/navigation_epochs.hpp"

namespace view_cell_test {

using namespace nomvel::engine;

// What the navigation observer does at commit: phase Committed, the committed URL, no request.
void commit(ViewCell& cell, std::uint64_t native_navigation, bool completed) {
  cell.locked([&](ViewCellState& state) {
    state.document->phase = DocumentPhase::Committed;
    state.document->native_navigation = native_navigation;
    state.document->request.reset();
    state.document->completed = completed;
  });
}

std::optional<ViewDocument> document_of(ViewCell& cell) {
  return cell.locked([](ViewCellState& state) { return state.document; });
}

// The answers of every query, for comparing a cell before and after an operation that must not change it.
struct Answers {
  std::optional<std::uint64_t> liveness;
  std::optional<std::uint64_t> current;
  CommittedDocumentState state;
  std::optional<CommittedDocumentUrl> url;
  std::optional<ViewDocument> document;
  friend bool operator==(const Answers&, const Answers&) = default;
};
Answers answers(ViewCell& cell) {
  return {view_liveness_epoch(cell), current_document_epoch(cell), committed_document_state(cell),
          committed_document_url(cell), document_of(cell)};
}

const Answers kDead{};

TEST(NavigationEpochsDeathTest, TheFirstEpochIsOneAndEpochsRiseAcrossViews) {
  // A fresh process, whose counter no other test has moved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto a = new_view_cell();
        auto b = new_view_cell();
        const auto first = begin_navigation_epoch(*a, "https://a.example/", std::nullopt);
        const auto second = begin_navigation_epoch(*b, "https://b.example/", std::nullopt);
        const auto third = begin_navigation_epoch(*a, "https://a.example/next", 4);
        std::exit(first == 1u && second == 2u && third == 3u ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ViewCell, ABeginKeepsTheCommittedDocumentForRollBack) {
  auto cell = new_view_cell();
  const auto old_epoch = begin_initial_navigation(*cell, "https://a.example/page");
  ASSERT_TRUE(old_epoch.has_value());
  EXPECT_TRUE(document_of(*cell)->initial_navigation);
  commit(*cell, 17, true);

  const auto new_epoch = begin_navigation_epoch(*cell, "https://b.example/", 9);
  ASSERT_TRUE(new_epoch.has_value());
  EXPECT_GT(*new_epoch, *old_epoch);
  EXPECT_EQ(committed_document_state(*cell), (CommittedDocumentState{false, *new_epoch}));
  EXPECT_EQ(document_of(*cell)->request, 9u);

  roll_back_provisional_document(*cell, *new_epoch);
  const auto back = document_of(*cell);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (ViewDocument{17, std::nullopt, std::nullopt, "https://a.example/page", *old_epoch, false, true,
                                 DocumentPhase::Committed}));
  EXPECT_EQ(view_liveness_epoch(*cell), new_epoch) << "the newer epoch stays visible to older callers";
  EXPECT_TRUE(is_committed_document(*cell, *old_epoch, "https://a.example/page"));
}

TEST(ViewCell, AChainOfProvisionalBeginsRollsBackToTheLastCommittedDocument) {
  auto cell = new_view_cell();
  const auto committed = begin_navigation_epoch(*cell, "https://a.example/", std::nullopt);
  commit(*cell, 1, false);
  const auto second = begin_navigation_epoch(*cell, "https://b.example/", std::nullopt);
  cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Started; });
  const auto third = begin_navigation_epoch(*cell, "https://c.example/", std::nullopt);

  const Answers before = answers(*cell);
  roll_back_provisional_document(*cell, *second);
  EXPECT_EQ(answers(*cell), before) << "a stale epoch changes nothing";

  roll_back_provisional_document(*cell, *third);
  EXPECT_EQ(committed_document_url(*cell), (CommittedDocumentUrl{*committed, "https://a.example/"}));
  EXPECT_EQ(view_liveness_epoch(*cell), third);

  const Answers committed_answers = answers(*cell);
  roll_back_provisional_document(*cell, *committed);
  EXPECT_EQ(answers(*cell), committed_answers) << "a committed document is never rolled back";
}

TEST(ViewCell, RollingBackTheFirstDocumentLeavesNone) {
  auto cell = new_view_cell();
  const auto epoch = begin_navigation_epoch(*cell, "about:blank", std::nullopt);
  ASSERT_TRUE(epoch.has_value());
  roll_back_provisional_document(*cell, *epoch);
  EXPECT_EQ(committed_document_state(*cell), (CommittedDocumentState{false, 0}));
  EXPECT_EQ(current_document_epoch(*cell), std::nullopt);
  EXPECT_EQ(view_liveness_epoch(*cell), epoch);
  EXPECT_EQ(committed_document_url(*cell), std::nullopt);
}

struct UrlMatch {
  const char* url;
  bool same_epoch;
  bool matches;
};
constexpr UrlMatch kMatches[] = {
    {"https://a.example/path", true, true},
    {"https://a.example/path", false, false},
    {"HTTPS://A.EXAMPLE/path", true, false},
    {"https://a.example/PATH", true, false},
    {"https://a.example/path/", true, false},
    {"https://a.example/pat", true, false},
};

TEST(ViewCell, ACommittedDocumentMatchesOnlyItsExactEpochAndUrl) {
  auto cell = new_view_cell();
  const auto epoch = begin_navigation_epoch(*cell, "https://a.example/path", std::nullopt);
  ASSERT_TRUE(epoch.has_value());
  EXPECT_FALSE(is_committed_document(*cell, *epoch, "https://a.example/path")) << "not committed yet";
  commit(*cell, 1, false);
  for (const auto& c : kMatches) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_committed_document(*cell, c.same_epoch ? *epoch : *epoch + 1, c.url), c.matches);
  }
}

struct Canonical {
  std::string url;
  std::optional<std::string> canonical;
};
const std::string kExtensionUrl = "chrome-extension://" + std::string(32, 'p') + "/popup.html";
const Canonical kCanonicals[] = {
    {"HTTPS://A.Example", "https://a.example/"},
    {"http://a.example:80/x/../y", "http://a.example/y"},
    {"about:blank", "about:blank"},
    {kExtensionUrl, kExtensionUrl},
    {"https://user:secret@a.example/", std::nullopt},
    {"ftp://a.example/", std::nullopt},
    {"file:///etc/passwd", std::nullopt},
    {"javascript:alert(1)", std::nullopt},
    {"chrome-extension://" + std::string(32, 'z') + "/", std::nullopt},
    {"chrome-extension://" + std::string(32, 'a') + ":8/", std::nullopt},
    {"http://" + std::string(nomvel::core::kIpcHost) + "/", std::nullopt},
    {"https://a.example/" + std::string(8'200, 'a'), std::nullopt},
    {"no url", std::nullopt},
};

TEST(ViewCell, OnlyCanonicalizableUrlsBeginAndARefusalLeavesTheCellUntouched) {
  for (const auto& c : kCanonicals) {
    SCOPED_TRACE(c.url.substr(0, 80));
    EXPECT_EQ(canonical_document_url(c.url), c.canonical);
    auto cell = new_view_cell();
    const auto first = begin_navigation_epoch(*cell, "https://before.example/", std::nullopt);
    commit(*cell, 3, true);
    const Answers before = answers(*cell);
    const auto begun = begin_navigation_epoch(*cell, c.url, 1);
    if (!c.canonical) {
      EXPECT_EQ(begun, std::nullopt);
      EXPECT_EQ(begin_initial_navigation(*cell, c.url), std::nullopt);
      EXPECT_EQ(answers(*cell), before);
    } else {
      ASSERT_TRUE(begun.has_value());
      EXPECT_GT(*begun, *first);
      EXPECT_EQ(document_of(*cell)->url, *c.canonical);
    }
  }
}

TEST(ViewCellDeathTest, AnExhaustedCounterRetiresTheCell) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto cell = new_view_cell();
        view_epochs::counter().store(std::numeric_limits<std::uint64_t>::max() - 1);
        const auto last = begin_navigation_epoch(*cell, "https://a.example/", std::nullopt);
        commit(*cell, 1, true);
        const auto refused = begin_navigation_epoch(*cell, "https://b.example/", std::nullopt);
        // Retirement is final, whatever the counter does afterwards.
        view_epochs::counter().store(5);
        const auto after = begin_navigation_epoch(*cell, "https://c.example/", std::nullopt);
        const bool ok = last == std::numeric_limits<std::uint64_t>::max() - 1 && !refused && !after &&
                        answers(*cell) == kDead;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ViewCell, ARetiredCellAnswersAsDeadOnEveryThread) {
  auto cell = new_view_cell();
  const auto epoch = begin_navigation_epoch(*cell, "https://a.example/", std::nullopt);
  ASSERT_TRUE(epoch.has_value());
  commit(*cell, 1, true);

  auto retiring = nomvel::base::Thread::start("view-retire", [cell] { retire_view_cell(*cell); });
  ASSERT_TRUE(retiring.has_value());
  ASSERT_TRUE(retiring->join_until(nomvel::platform::Clock::time_point::max()).has_value());

  Answers seen;
  bool committed = true;
  std::optional<std::uint64_t> begun = 1;
  std::optional<std::uint64_t> initial = 1;
  auto reader = nomvel::base::Thread::start("view-reader", [&, cell] {
    seen = answers(*cell);
    committed = is_committed_document(*cell, *epoch, "https://a.example/");
    begun = begin_navigation_epoch(*cell, "https://b.example/", std::nullopt);
    initial = begin_initial_navigation(*cell, "https://b.example/");
    roll_back_provisional_document(*cell, *epoch);
  });
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->join_until(nomvel::platform::Clock::time_point::max()).has_value());
  EXPECT_EQ(seen, kDead);
  EXPECT_FALSE(committed);
  EXPECT_EQ(begun, std::nullopt);
  EXPECT_EQ(initial, std::nullopt);
  EXPECT_EQ(answers(*cell), kDead);
}

TEST(ViewCell, ALockWhoseHolderFailedStillServesTheRecord) {
  auto cell = new_view_cell();
  const auto epoch = begin_navigation_epoch(*cell, "https://a.example/", std::nullopt);
  EXPECT_THROW(cell->locked([](ViewCellState&) -> int { throw std::runtime_error("failed"); }), std::runtime_error);
  EXPECT_EQ(current_document_epoch(*cell), epoch);
  EXPECT_TRUE(begin_navigation_epoch(*cell, "https://b.example/", std::nullopt).has_value());
}

struct SiteCase {
  const char* url;
  bool borrowed;
  std::optional<nomvel::core::SiteKey> stored;
};
const SiteCase kSites[] = {
    {"https://Shop.Example/cart", false, nomvel::core::SiteKey{"https", "shop.example", 443}},
    {"http://a.example:8080/", false, nomvel::core::SiteKey{"http", "a.example", 8080}},
    {"about:blank", false, std::nullopt},
    {"not a url", false, std::nullopt},
    {"https://shop.example/", true, nomvel::core::SiteKey{"https", "old.example", 443}},
};

TEST(CommittedSiteRecord, MarksAreClearedAndTheSiteStoredUnlessTheRecordIsInUse) {
  for (const auto& c : kSites) {
    SCOPED_TRACE(c.url);
    CommittedSiteRecord record;
    record.mark_a = 1;
    record.mark_b = 2;
    *record.site.try_borrow_mut() = nomvel::core::SiteKey{"https", "old.example", 443};
    {
      auto held = c.borrowed ? record.site.try_borrow() : BorrowCell<std::optional<nomvel::core::SiteKey>>::Ref();
      record_committed_site(record, c.url);
    }
    EXPECT_EQ(record.mark_a, 0);
    EXPECT_EQ(record.mark_b, 0);
    EXPECT_EQ(*record.site.try_borrow(), c.stored);
  }
}

}  // namespace view_cell_test
