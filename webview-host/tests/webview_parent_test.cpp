// Parent moves and bounds of hosted web views, with their reentrancy guards.

#include <gtest/gtest.h>

#include <limits>

#include "host_fixture.hpp"
#include "nomvel/webview_host/webview_parent.hpp"

namespace webview_parent_test {

using namespace nomvel::webview_host;
namespace wv = nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;

class WebViewParent : public host_fixture::HostTest {
 public:
  w32::HWND second = w32::kNoWindow;
  void SetUp() override {
    HostTest::SetUp();
    second = windows.CreateWindowExW(0, u"HostTestWindow", u"", w32::WS_VISIBLE, 100, 50, 500, 400, w32::kNoWindow);
  }

  // A hosted view: a child at (30, 20) in the top window, or one filling it with its parent subclass.
  std::unique_ptr<HostedWebView> host(bool child) {
    auto view = make_view();
    auto hosted = std::make_unique<HostedWebView>();
    hosted->container = view.container;
    hosted->controller = view.controller;
    hosted->child = child;
    *hosted->parent.try_borrow_mut() = top;
    auto marked = mark_container_window(view.container);
    EXPECT_TRUE(marked.has_value());
    hosted->native.try_borrow_mut()->container = std::move(*marked);
    if (child) {
      EXPECT_TRUE(place_webview(view.container, *view.controller, 200, 100, 30, 20).has_value());
    } else {
      auto entry = install_parent_subclass(top, view.controller);
      EXPECT_TRUE(entry.has_value());
      record_parent_subclass(hosted->native.try_borrow_mut()->container, entry->record, top);
    }
    return hosted;
  }

  std::size_t subclasses_on(HostedWebView& view, w32::HWND parent) {
    auto native = view.native.try_borrow();
    return static_cast<std::size_t>(std::ranges::count_if(
        native->container->parent_subclasses, [&](const ParentSubclassEntry& entry) { return entry.parent == parent; }));
  }
};

TEST_F(WebViewParent, AChildMovesToItsNewParentAndItsBoundsFollowIt) {
  auto view = host(true);
  EXPECT_EQ(*webview_bounds(*view), (WebViewBounds{30, 20, 200, 100}));
  ASSERT_TRUE(reparent_webview(*view, top).has_value());
  EXPECT_EQ(windows.GetParent(view->container), top) << "the current parent: nothing changes";
  ASSERT_TRUE(reparent_webview(*view, second).has_value());
  EXPECT_EQ(windows.GetParent(view->container), second);
  EXPECT_EQ(*view->parent.try_borrow(), second);
  EXPECT_EQ(*webview_bounds(*view), (WebViewBounds{30, 20, 200, 100}));
}

TEST_F(WebViewParent, ReentrantCallsAreRefusedWithTheirTextsAndChangeNothing) {
  auto child = host(true);
  {
    auto updating = child->parent.try_borrow_mut();  // a reparent under way
    const auto bounds = webview_bounds(*child);
    ASSERT_FALSE(bounds.has_value());
    EXPECT_EQ(bounds.error().hr, wv::E_UNEXPECTED);
    EXPECT_EQ(bounds.error().text(), kParentReentrantText);
    const auto moved = reparent_webview(*child, second);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().text(), kParentReentrantText);
  }
  EXPECT_EQ(windows.GetParent(child->container), top);

  auto filling = host(false);
  {
    auto cleaning = filling->native.try_borrow_mut();  // the container record is in use
    const auto moved = reparent_webview(*filling, second);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().hr, wv::E_UNEXPECTED);
    EXPECT_EQ(moved.error().text(), kCleanupReentrantText);
  }
  EXPECT_EQ(windows.GetParent(filling->container), top);
  EXPECT_EQ(*filling->parent.try_borrow(), top);
}

