// The processes of the real browser with the frames each renderer serves: a page with a frame of its own site and
// one of another site, which runs in a renderer of its own, a frame added later, and a frame of the other site whose
// address changes within its document, which only its own session hears of.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace process_frames_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using x11_tests::RealBrowser;

struct RealProcessFrames : ::testing::Test {
  static inline x11_tests::SuiteBrowser suite{"process-frames"};
  RealBrowser* browser = nullptr;
  LoopbackServer server;

  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    ASSERT_TRUE(server.listening());
    browser = &suite.get();
    ASSERT_TRUE(browser->ready());
  }
  void TearDown() override { suite.after_case(HasFailure()); }
  static void TearDownTestSuite() { suite.end(); }

  std::vector<ProcessExtendedInfo> query() {
    std::optional<Hr> hr;
    std::vector<ProcessExtendedInfo> infos;
    EXPECT_EQ((*browser->environment().as_Environment13())
                  ->GetProcessExtendedInfos([&](Hr result, std::vector<ProcessExtendedInfo> got) {
                    hr = result;
                    infos = std::move(got);
                  }),
              S_OK);
    EXPECT_TRUE(browser->wait([&] { return hr.has_value(); }));
    EXPECT_EQ(hr.value_or(E_FAIL), S_OK);
    return infos;
  }
};

// Two renderers serve the view: the page's, with its main frame (the number get_FrameId answers) and its same-site
// frame, and the other site's, with that frame alone. Every frame has a number of its own, kept between queries;
// other processes serve none.
TEST_F(RealProcessFrames, EachRendererListsTheFramesItServes) {
  server.page("/outer", "<html><head><title>Outer</title></head><body><iframe src=\"" + server.url("/inner") +
                            "\"></iframe><iframe src=\"" + server.url("localhost", "/inner") + "\"></iframe></body></html>");
  // A frame takes the address a message sent to it names, within its document: its parent's session hears nothing.
  server.page("/inner", "<html><body>inner<script>addEventListener('message', e => history.pushState(null, '', "
                        "e.data))</script></body></html>");
  auto controller = browser->open_view();
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_EQ(view->Navigate(server.url("/outer")), S_OK);
  ASSERT_TRUE(browser->wait([&] { return server.count("/inner") == 2; }));
  ASSERT_TRUE(browser->wait([&] {
    return browser->evaluate(*view, "[...document.querySelectorAll('iframe')].length === 2 && "
                                    "document.readyState === 'complete'") == "true";
  }));
  const std::uint32_t main_frame = *(*view->as_WebView_20())->get_FrameId();

  // The frames of each renderer, by the renderer's pid.
  const auto frames_by_renderer = [&](const std::vector<ProcessExtendedInfo>& infos) {
    std::map<std::int32_t, std::vector<FrameInfo>> frames;
    for (const ProcessExtendedInfo& info : infos) {
      if (info.process_info.kind != ProcessKind::RENDERER) {
        EXPECT_TRUE(info.associated_frame_infos.empty()) << info.process_info.process_id;
      } else if (!info.associated_frame_infos.empty()) {
        frames[info.process_info.process_id] = info.associated_frame_infos;
      }
    }
    return frames;
  };
  const auto first = frames_by_renderer(query());
  ASSERT_EQ(first.size(), 2u);
  std::set<std::uint32_t> ids;
  std::vector<FrameInfo> page_frames, other_site_frames;
  for (const auto& [pid, frames] : first) {
    for (const FrameInfo& frame : frames) {
      EXPECT_NE(frame.frame_id, 0u);
      EXPECT_TRUE(ids.insert(frame.frame_id).second) << "frame id " << frame.frame_id << " listed twice";
    }
    const bool has_main = std::ranges::any_of(frames, [&](const FrameInfo& f) { return f.frame_id == main_frame; });
    (has_main ? page_frames : other_site_frames) = frames;
  }
  ASSERT_EQ(page_frames.size(), 2u);
  ASSERT_EQ(other_site_frames.size(), 1u);
  EXPECT_EQ(other_site_frames.front().source, server.url("localhost", "/inner"));
  EXPECT_TRUE(std::ranges::any_of(page_frames, [&](const FrameInfo& f) { return f.source == server.url("/inner"); }));

  // The same frames keep their numbers.
  std::set<std::uint32_t> again;
  for (const auto& [pid, frames] : frames_by_renderer(query())) {
    for (const FrameInfo& frame : frames) again.insert(frame.frame_id);
  }
  EXPECT_EQ(again, ids);

  // The page's frames are not traced again while they stay as they were, but a frame added is seen at once: the other
  // site's renderer serves two frames then.
  ASSERT_EQ(browser->evaluate(*view, "document.body.appendChild(Object.assign(document.createElement('iframe'), "
                                     "{src: '" + server.url("localhost", "/inner") + "'})), 0"),
            "0");
  ASSERT_TRUE(browser->wait([&] { return server.count("/inner") == 3; }));
  ASSERT_TRUE(browser->wait([&] {
    for (const auto& [pid, frames] : frames_by_renderer(query())) {
      if (frames.size() == 2 && std::ranges::none_of(frames, [&](const FrameInfo& f) { return f.frame_id == main_frame; })) {
        return true;
      }
    }
    return false;
  }));

  // The other site's first frame moves to another address of its site: the next queries list that address, though
  // the page's own session heard nothing (the page is not traced again on a timer, so only the frame's own session
  // can have told of it).
  ASSERT_EQ(browser->evaluate(*view, "frames[1].postMessage('" + server.url("localhost", "/landed") + "', '*'), 0"), "0");
  EXPECT_TRUE(browser->wait([&] {
    for (const auto& [pid, frames] : frames_by_renderer(query())) {
      if (std::ranges::any_of(frames, [&](const FrameInfo& f) { return f.source == server.url("localhost", "/landed"); })) {
        return true;
      }
    }
    return false;
  }));
  (void)controller->Close();
}

}  // namespace process_frames_x11_test
