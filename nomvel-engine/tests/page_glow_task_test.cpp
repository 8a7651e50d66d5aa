// The page glow request of a tab on a host whose view sits in a real host window of the stage rig: the refusal
// reasons in their order, the lines each request writes, and whether the tab's glow shows, stops or is forgotten.

#include "nomvel/engine/page_glow_task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composition_rig.hpp"
#include "fake_runtime.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "stage_rig.hpp"
#include "ui_thread.hpp"

namespace page_glow_task_test {

using namespace nomvel::engine;
namespace w32 = nomvel::platform::win32;
namespace fake = nomvel::platform::webview2::fake;

constexpr ViewKey kView{0x0123456789ABCDEFull, 0x0FEDCBA987654321ull};

enum class Reader : std::uint8_t { None, Present, Busy };

// A visible host window under the stage window, and a host whose view's controller has it as its parent.
struct Rig : composition_rig::LayerThread {
  explicit Rig(Reader reader, bool parented) {
    controller = fake_runtime::make_fake_controller(world);
    EXPECT_TRUE(controller);
    if (parented) EXPECT_EQ(controller->put_ParentWindow(window), nomvel::platform::webview2::S_OK);
    std::shared_ptr<PageQueryChannel> channel;
    if (reader != Reader::None) {
      channel = std::make_shared<PageQueryChannel>();
      channel->reader = std::make_shared<PageReader>(kView, nullptr);
      channel->busy = reader == Reader::Busy;
    }
    host.views().emplace(kView, HostViewEntry{new_view_cell(), parented ? controller : nullptr, nullptr, channel});
  }
  ~Rig() {
    discard_page_glow(kView);
    host.views().clear();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  w32::HWND window = ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0, 600, 400,
                                                ui.stage_window);
  fake::FakeWorld world;
  std::shared_ptr<nomvel::platform::webview2::Controller> controller;
  EngineHost host{PreparedHostInputs{}};
};

// The request and refusal lines of the captured text, in order.
std::vector<std::string> glow_request_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.starts_with("page_glow requested") || line.starts_with("page_glow refused")) out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(PageGlowTask, EachRequestIsRefusedWrittenShownOrStoppedAsTheTabAllows) {
  const std::string key = view_key_text(kView);
  const std::string refused = "page_glow refused tab=" + key;
  const std::string requested = "page_glow requested tab=" + key;
  struct Case {
    const char* name;
    bool assistant;  // the page assistant's authorizer is installed
    Reader reader;
    bool parented;
    bool view_gone;
    std::uint8_t state;
    bool reduce_motion;
    std::vector<std::string> lines;
    std::optional<GlowState> glow;  // the tab's glow afterwards; none: forgotten
  };
  const Case cases[] = {
      {"working without a reader",
       true,
       Reader::None,
       true,
       false,
       1,
       false,
       {refused + " state=working reason=no-reader"},
       GlowState::Off},
      {"off without a reader only stops",
       true,
       Reader::None,
       true,
       false,
       0,
       false,
       {requested + " state=off reduce_motion=false"},
       GlowState::Off},
      {"no assistant comes first",
       false,
       Reader::None,
       true,
       false,
       1,
       false,
       {refused + " state=working reason=ai-off"},
       GlowState::Off},
      {"a busy reader",
       true,
       Reader::Busy,
       true,
       false,
       2,
       false,
       {refused + " state=paused reason=reader-busy"},
       GlowState::Off},
      {"working with a reader",
       true,
       Reader::Present,
       true,
       false,
       1,
       false,
       {requested + " state=working reduce_motion=false"},
       GlowState::Working},
      {"paused with reduced motion",
       true,
       Reader::Present,
       true,
       false,
       2,
       true,
       {requested + " state=paused reduce_motion=true"},
       GlowState::Paused},
      {"off with a reader",
       true,
       Reader::Present,
       true,
       false,
       0,
       true,
       {requested + " state=off reduce_motion=true"},
       GlowState::Off},
      {"no parent window",
       true,
       Reader::Present,
       false,
       false,
       1,
       false,
       {requested + " state=working reduce_motion=false", refused + " reason=no-window"},
       GlowState::Off},
      {"a gone view",
       true,
       Reader::Present,
       true,
       true,
       1,
       false,
       {refused + " state=working reason=no-view"},
       std::nullopt},
      {"an unknown state index", true, Reader::Present, true, false, 3, false, {}, GlowState::Working},
  };
  for (const Case& c : cases) {
    ui_thread::on_ui_thread([&c] {
      Rig rig(c.reader, c.parented);
      if (c.assistant) set_page_query_authorizer([](std::string_view) { return false; });
      // A glow already showing, so that a stop is seen.
      show_page_glow(rig.window, kView, GlowState::Working, false);
      if (c.view_gone) rig.host.views().clear();
      testing::internal::CaptureStderr();
      page_glow_task(rig.host, kView, c.state, c.reduce_motion);
      const std::string err = testing::internal::GetCapturedStderr();
      std::optional<PageGlow> glow = take_page_glow(kView);
      // After the glow was taken: another authorizer ends every glow.
      set_page_query_authorizer({});
      EXPECT_EQ(glow_request_lines(err), c.lines) << c.name;
      ASSERT_EQ(glow.has_value(), c.glow.has_value()) << c.name;
      if (glow) EXPECT_EQ(glow->last_state, *c.glow) << c.name;
    });
  }
}

}  // namespace page_glow_task_test