TEST_F(WebViewParent, AFillingViewTakesItsNewParentsSizeAndFollowsItButNotWhenMinimised) {
  auto view = host(false);
  ASSERT_TRUE(reparent_webview(*view, second).has_value());
  EXPECT_EQ(windows.GetParent(view->container), second);
  EXPECT_EQ(*view->controller->get_Bounds(), (w32::RECT{0, 0, 500, 400}));
  EXPECT_EQ(subclasses_on(*view, top), 0u);
  EXPECT_EQ(subclasses_on(*view, second), 1u);

  (void)windows.SetWindowPos(second, w32::kNoWindow, 0, 0, 300, 200, w32::SWP_NOMOVE | w32::SWP_NOZORDER);
  EXPECT_EQ(*view->controller->get_Bounds(), (w32::RECT{0, 0, 300, 200}));
  (void)windows.SendMessageW(second, w32::WM_SIZE, w32::SIZE_MINIMIZED, 0);
  EXPECT_EQ(*view->controller->get_Bounds(), (w32::RECT{0, 0, 300, 200}));
  EXPECT_EQ(*webview_bounds(*view), (WebViewBounds{0, 0, 300, 200}));
}

TEST_F(WebViewParent, AFailedSubclassPutsTheViewBackAndAFailedRemovalLeavesItsEntryForTheCleanup) {
  auto view = host(false);
  fail_next_win32_call(Win32Call::SetWindowSubclass, w32::ERROR_ACCESS_DENIED);
  const auto refused = reparent_webview(*view, second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().hr, wv::HRESULT_FROM_WIN32(w32::ERROR_ACCESS_DENIED));
  EXPECT_EQ(windows.GetParent(view->container), top);
  EXPECT_EQ(*view->parent.try_borrow(), top);

  fail_next_win32_call(Win32Call::RemoveWindowSubclass, w32::ERROR_ACCESS_DENIED);
  const auto stranded = reparent_webview(*view, second);
  ASSERT_FALSE(stranded.has_value());
  EXPECT_EQ(stranded.error().hr, wv::HRESULT_FROM_WIN32(w32::ERROR_ACCESS_DENIED));
  EXPECT_EQ(windows.GetParent(view->container), second) << "the move itself stands";
  EXPECT_EQ(subclasses_on(*view, top), 1u);
  EXPECT_TRUE(view->native.try_borrow()->container->pending(WebView2CleanupStep::ParentSubclass));
}

TEST_F(WebViewParent, AFillingViewMovedToItsOwnParentKeepsItsSubclassAndItsBounds) {
  auto view = host(false);
  ASSERT_EQ(view->controller->put_Bounds(w32::RECT{0, 0, 123, 45}), wv::S_OK);
  ASSERT_TRUE(reparent_webview(*view, top).has_value());
  EXPECT_EQ(windows.GetParent(view->container), top);
  EXPECT_EQ(subclasses_on(*view, top), 1u) << "no second subclass on the same parent";
  EXPECT_EQ(*view->controller->get_Bounds(), (w32::RECT{0, 0, 123, 45})) << "not placed again";
}

TEST_F(WebViewParent, SizesAreClampedToTheUnsignedRange) {
  auto view = host(false);
  const std::int32_t least = std::numeric_limits<std::int32_t>::min();
  const std::int32_t most = std::numeric_limits<std::int32_t>::max();
  const struct {
    w32::RECT rect;
    WebViewBounds bounds;
  } cases[] = {
      {w32::RECT{0, 0, -5, 40}, WebViewBounds{0, 0, 0, 40}},
      {w32::RECT{least, most, most, least}, WebViewBounds{0, 0, 4'294'967'295u, 0}},
      {w32::RECT{least, least, most, most}, WebViewBounds{0, 0, 4'294'967'295u, 4'294'967'295u}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(view->controller->put_Bounds(c.rect), wv::S_OK);
    EXPECT_EQ(*webview_bounds(*view), c.bounds);
  }
}

}  // namespace webview_parent_test
