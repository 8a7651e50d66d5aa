// The engine's media script in the real browser, on a local page with real media elements (short silent sounds
// made in the page): which element it picks, how a video is shown alone over its page and restored, that
// picture-in-picture answers a plain boolean, that a page that navigated answers false, and that the engine's task
// reaches the page through its isolated world.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/page_media.hpp"
#include "nomvel/engine/page_watches.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"
#include "watch_world.hpp"

namespace page_media_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
namespace engine = nomvel::engine;
using Json = nlohmann::json;

// Media elements and a maker of silent sounds of a given length (8 kHz, 16-bit PCM), as object URLs.
constexpr std::string_view kMediaPage =
    "<!doctype html><title>Media</title>"
    "<audio id=quiet loop></audio><audio id=loud loop></audio><audio id=long loop></audio>"
    "<video id=v1 loop style=\"color: red\"></video><video id=v2 loop></video>"
    "<script>function wav(seconds) { const rate = 8000, n = rate * seconds; const b = new ArrayBuffer(44 + n * 2);"
    "const d = new DataView(b); const w = (o, s) => { for (let i = 0; i < s.length; i++) d.setUint8(o + i, "
    "s.charCodeAt(i)); }; w(0, 'RIFF'); d.setUint32(4, 36 + n * 2, true); w(8, 'WAVE'); w(12, 'fmt ');"
    "d.setUint32(16, 16, true); d.setUint16(20, 1, true); d.setUint16(22, 1, true); d.setUint32(24, rate, true);"
    "d.setUint32(28, rate * 2, true); d.setUint16(32, 2, true); d.setUint16(34, 16, true); w(36, 'data');"
    "d.setUint32(40, n * 2, true); return URL.createObjectURL(new Blob([b], { type: 'audio/wav' })); }"
    "function playing(...ids) { return Promise.all(ids.map((id) => document.getElementById(id).play()))"
    ".then(() => true); }"
    "function clear(...ids) { for (const id of ids) { const e = document.getElementById(id); e.pause();"
    "e.removeAttribute('src'); e.load(); } return true; }</script>";

struct PageMedia : RealView {
  // Runs page script with a gesture, waiting for a promise; the answer's value.
  Json run_script(WebView& view, const std::string& expression) {
    const Json answer = Json::parse(call(view, "Runtime.evaluate",
                                         Json{{"expression", expression},
                                              {"userGesture", true},
                                              {"awaitPromise", true},
                                              {"returnByValue", true}}
                                             .dump()),
                                    nullptr, false);
    if (answer.is_discarded() || answer.contains("exceptionDetails")) return Json("exception");
    return answer.value(Json::json_pointer("/result/value"), Json());
  }
  Json act(WebView& view, const std::string& committed, std::uint8_t action, bool show = false, double value = 0) {
    const auto expression = engine::media_control_expression(committed, action, show, value);
    if (!expression) return Json("no expression");
    return run_script(view, *expression);
  }
  bool plays(WebView& view, const std::string& id) {
    return reads(view, "(e => !e.paused && e.currentTime > 0)(document.getElementById('" + id + "'))", "true");
  }
};

