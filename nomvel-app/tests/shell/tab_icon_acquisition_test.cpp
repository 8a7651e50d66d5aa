// A tab's icon search in the running shell, on the manual clock: the engine's icon reports, the store reader's read
// and the favicon worker's answers come in through the shell's mailbox, the item's deadlines fire from the shell's
// timer table, and what goes out is what the scripted engine, the worker and the store were asked.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_icon_acquisition.hpp"
#include "nomvel/engine/favicon_watch.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace tab_icon_acquisition_test {

using namespace std::chrono_literals;
using core::ids::ItemId;
using core::ids::ProfileId;
using test_support::item_id;
using test_support::kProfileA;

constexpr std::string_view kSitePage = "https://a.test/news";
constexpr std::string_view kSiteIcon = "https://a.test/favicon.ico";

std::vector<std::uint8_t> pixels_of(std::uint8_t fill) { return std::vector<std::uint8_t>(core::kIconPixelBytes, fill); }

struct IconStore : AppStorePort {
  std::optional<StoredIcon> read_stored_icon(ProfileId, std::string_view key) override {
    reads.emplace_back(key);
    for (const auto& [stored, icon] : held) {
      if (stored == key) return icon;
    }
    return std::nullopt;
  }
  void put_favicon(ProfileId, std::string_view key, std::string_view, std::span<const std::uint8_t>) override {
    puts.emplace_back(key);
  }
  void delete_favicon(ProfileId, std::string_view key) override { deletes.emplace_back(key); }
  std::vector<std::pair<std::string, StoredIcon>> held;
  std::vector<std::string> reads;
  std::vector<std::string> puts;
  std::vector<std::string> deletes;
};

// The favicon worker: it records each job; the test answers them.
struct Worker : ProbeSink {
  void probe_site_icon(ProfileId, std::string) override {}
  void probe_page_icon(const PageIconProbe& probe) override { jobs.push_back(probe); }
  std::vector<std::string> fetch_list(std::size_t job) const {
    std::vector<std::string> urls;
    for (const auto& candidate : std::get<std::vector<core::IconCandidate>>(jobs.at(job).payload)) {
      urls.push_back(candidate.url);
    }
    return urls;
  }
  std::vector<PageIconProbe> jobs;
};

core::IconCandidate icon_link(std::string url) {
  core::IconCandidate candidate;
  candidate.url = std::move(url);
  return candidate;
}
// A vector icon: the worker does not draw those, so the engine fetches it.
core::IconCandidate vector_icon(std::string url) {
  core::IconCandidate candidate = icon_link(std::move(url));
  candidate.svg = true;
  candidate.scalable = true;
  return candidate;
}

struct IconShell : test_support::ShellAreasRig {
  explicit IconShell(bool private_profile = false) {
    add_tab_showing(1, "https://start.test/");
    window().active_item = item_id(1);
    if (private_profile) {
      const_cast<core::ProfileRecord*>(core::profiles_get(state.tables.profiles, kProfileA))->kind =
          core::ProfileKind::Incognito;
    }
    state.ports.store = store;
    state.read_lanes = lanes;
    state.session_save.tracking = true;  // engine events are taken once the session was bootstrapped
    install_probe_sink(state, worker);
  }

