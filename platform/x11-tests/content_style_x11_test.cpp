// The content blocker's page helper in the real browser: a content view's helper lives in an isolated world of
// the committed page, out of the page's reach. Inspected, it reports its document; the subscription job's script
// gives it the lists' hides and the site's styles as adopted sheets; the generic cycle hands the engine the class
// names the page uses and hides those a list names. Each is read back with the page's computed style.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/core/blocker/filter_lists.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/compiled_blocker.hpp"
#include "nomvel/engine/content_style_world.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/generic_styles.hpp"
#include "nomvel/engine/style_subscription.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace content_style_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
namespace engine = nomvel::engine;
namespace blocker = nomvel::core::blocker;

constexpr engine::ViewKey kView{0xC55E'0001, 1};
constexpr engine::ViewKey kProfile{0xC55E'0002, 2};

struct RealContentStyles : RealView {
  LoopbackServer server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  engine::SharedViewCell cell = engine::new_view_cell();
  engine::ContentStyleHost styles;

  // The page at /page, committed as the engine's own navigation names it, in a view of the host's profile whose
  // lists are `list` and whose site styles hold `site_style` for the page's host.
  bool open(const std::string& body, const std::string& list, const std::string& site_style) {
    if (!server.listening()) return false;
    server.page("/page", "<!doctype html><title>Styled</title>" + body);
    controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
    if (!controller) return false;
    view = *controller->get_CoreWebView2();
    const std::string url = server.url("/page");
    if (engine::begin_navigation_epoch(*cell, url, std::nullopt).value_or(0) == 0) return false;
    if (!navigate_and_wait(*view, url)) return false;
    cell->locked([](engine::ViewCellState& state) { state.document->phase = engine::DocumentPhase::Committed; });

    const std::vector<blocker::FilterSource> sources{{"own", list}};
    auto compiled = blocker::compile_filter_lists(sources, blocker::BlockerLimits{});
    if (!compiled) return false;
    auto cosmetics = std::make_shared<const blocker::CompiledCosmetics>(compiled->cosmetics);
    styles.cosmetics.insert_or_assign(kProfile, cosmetics);
    styles.generic_indexes.insert_or_assign(kProfile, engine::compiled_generic_index(cosmetics));
    styles.profiles[kProfile].generic = engine::compiled_generic_provider(cosmetics);
    styles.profiles[kProfile].sites = std::make_shared<const blocker::PersonalSitePolicy>();
    if (!site_style.empty()) {
      auto sheet = std::make_shared<const std::vector<std::byte>>(
          reinterpret_cast<const std::byte*>(site_style.data()),
          reinterpret_cast<const std::byte*>(site_style.data()) + site_style.size());
      engine::store_site_style(styles.site_styles[kProfile], "127.0.0.1", std::move(sheet));
    }
    engine::StyleView styled;
    styled.profile = kProfile;
    styled.cell = cell;
    styled.web_view = view;
    styled.world = engine::make_content_style_world(view, cell);
    styles.views.insert_or_assign(kView, std::move(styled));
    styles.presented = [](engine::ViewKey view) { return view == kView; };
    // The worker's posts come from its own thread: they reach the host through the loop, as the program's do.
    styles.post = [this](engine::StyleTask task) {
      return loop->post([this, task = std::move(task)]() mutable { task(styles); });
    };
    styles.handle_answer = engine::handle_style_answer;
    styles.subscription_job = engine::content_style_subscription_job;
    return true;
  }
  std::string computed(const std::string& id, const std::string& property) {
    return evaluate(*view, "getComputedStyle(document.getElementById('" + id + "'))." + property);
  }
  void TearDown() override {
    styles.views.clear();
    styles.worker.reset();
    view.reset();
    if (controller) (void)controller->Close();
    controller.reset();
    RealView::TearDown();
  }
};

TEST_F(RealContentStyles, AListsGenericHideAndTheSitesStyleReachThePageFromItsIsolatedHelper) {
  // The page defines a helper of its own under the same name: the engine never reaches it.
  ASSERT_TRUE(open("<div class=\"ad-banner\" id=ad>ad</div><p class=\"plain\" id=own>text</p>"
                   "<div class=\"keep\" id=keep>kept</div>"
                   "<script>globalThis.__nomvel_content_style_v1__={version:1,inspectEncoded:()=>'forged'};</script>",
                   "! own list\n##.ad-banner\n", "#own{color:rgb(1, 2, 3)}"));
  ASSERT_EQ(computed("ad", "display"), "\"block\"");

  engine::inspect_content_styles(styles, kView);
  EXPECT_TRUE(reads(*view, "getComputedStyle(document.getElementById('ad')).display", "\"none\""));
  EXPECT_TRUE(reads(*view, "getComputedStyle(document.getElementById('own')).color", "\"rgb(1, 2, 3)\""));
  EXPECT_EQ(computed("keep", "display"), "\"block\"");
  // The page still sees only its own global; the hides are adopted sheets, not elements of the page.
  EXPECT_EQ(evaluate(*view, "globalThis.__nomvel_content_style_v1__.inspectEncoded()"), "\"forged\"");
  EXPECT_EQ(evaluate(*view, "document.querySelectorAll('style').length"), "0");
  {
    std::lock_guard lock(styles.views.at(kView).style->mutex);
    const auto& state = styles.views.at(kView).style->state;
    EXPECT_FALSE(state.inspection_requested);
    EXPECT_TRUE(state.generic_subscription_live);
  }

  // A new site style re-applies the page's sheets: the site's text turns another colour.
  const std::string other = "#own{color:rgb(4, 5, 6)}";
  auto sheet = std::make_shared<const std::vector<std::byte>>(
      reinterpret_cast<const std::byte*>(other.data()), reinterpret_cast<const std::byte*>(other.data()) + other.size());
  ASSERT_TRUE(engine::store_site_style(styles.site_styles[kProfile], "127.0.0.1", std::move(sheet)));
  engine::reapply_profile_styles(styles, kProfile);
  EXPECT_TRUE(reads(*view, "getComputedStyle(document.getElementById('own')).color", "\"rgb(4, 5, 6)\""));
  EXPECT_EQ(computed("ad", "display"), "\"none\"");
}

TEST_F(RealContentStyles, APageWithoutItsCommittedDocumentGetsNothing) {
  ASSERT_TRUE(open("<div class=\"ad-banner\" id=ad>ad</div>", "##.ad-banner\n", ""));
  // The view's document moved on before the inspection: the helper of the old one is never asked.
  ASSERT_TRUE(engine::begin_navigation_epoch(*cell, server.url("/elsewhere"), std::nullopt).has_value());
  engine::inspect_content_styles(styles, kView);
  pause(std::chrono::milliseconds(500));
  EXPECT_EQ(computed("ad", "display"), "\"block\"");
}

}  // namespace content_style_x11_test
