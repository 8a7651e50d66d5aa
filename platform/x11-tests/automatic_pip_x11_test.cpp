// The automatic picture-in-picture program in the real browser, on a local page of videos fed from a painted canvas
// whose picture-in-picture entry and exit are the page's own stand-ins (counted, and one entry held open on
// demand): which video it picks, how overlapping decisions are ordered, a video the person closed, and a page in
// fullscreen. Then the host's decision reaching a page through the media world.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/engine/automatic_pip.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace automatic_pip_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
namespace engine = nomvel::engine;
using Json = nlohmann::json;

// Five videos in an 800 by 600 view: a muted one and a paused one (both large), two playing and heard ones of
// different sizes, and one below 160 by 90. `feed(...)` starts the named ones on the canvas stream and answers once
// each has a frame.
constexpr std::string_view kVideoScript =
    "<script>const canvas = document.createElement('canvas'); canvas.width = 64; canvas.height = 36;"
    "const paint = canvas.getContext('2d'); let frame = 0;"
    "setInterval(() => { paint.fillStyle = frame++ % 2 ? '#c00' : '#00c'; paint.fillRect(0, 0, 64, 36); }, 30);"
    "const stream = canvas.captureStream(30);"
    "function feed(...ids) { const videos = ids.map((id) => document.getElementById(id));"
    "return Promise.all(videos.map((v) => { v.srcObject = stream; return v.play(); })).then(() => new Promise((done) =>"
    "{ const check = () => videos.every((v) => v.readyState >= 2 && v.videoWidth > 0) ? done(true) :"
    "setTimeout(check, 20); check(); })); }</script>";

constexpr std::string_view kVideos =
    "<style>body { margin: 0 } video { position: absolute }</style>"
    "<video id=muted style='left: 0; top: 0; width: 400px; height: 300px'></video>"
    "<video id=paused style='left: 400px; top: 0; width: 400px; height: 300px'></video>"
    "<video id=big style='left: 0; top: 300px; width: 320px; height: 200px'></video>"
    "<video id=mid style='left: 330px; top: 300px; width: 240px; height: 135px'></video>"
    "<video id=small style='left: 600px; top: 300px; width: 150px; height: 80px'></video>";

// The page's picture-in-picture: entries are counted by video, an entry can be held until `release()`, exits are
// counted and fire "leavepictureinpicture" as the browser's would; `closeByPerson()` closes the window as the
// person would.
constexpr std::string_view kStandIns =
    "<script>window.entries = []; window.exits = 0; let shownVideo = null; let hold = null; let release = null;"
    "Object.defineProperty(Document.prototype, 'pictureInPictureElement', { configurable: true,"
    "get() { return this === document ? shownVideo : null; } });"
    "HTMLVideoElement.prototype.requestPictureInPicture = function () { entries.push(this.id); const v = this;"
    "const enter = () => { shownVideo = v; return {}; }; if (!hold) return Promise.resolve(enter());"
    "const held = hold; hold = null; return held.then(enter); };"
    "Document.prototype.exitPictureInPicture = function () { exits++; const v = shownVideo; shownVideo = null;"
    "if (v) v.dispatchEvent(new Event('leavepictureinpicture')); return Promise.resolve(); };"
    "function holdNext() { hold = new Promise((go) => { release = go; }); return true; }"
    "function closeByPerson() { const v = shownVideo; shownVideo = null;"
    "v.dispatchEvent(new Event('leavepictureinpicture')); return true; }</script>";

struct AutomaticPipPage : RealView {
  Json run_script(WebView& view, const std::string& expression) {
    const Json answer = Json::parse(call(view, "Runtime.evaluate",
                                         Json{{"expression", expression},
                                              {"userGesture", true},
                                              {"awaitPromise", true},
                                              {"returnByValue", true}}
                                             .dump()),
                                    nullptr, false);
    if (answer.is_discarded() || answer.contains("exceptionDetails")) return Json("exception: " + answer.dump());
    return answer.value(Json::json_pointer("/result/value"), Json());
  }
};