  void deliver(ShellMessage message) {
    ASSERT_TRUE(shell_mailbox_push(*shared, std::move(message)).has_value());
    dispatch->handle_shell_message(state, recv_shell_message(*shared));
  }
  void view_event(EngineEvent event) { deliver(engine_event_message(std::move(event))); }
  ViewReport report() const {
    ViewReport report;
    report.view = item_id(1);
    report.view_generation = 1;
    return report;
  }
  void commit(std::string_view url) {
    ViewReport r = report();
    r.text = url;
    view_event(EngineEvent::of<EngineEventKind::UrlCommitted>(std::move(r)));
  }
  void load_stopped() {
    ViewReport r = report();
    r.flags[0] = 0;
    view_event(EngineEvent::of<EngineEventKind::LoadingChanged>(std::move(r)));
  }
  void links(std::vector<core::IconCandidate> candidates, bool final, std::string_view page = kSitePage) {
    ViewReport r = report();
    r.text = page;
    r.flags[0] = final ? 1 : 0;
    core::PageIcons icons;
    icons.page_url = page;
    icons.final = final;
    icons.candidates = std::move(candidates);
    r.record = EngineRecord::of(std::move(icons));
    view_event(EngineEvent::of<EngineEventKind::FaviconCandidates>(std::move(r)));
  }
  void engine_failed(std::string_view icon, std::string_view page = kSitePage) {
    ViewReport r = report();
    r.text = icon;
    r.address = std::string(page);
    view_event(EngineEvent::of<EngineEventKind::PageIconFailed>(std::move(r)));
  }
  void engine_drew(std::string_view icon, std::uint8_t fill, std::string_view page = kSitePage) {
    ViewReport r = report();
    r.text = icon;
    engine::WatchedFaviconPixels drawn;
    drawn.page_url = page;
    drawn.pixels.fill(fill);
    r.record = EngineRecord::of(std::move(drawn));
    view_event(EngineEvent::of<EngineEventKind::PageIconLoaded>(std::move(r)));
  }
  void engine_image(std::size_t bytes, std::string_view page = kSitePage) {
    ViewReport r = report();
    r.text = page;
    r.record = EngineRecord::of(std::string(bytes, 'x'));
    view_event(EngineEvent::of<EngineEventKind::PageFaviconImage>(std::move(r)));
  }
  // The worker answers its job: the addresses it tried and, when found, the icon.
  void worker_answers(std::size_t job, std::optional<std::uint8_t> fill, std::string_view page = kSitePage) {
    PageProbeAnswer answer;
    answer.probe = worker->jobs.at(job).id;
    answer.page_url = page;
    if (const auto* list = std::get_if<std::vector<core::IconCandidate>>(&worker->jobs.at(job).payload)) {
      for (const auto& candidate : *list) answer.candidates.push_back(candidate.url);
    }
    if (fill) {
      answer.final_url = answer.candidates.empty() ? std::string() : answer.candidates.front();
      answer.icon = StoredIcon{std::string(kRasterMediaType), pixels_of(*fill), 0};
    }
    ShellMessage message(shell_kind::kPageIconProbed);
    message.attach(8, std::move(answer));
    deliver(std::move(message));
  }
  // The item-icon reads waiting in the store reader's lane.
  std::size_t waiting_reads() {
    return *lanes->lanes.with([](StoreReaderQueue::Lanes& l) { return l.item_icon_jobs.size(); });
  }
  // Takes the waiting read of tab 1 out of the lane, as the store reader does when it starts it.
  StoreReadJob take_read() {
    return *lanes->lanes.with([&](StoreReaderQueue::Lanes& l) {
      auto node = l.item_icon_jobs.extract(item_id(1).value());
      std::erase(l.item_icon_keys, item_id(1).value());
      return node ? std::move(node.mapped()) : StoreReadJob{};
    });
  }
  // Runs a read as the store reader would, and hands its result to the shell.
  void answer_read(StoreReadJob job) {
    ASSERT_TRUE(job);
    StoreReadOutput output = job(*store);
    ASSERT_TRUE(output.result.has_value());
    deliver(std::move(*output.result));
  }
  void run_read() { answer_read(take_read()); }
  // Fires every deadline due at the clock's time; the codes of those that fired.
  std::vector<std::uint8_t> fire_due() {
    std::vector<std::uint8_t> codes;
    while (true) {
      auto firing = *shared->timer.with([&](TimerDeadlines& d) { return d.take_expired(clock.now()); });
      if (!firing) return codes;
      ShellMessage message = timer_message(*firing);
      if (message.kind() == kFaviconTimerKind) codes.push_back(message.byte(1));
      deliver(std::move(message));
    }
  }
  // Commits the page and lets the store answer that it has nothing: the engine starts watching the page's links.
  void open_page(std::string_view page = kSitePage) {
    commit(page);
    run_read();
  }
  std::vector<std::string> engine_fetches() const {
    std::vector<std::string> urls;
    for (const auto& [item, url] : engine->icon_fetches) urls.push_back(url);
    return urls;
  }
  std::optional<IconRef> shown_icon() const {
    for (auto it = sink->tabs.rbegin(); it != sink->tabs.rend(); ++it) {
      if (it->id == item_id(1).to_string()) return it->icon;
    }
    return std::nullopt;
  }