TEST_F(PageMedia, TheScriptPicksShowsAndRestoresRealMediaAndTheEngineReachesItThroughItsWorld) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/media", std::string(kMediaPage));
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  const std::string url = server.url("/media");
  ASSERT_TRUE(navigate_and_wait(*view, url));
  const auto paused = [&](const std::string& id) {
    return evaluate(*view, "document.getElementById('" + id + "').paused");
  };

  // The playing element that is heard wins over a silent one.
  ASSERT_EQ(run_script(*view, "quiet.src = wav(20); quiet.muted = true; loud.src = wav(20); playing('quiet', 'loud')"),
            Json(true));
  ASSERT_TRUE(plays(*view, "quiet") && plays(*view, "loud"));
  EXPECT_EQ(act(*view, url, engine::kMediaActionPause), Json(true));
  EXPECT_EQ(paused("loud"), "true");
  EXPECT_EQ(paused("quiet"), "false");

  // Between two heard, playing elements the longer one wins.
  ASSERT_EQ(run_script(*view, "clear('quiet'); long.src = wav(30); playing('loud', 'long')"), Json(true));
  ASSERT_TRUE(plays(*view, "loud") && plays(*view, "long"));
  EXPECT_EQ(act(*view, url, engine::kMediaActionPause), Json(true));
  EXPECT_EQ(paused("long"), "true");
  EXPECT_EQ(paused("loud"), "false");

  // A video shown alone: the other marked video is restored, the chosen one marked once with its attributes.
  ASSERT_EQ(run_script(*view, "clear('loud', 'long'); v1.src = wav(20); "
                              "v2.setAttribute('data-nomvel-video-only', JSON.stringify({ style: 'margin: 1px' }));"
                              "v2.setAttribute('popover', 'manual'); v2.setAttribute('style', 'position: fixed');"
                              "playing('v1')"),
            Json(true));
  ASSERT_TRUE(plays(*view, "v1"));
  EXPECT_EQ(act(*view, url, engine::kMediaActionVideoWindow, true), Json(true));
  EXPECT_EQ(run_script(*view, "[JSON.parse(v1.getAttribute('data-nomvel-video-only')).style, "
                              "v1.getAttribute('popover'), v1.matches(':popover-open'), "
                              "v1.style.getPropertyPriority('position'), v2.hasAttribute('data-nomvel-video-only'), "
                              "v2.getAttribute('style'), v2.hasAttribute('popover')]"),
            Json::parse(R"(["color: red", "manual", true, "important", false, "margin: 1px", false])"));
  const Json mark = run_script(*view, "v1.getAttribute('data-nomvel-video-only')");
  EXPECT_EQ(act(*view, url, engine::kMediaActionVideoWindow, true), Json(true));
  EXPECT_EQ(run_script(*view, "v1.getAttribute('data-nomvel-video-only')"), mark) << "marked once";
  // Restoring the page restores every marked element, the chosen video and any other: a mark that recorded no
  // attributes takes them away.
  ASSERT_EQ(run_script(*view, "v2.setAttribute('data-nomvel-video-only', '{}'); v2.setAttribute('popover', 'manual');"
                              "true"),
            Json(true));
  EXPECT_EQ(act(*view, url, engine::kMediaActionVideoWindow, false), Json(true));
  EXPECT_EQ(run_script(*view, "[v1.hasAttribute('data-nomvel-video-only'), v1.getAttribute('style'), "
                              "v1.hasAttribute('popover'), v1.matches(':popover-open'), "
                              "v2.hasAttribute('data-nomvel-video-only'), v2.hasAttribute('style'), "
                              "v2.hasAttribute('popover')]"),
            Json::parse(R"([false, "color: red", false, false, false, false, false])"));

  // A style over 4,096 characters is not kept: restoring removes it.
  ASSERT_EQ(run_script(*view, "v1.setAttribute('style', '--long: ' + 'a'.repeat(5000)); true"), Json(true));
  EXPECT_EQ(act(*view, url, engine::kMediaActionVideoWindow, true), Json(true));
  EXPECT_EQ(run_script(*view, "'style' in JSON.parse(v1.getAttribute('data-nomvel-video-only'))"), Json(false));
  EXPECT_EQ(act(*view, url, engine::kMediaActionVideoWindow, false), Json(true));
  EXPECT_EQ(run_script(*view, "v1.hasAttribute('style')"), Json(false));

  // Picture-in-picture may be refused under this display: the answer is a plain boolean either way.
  const Json pip = act(*view, url, engine::kMediaActionPip);
  EXPECT_TRUE(pip.is_boolean()) << pip.dump();

  // The expression of a document the page has left answers false and does nothing.
  EXPECT_EQ(act(*view, server.url("/left"), engine::kMediaActionPause), Json(false));
  EXPECT_EQ(paused("v1"), "false");

  // The engine's task: the frame tree, a fresh isolated world and the evaluation there with a gesture.
  engine::EngineHost engine_host{engine::PreparedHostInputs{}};
  auto cell = engine::new_view_cell();
  ASSERT_TRUE(engine::begin_navigation_epoch(*cell, url, std::nullopt));
  cell->locked([](engine::ViewCellState& state) { state.document->phase = engine::DocumentPhase::Committed; });
  constexpr engine::ViewKey kTab{1, 2};
  engine_host.views()[kTab] = engine::HostViewEntry{cell, controller, view};
  engine::run_media_control(engine_host, engine::MediaControlRequest{engine::kMediaActionPause, false, 0, kTab,
                                                                     std::make_shared<std::atomic<bool>>(true)});
  EXPECT_TRUE(reads(*view, "v1.paused", "true"));
  engine_host.views().clear();
}