TEST_F(AutomaticPipPage, TheProgramPicksTheLargestPlayingHeardVideoAndOrdersDecisionsBySequence) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/videos", "<!doctype html><title>Videos</title>" + std::string(kVideos) + std::string(kVideoScript) +
                             std::string(kStandIns));
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  const std::string url = server.url("/videos");
  ASSERT_TRUE(navigate_and_wait(*view, url));
  const auto decide = [&](bool leave, std::uint64_t sequence) {
    return run_script(*view, engine::automatic_pip_expression(url, leave, sequence));
  };
  const auto shown = [&] { return run_script(*view, "[document.pictureInPictureElement?.id ?? null, entries, exits]"); };

  // A muted video, a paused one and one below 160 by 90 are never chosen.
  ASSERT_EQ(run_script(*view, "muted.muted = true; feed('muted', 'paused', 'small').then(() => { paused.pause(); "
                              "return paused.paused && !muted.paused && !small.paused; })"),
            Json(true));
  EXPECT_EQ(decide(true, 1), Json(false));
  EXPECT_EQ(shown(), Json::parse(R"([null, [], 0])"));

  // Of two candidates the larger one goes; the same or an older number does nothing, nor does a leave while the
  // owned video is still shown.
  ASSERT_EQ(run_script(*view, "feed('big', 'mid')"), Json(true));
  EXPECT_EQ(decide(true, 2), Json(true));
  EXPECT_EQ(shown(), Json::parse(R"(["big", ["big"], 0])"));
  EXPECT_EQ(decide(true, 2), Json(false));
  EXPECT_EQ(decide(false, 1), Json(false));
  EXPECT_EQ(decide(true, 3), Json(false));
  EXPECT_EQ(shown(), Json::parse(R"(["big", ["big"], 0])"));
  // The return takes it out.
  EXPECT_EQ(decide(false, 4), Json(false));
  EXPECT_EQ(shown(), Json::parse(R"([null, ["big"], 1])"));

  // A quick leave and return: the return raises the sequence while the entry is in flight, and the entry, once
  // made, is taken out again and answers false.
  EXPECT_EQ(run_script(*view, "holdNext(); (async () => { const left = " + engine::automatic_pip_expression(url, true, 5) +
                                  "; const back = " + engine::automatic_pip_expression(url, false, 6) +
                                  "; release(); return [await left, await back, "
                                  "__nomvelAutomaticVideoPip.pending]; })()"),
            Json::parse("[false, false, false]"));
  EXPECT_EQ(shown(), Json::parse(R"([null, ["big", "big"], 2])"));

  // A video the person closed is not reopened until they came back once.
  EXPECT_EQ(decide(true, 7), Json(true));
  ASSERT_EQ(run_script(*view, "closeByPerson()"), Json(true));
  EXPECT_EQ(decide(true, 8), Json(false));
  EXPECT_EQ(shown(), Json::parse(R"([null, ["big", "big", "big"], 2])"));
  EXPECT_EQ(decide(false, 9), Json(false));
  EXPECT_EQ(decide(true, 10), Json(true));
  EXPECT_EQ(decide(false, 11), Json(false));
  EXPECT_EQ(shown(), Json::parse(R"([null, ["big", "big", "big", "big"], 3])"));

  // A page in fullscreen keeps its video.
  ASSERT_EQ(run_script(*view, "document.documentElement.requestFullscreen().then(() => !!document.fullscreenElement)"),
            Json(true));
  EXPECT_EQ(decide(true, 12), Json(false));
  ASSERT_EQ(run_script(*view, "document.exitFullscreen().then(() => !document.fullscreenElement)"), Json(true));
  EXPECT_EQ(decide(true, 13), Json(true));
  EXPECT_EQ(shown(), Json::parse(R"(["big", ["big", "big", "big", "big", "big"], 3])"));

  // A page that navigated answers false.
  EXPECT_EQ(run_script(*view, engine::automatic_pip_expression(server.url("/left"), false, 14)), Json(false));
  EXPECT_EQ(shown(), Json::parse(R"(["big", ["big", "big", "big", "big", "big"], 3])"));
}

// The host's leave of a hidden tab reaches the page's own picture-in-picture through the media world, with the
// evaluation's gesture; its return takes the video back.
TEST_F(AutomaticPipPage, TheHostsDecisionReachesThePageThroughTheMediaWorld) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/video", "<!doctype html><title>Video</title>" + std::string(kVideos) + std::string(kVideoScript));
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  const std::string url = server.url("/video");
  ASSERT_TRUE(navigate_and_wait(*view, url));
  ASSERT_EQ(run_script(*view, "feed('big')"), Json(true));

  engine::EngineHost engine_host{engine::PreparedHostInputs{}};
  auto cell = engine::new_view_cell();
  ASSERT_TRUE(engine::begin_navigation_epoch(*cell, url, std::nullopt));
  cell->locked([](engine::ViewCellState& state) { state.document->phase = engine::DocumentPhase::Committed; });
  constexpr engine::ViewKey kTab{1, 2};
  engine_host.views()[kTab] = engine::HostViewEntry{cell, controller, view};
  const auto hidden = [](const engine::HostViewEntry&) { return false; };
  const auto decide = engine::automatic_pip_switch_decider(hidden);
  decide(engine_host, kTab, true);
  EXPECT_TRUE(reads(*view, "document.pictureInPictureElement?.id ?? null", "\"big\""));
  decide(engine_host, kTab, false);
  EXPECT_TRUE(reads(*view, "document.pictureInPictureElement?.id ?? null", "null"));
  engine_host.views().clear();
}

}  // namespace automatic_pip_x11_test