  std::shared_ptr<IconStore> store = std::make_shared<IconStore>();
  std::shared_ptr<StoreReaderQueue> lanes = std::make_shared<StoreReaderQueue>(clock);
  std::shared_ptr<Worker> worker = std::make_shared<Worker>();
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

TEST(TabIconAcquisition, APageWithoutIconsTriesTheSiteIconInTheWorkerThenOnceInTheEngineThenGivesUp) {
  IconShell shell;
  shell.open_page();
  ASSERT_EQ(shell.engine->icon_watches, std::vector<ItemId>{item_id(1)});
  // The page's list may still grow: nothing is fetched until it is final.
  shell.links({}, false);
  EXPECT_TRUE(shell.worker->jobs.empty());
  shell.links({}, true);
  ASSERT_EQ(shell.worker->jobs.size(), 1u);
  EXPECT_EQ(shell.worker->fetch_list(0), std::vector<std::string>{std::string(kSiteIcon)});
  EXPECT_TRUE(shell.engine_fetches().empty());

  shell.worker_answers(0, std::nullopt);
  EXPECT_EQ(shell.engine_fetches(), std::vector<std::string>{std::string(kSiteIcon)});
  shell.engine_failed(kSiteIcon);
  EXPECT_EQ(shell.engine_fetches().size(), 1u);
  EXPECT_EQ(shell.worker->jobs.size(), 1u);

  // Given up: its deadline went with it, and the page counts as resolved, so a stopped load starts nothing.
  shell.clock.advance(kIconAcquisitionTime);
  EXPECT_TRUE(shell.fire_due().empty());
  shell.load_stopped();
  EXPECT_EQ(shell.engine->icon_watches.size(), 1u);
  EXPECT_EQ(shell.waiting_reads(), 0u);
}

TEST(TabIconAcquisition, AFailedAddressIsSkippedForAnHourPerPath) {
  struct Case {
    std::chrono::seconds later;
    std::size_t worker_jobs;  // after another page of the site reports no icons
  };
  for (const Case& c : {Case{3'599s, 1}, Case{3'600s, 2}}) {
    SCOPED_TRACE(c.later.count());
    IconShell shell;
    shell.open_page();
    shell.links({}, true);
    shell.worker_answers(0, std::nullopt);
    shell.engine_failed(kSiteIcon);
    shell.clock.advance(c.later);
    shell.open_page("https://a.test/other");
    ASSERT_EQ(shell.engine->icon_watches.size(), 2u);
    shell.links({}, true, "https://a.test/other");
    EXPECT_EQ(shell.worker->jobs.size(), c.worker_jobs);
    // Within the hour the engine is not asked again either.
    EXPECT_EQ(shell.engine_fetches().size(), 1u);
  }
}

TEST(TabIconAcquisition, TheWorkerTakesOnlyLeadingHttpsIconsAndTheEngineAtMostThree) {
  struct Case {
    const char* name;
    std::vector<std::string> links;
    std::vector<std::string> worker_list;  // empty: no worker job
  };
  const Case cases[] = {
      {"a first plain http icon leaves the worker out",
       {"http://cdn.test/1.png", "https://a.test/2.png", "https://a.test/3.png"},
       {}},
      {"the worker takes the https icons up to the first plain one",
       {"https://a.test/1.png", "https://cdn.test/2.png", "http://cdn.test/3.png"},
       {"https://a.test/1.png", "https://cdn.test/2.png"}},
      {"at most three go to the worker",
       {"https://a.test/1.png", "https://a.test/2.png", "https://a.test/3.png", "https://a.test/4.png"},
       {"https://a.test/1.png", "https://a.test/2.png", "https://a.test/3.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IconShell shell;
    shell.open_page();
    std::vector<core::IconCandidate> links;
    for (const auto& url : c.links) links.push_back(icon_link(url));
    shell.links(links, true);
    if (c.worker_list.empty()) {
      EXPECT_TRUE(shell.worker->jobs.empty());
    } else {
      ASSERT_EQ(shell.worker->jobs.size(), 1u);
      EXPECT_EQ(shell.worker->fetch_list(0), c.worker_list);
      shell.worker_answers(0, std::nullopt);
    }
    // Every fetch fails. However many icons are left, the engine fetches at most three, one at a time, and then
    // the search ends.
    std::size_t answered_jobs = shell.worker->jobs.size();
    std::size_t failed_fetches = 0;
    for (bool moved = true; moved;) {
      moved = false;
      if (shell.worker->jobs.size() > answered_jobs) {
        shell.worker_answers(answered_jobs++, std::nullopt);
        moved = true;
      } else if (shell.engine_fetches().size() > failed_fetches) {
        shell.engine_failed(shell.engine_fetches()[failed_fetches++]);
        moved = true;
      }
    }
    EXPECT_EQ(shell.engine_fetches().size(), kMaxEngineIconAttempts);
    shell.clock.advance(kIconAcquisitionTime);
    EXPECT_TRUE(shell.fire_due().empty());
  }
}

TEST(TabIconAcquisition, TheEnginesOwnImageGoesToTheWorkerOnlyWithinItsSize) {
  struct Case {
    std::size_t bytes;
    bool decoded;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{262'144, true}, Case{262'145, false}}) {
    SCOPED_TRACE(c.bytes);
    IconShell shell;
    shell.open_page();
    shell.engine_image(c.bytes);
    ASSERT_EQ(shell.worker->jobs.size(), c.decoded ? 1u : 0u);
    if (c.decoded) {
      EXPECT_EQ(std::get<std::vector<std::uint8_t>>(shell.worker->jobs[0].payload).size(), c.bytes);
      // While the decode runs, the page's links wait for it.
      shell.links({icon_link("https://a.test/1.png")}, true);
      EXPECT_EQ(shell.worker->jobs.size(), 1u);
      EXPECT_TRUE(shell.engine_fetches().empty());
    }
  }
  // Without a worker the image is not taken at all.
  IconShell bare;
  bare.state.favicons.probes.probe_sink.reset();
  bare.open_page();
  bare.engine_image(100);
  EXPECT_TRUE(bare.worker->jobs.empty());
}

TEST(TabIconAcquisition, TwoAddressChangesWithinASecondGiveOneResolutionAndARecheck) {
  IconShell shell;
  shell.commit(kSitePage);
  EXPECT_EQ(shell.waiting_reads(), 1u);
  shell.clock.advance(400ms);
  shell.commit(std::string(kSitePage) + "?again");  // the same page key
  // The second change drops the first read and waits for the second after the first change.
  EXPECT_EQ(shell.waiting_reads(), 0u);
  shell.clock.advance(599ms);
  EXPECT_TRUE(shell.fire_due().empty());
  shell.clock.advance(1ms);
  EXPECT_EQ(shell.fire_due(), std::vector<std::uint8_t>{kIconThrottleCode});
  EXPECT_EQ(shell.waiting_reads(), 1u);
  EXPECT_TRUE(shell.engine->icon_watches.empty());
  shell.run_read();
  EXPECT_EQ(shell.engine->icon_watches.size(), 1u);
}

TEST(TabIconAcquisition, TheStoredRastersAreReadFirstAndWaitedForThreeSeconds) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_key;
    std::int64_t age_seconds;
    bool answered;
    bool watched;                     // the engine was asked to watch the page's links
    std::optional<std::string> shown;  // the key of the icon the tab shows after the read
  };
  const Case cases[] = {
      {"the page's own stored raster resolves the tab", std::string(kSitePage), 0, true, false,
       std::string(kSitePage)},
      {"a stored site icon is shown while the page is searched", "https://a.test", 0, true, true, "https://a.test"},
      {"a week-old page raster is shown and searched again", std::string(kSitePage), 604'801, true, true,
       std::string(kSitePage)},
      {"nothing stored starts the search", std::nullopt, 0, true, true, std::nullopt},
      {"an unanswered read starts the search after three seconds", std::string(kSitePage), 0, false, true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IconShell shell;
    if (c.stored_key) {
      shell.store->held.emplace_back(*c.stored_key,
                                     StoredIcon{std::string(kRasterMediaType), pixels_of(7), c.age_seconds});
    }
    shell.commit(kSitePage);
    ASSERT_EQ(shell.waiting_reads(), 1u);
    if (c.answered) {
      shell.run_read();
      EXPECT_EQ(shell.store->reads, (std::vector<std::string>{std::string(kSitePage), "https://a.test"}));
    } else {
      shell.clock.advance(kIconReadTime - 1ms);
      EXPECT_TRUE(shell.fire_due().empty());
      shell.clock.advance(1ms);
      EXPECT_EQ(shell.fire_due(), std::vector<std::uint8_t>{kIconReadDeadlineCode});
      EXPECT_EQ(shell.waiting_reads(), 0u);
    }
    EXPECT_EQ(shell.engine->icon_watches.size(), c.watched ? 1u : 0u);
    const auto icon = shell.shown_icon();
    EXPECT_EQ(icon ? std::optional(icon->origin) : std::nullopt, c.shown);
  }
}

TEST(TabIconAcquisition, AnAcquisitionWithoutResultLeavesTheTabUnresolvedAfterThirtySeconds) {
  IconShell shell;
  shell.open_page();
  const std::size_t projections = shell.sink->tabs.size();
  shell.clock.advance(kIconAcquisitionTime - 1ms);
  EXPECT_TRUE(shell.fire_due().empty());
  shell.clock.advance(1ms);
  EXPECT_EQ(shell.fire_due(), std::vector<std::uint8_t>{kIconAcquisitionDeadlineCode});
  EXPECT_GT(shell.sink->tabs.size(), projections);
  EXPECT_FALSE(shell.shown_icon().has_value());
}

TEST(TabIconAcquisition, AnotherPageOfTheHostKeepsTheOldIconUntilItsOwnSearchEnds) {
  IconShell shell;
  shell.open_page();
  shell.links({vector_icon("https://a.test/icon.svg")}, true);
  shell.engine_drew("https://a.test/icon.svg", 7);
  ASSERT_TRUE(shell.shown_icon().has_value());
  // The same host over plain http has no icon of its own yet: the tab goes on showing the one it wore.
  shell.commit("http://a.test/plain");
  ASSERT_TRUE(shell.shown_icon().has_value());
  EXPECT_EQ(shell.shown_icon()->origin, "https://a.test");
  shell.run_read();
  ASSERT_EQ(shell.engine->icon_watches.size(), 2u);
  shell.clock.advance(kIconAcquisitionTime);
  EXPECT_EQ(shell.fire_due(), std::vector<std::uint8_t>{kIconAcquisitionDeadlineCode});
  EXPECT_FALSE(shell.shown_icon().has_value());
}

// The stored raster of a page the tab has left behind only ends the read that asked for it: it is not shown, and the
// read of the page the tab shows now goes on.
TEST(TabIconAcquisition, AStoredRasterArrivingAfterTheTabMovedOnOnlyEndsItsRead) {
  IconShell shell;
  shell.store->held.emplace_back(std::string(kSitePage), StoredIcon{std::string(kRasterMediaType), pixels_of(7), 0});
  shell.commit(kSitePage);
  StoreReadJob stale = shell.take_read();
  ASSERT_TRUE(stale);
  shell.commit("https://b.test/elsewhere");
  ASSERT_EQ(shell.waiting_reads(), 1u);
  shell.answer_read(std::move(stale));
  EXPECT_FALSE(shell.shown_icon().has_value());
  EXPECT_EQ(shell.waiting_reads(), 1u);
  EXPECT_TRUE(shell.engine->icon_watches.empty());
  // The read of the page shown now still answers: nothing is stored for it, so its links are watched.
  shell.run_read();
  EXPECT_EQ(shell.engine->icon_watches.size(), 1u);
  EXPECT_FALSE(shell.shown_icon().has_value());
}

TEST(TabIconAcquisition, APageTooLongToNameWearsItsSitesIcon) {
  const std::string long_page = "https://a.test/" + std::string(1'100, 'p');
  IconShell shell;
  shell.open_page(long_page);
  // Only the site's raster is read: the page has no key of its own.
  EXPECT_EQ(shell.store->reads, std::vector<std::string>{"https://a.test"});
  ASSERT_EQ(shell.engine->icon_watches.size(), 1u);
  shell.links({vector_icon("https://a.test/icon.svg")}, true, long_page);
  ASSERT_EQ(shell.engine_fetches(), std::vector<std::string>{"https://a.test/icon.svg"});
  shell.engine_drew("https://a.test/icon.svg", 7, long_page);
  EXPECT_EQ(shell.store->puts, std::vector<std::string>{"https://a.test"});
  ASSERT_TRUE(shell.shown_icon().has_value());
  EXPECT_EQ(shell.shown_icon()->origin, "https://a.test");
  // Once the site's icon is confirmed, another such page is resolved at once: nothing is read or watched.
  shell.commit(long_page + "q");
  EXPECT_EQ(shell.waiting_reads(), 0u);
  EXPECT_EQ(shell.engine->icon_watches.size(), 1u);
}

TEST(TabIconAcquisition, TheWorkersIconIsKeptAndAnotherPageWithTheSameLinkUsesItWithoutFetching) {
  IconShell shell;
  shell.open_page();
  // The plain http link ends the worker's list: it fetches the one https icon.
  const std::vector<core::IconCandidate> page_links{icon_link("https://a.test/icon.png"),
                                                    icon_link("http://cdn.test/b.png")};
  shell.links(page_links, true);
  ASSERT_EQ(shell.worker->jobs.size(), 1u);
  EXPECT_EQ(shell.worker->fetch_list(0), std::vector<std::string>{"https://a.test/icon.png"});
  shell.worker_answers(0, 7);
  ASSERT_TRUE(shell.shown_icon().has_value());
  EXPECT_EQ(shell.shown_icon()->origin, "https://a.test");
  EXPECT_TRUE(shell.engine_fetches().empty());
  shell.clock.advance(kIconAcquisitionTime);
  EXPECT_TRUE(shell.fire_due().empty());

  // The site's icon came from the link this page names too: it is used as it is.
  shell.open_page("https://a.test/second");
  shell.links(page_links, true, "https://a.test/second");
  EXPECT_EQ(shell.worker->jobs.size(), 1u);
  EXPECT_TRUE(shell.engine_fetches().empty());
  EXPECT_EQ(shell.shown_icon()->origin, "https://a.test");
  shell.clock.advance(kIconAcquisitionTime);
  EXPECT_TRUE(shell.fire_due().empty());
}

TEST(TabIconAcquisition, AStoppedLoadGoesOnWithoutWaitingForTheFinalList) {
  IconShell shell;
  shell.open_page();
  shell.links({icon_link("https://a.test/icon.png")}, false);
  EXPECT_TRUE(shell.worker->jobs.empty());
  shell.load_stopped();
  ASSERT_EQ(shell.worker->jobs.size(), 1u);
  EXPECT_EQ(shell.worker->fetch_list(0), (std::vector<std::string>{"https://a.test/icon.png", std::string(kSiteIcon)}));
}

TEST(TabIconAcquisition, ASitesIconFromTheEngineIsConfirmedAndShown) {
  IconShell shell;
  shell.commit(kSitePage);
  ProfileReport report;
  report.profile = kProfileA;
  report.text = "https://a.test/somewhere";
  core::IconPixels pixels{};
  pixels.fill(5);
  report.record = EngineRecord::of(pixels);
  shell.view_event(EngineEvent::of<EngineEventKind::SiteIconReport>(std::move(report)));
  EXPECT_EQ(shell.store->puts, std::vector<std::string>{"https://a.test"});
  ASSERT_TRUE(shell.shown_icon().has_value());
  EXPECT_EQ(shell.shown_icon()->origin, "https://a.test");
}

TEST(TabIconAcquisition, TheEnginesPixelsBecomeTheSiteIconOrThePagesOwn) {
  struct Case {
    const char* name;
    std::uint8_t second_page_fill;
    bool page_raster;  // the second page keeps a raster of its own
  };
  const Case cases[] = {
      {"a page wearing another icon gets its own raster", 9, true},
      {"a page wearing the site's icon gets none", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IconShell shell;
    shell.open_page();
    shell.links({vector_icon("https://a.test/icon.svg")}, true);
    ASSERT_EQ(shell.engine_fetches(), std::vector<std::string>{"https://a.test/icon.svg"});
    shell.engine_drew("https://a.test/icon.svg", 7);
    EXPECT_EQ(shell.store->puts, std::vector<std::string>{"https://a.test"});
    ASSERT_TRUE(shell.shown_icon().has_value());
    EXPECT_EQ(shell.shown_icon()->origin, "https://a.test");

    shell.open_page("https://a.test/second");
    shell.links({vector_icon("https://a.test/other.svg")}, true, "https://a.test/second");
    ASSERT_EQ(shell.engine_fetches().size(), 2u);
    shell.engine_drew("https://a.test/other.svg", c.second_page_fill, "https://a.test/second");
    ASSERT_TRUE(shell.shown_icon().has_value());
    EXPECT_EQ(shell.shown_icon()->origin, c.page_raster ? "https://a.test/second" : "https://a.test");
    EXPECT_EQ(shell.store->puts.size(), c.page_raster ? 2u : 1u);
    if (c.page_raster) EXPECT_EQ(shell.store->puts.back(), "https://a.test/second");
  }
}

TEST(TabIconAcquisition, ReportsForAnotherPageAreDropped) {
  IconShell shell;
  shell.open_page();
  shell.links({icon_link("http://a.test/icon.png")}, true, "https://a.test/elsewhere");
  EXPECT_TRUE(shell.engine_fetches().empty());
  shell.links({icon_link("http://a.test/icon.png")}, true);
  ASSERT_EQ(shell.engine_fetches().size(), 1u);
  // Pixels drawn for another page are not the tab's icon.
  shell.engine_drew("http://a.test/icon.png", 7, "https://b.test/news");
  EXPECT_TRUE(shell.store->puts.empty());
  EXPECT_FALSE(shell.shown_icon().has_value());
}

TEST(TabIconAcquisition, APrivateProfileReadsNothingFetchesNothingInTheWorkerAndStoresNothing) {
  IconShell shell(true);
  shell.commit(kSitePage);
  EXPECT_EQ(shell.waiting_reads(), 0u);
  EXPECT_EQ(shell.engine->icon_watches.size(), 1u);
  shell.links({icon_link("https://a.test/icon.png")}, true);
  EXPECT_TRUE(shell.worker->jobs.empty());
  ASSERT_EQ(shell.engine_fetches(), std::vector<std::string>{"https://a.test/icon.png"});
  shell.engine_drew("https://a.test/icon.png", 7);
  ASSERT_TRUE(shell.shown_icon().has_value());
  EXPECT_TRUE(shell.store->reads.empty());
  EXPECT_TRUE(shell.store->puts.empty());
  EXPECT_TRUE(shell.store->deletes.empty());
}

TEST(TabIconAcquisition, AnEngineThatRefusesTheFetchCountsAsAFailure) {
  IconShell shell;
  shell.engine->answers["fetch_icon"] = kEngineUnsupported;
  shell.open_page();
  shell.links({icon_link("http://a.test/1.png"), icon_link("http://a.test/2.png")}, true);
  // Each refusal moves on at once: both icons and the site's own are asked, then the search ends.
  EXPECT_EQ(shell.engine_fetches().size(), kMaxEngineIconAttempts);
  shell.clock.advance(kIconAcquisitionTime);
  EXPECT_TRUE(shell.fire_due().empty());
}

}  // namespace tab_icon_acquisition_test
}  // namespace nomvel::app