// The engine's media watch on the same page, run as the engine runs it, in its own world beside the page's: with no
// element started it answers no media at once; once the page plays a sound it reports it playing with its length and
// the names the page gave its session; asked again with that key it waits until the page pauses, and then reports it
// paused. The page never sees the watch's stop function.
TEST_F(PageMedia, TheMediaWatchReportsThePagesPlayingElementAndThenItsPauseFromItsOwnWorld) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/media", std::string(kMediaPage));
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  const std::string url = server.url("/media");
  ASSERT_TRUE(navigate_and_wait(*view, url));
  const auto world = engine::make_page_watch_world(view, watch_world::committed_cell(url));
  const auto media = [&](std::string last_key) {
    const auto answer = watch_world::start_watch(*world, engine::media_watch_declaration(), std::move(last_key));
    EXPECT_TRUE(wait([&] { return answer->has_value(); }));
    return engine::media_watch_answer(answer->value_or(std::nullopt));
  };
  ASSERT_EQ(run_script(*view, "long.src = wav(60); true"), Json(true));
  const auto silent = media("");
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->media) << "an element never started is not the page's media";

  ASSERT_EQ(run_script(*view, "navigator.mediaSession.metadata = new MediaMetadata({title: 'Night  Tune', "
                              "artist: 'Band'}); loud.src = wav(20); playing('loud')"),
            Json(true));
  const auto playing = media(silent->state_key);
  ASSERT_TRUE(playing);
  ASSERT_TRUE(playing->media);
  EXPECT_TRUE(playing->media->playing);
  EXPECT_FALSE(playing->media->ended);
  EXPECT_EQ(playing->media->title, "Night Tune");
  EXPECT_EQ(playing->media->artist, "Band");
  EXPECT_TRUE(playing->media->duration_known);
  EXPECT_NEAR(playing->media->duration, 20.0, 0.01);
  EXPECT_EQ(playing->media->rate, 1.0);
  EXPECT_FALSE(playing->media->pip_possible) << "a sound has no picture";

  const auto pending = watch_world::start_watch(*world, engine::media_watch_declaration(), playing->state_key);
  EXPECT_EQ(evaluate(*view, "typeof window.__nomvel_media_stop__"), "\"undefined\"");
  // A paused element counts as the page's media only once it has played some of its length: on a busy machine the
  // pause could otherwise come before the first frame of sound.
  ASSERT_TRUE(plays(*view, "loud"));
  ASSERT_EQ(run_script(*view, "loud.pause(); true"), Json(true));
  ASSERT_TRUE(wait([&] { return pending->has_value(); }));
  const auto paused = engine::media_watch_answer(pending->value_or(std::nullopt));
  ASSERT_TRUE(paused);
  ASSERT_TRUE(paused->media);
  EXPECT_FALSE(paused->media->playing);
  EXPECT_GT(paused->media->position, 0.0);
  EXPECT_EQ(paused->media->item_key, playing->media->item_key) << "the same sound";
  EXPECT_NE(paused->state_key, playing->state_key);
}

}  // namespace page_media_x11_test
