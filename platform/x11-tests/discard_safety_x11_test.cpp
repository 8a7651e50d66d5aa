// The engine's discard-safety helper in the real browser, installed before each document's own scripts as the engine
// installs it: what a settled page, typing, edited controls, sounding and muted media, a running audio context, a
// camera, a second history entry and a fresh click make of its mask, and what the engine's probes read of it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "nomvel/engine/discard_probe.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace discard_safety_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;

// A second of a quiet tone as a WAV file, made by the page itself.
constexpr char kTonePage[] = R"(<!doctype html><title>Media</title><audio id=a loop></audio><script>
const rate=8000,n=rate,b=new DataView(new ArrayBuffer(44+n));
const text=(at,s)=>{for(let i=0;i<s.length;i++)b.setUint8(at+i,s.charCodeAt(i));};
text(0,'RIFF');b.setUint32(4,36+n,true);text(8,'WAVEfmt ');b.setUint32(16,16,true);b.setUint16(20,1,true);
b.setUint16(22,1,true);b.setUint32(24,rate,true);b.setUint32(28,rate,true);b.setUint16(32,1,true);
b.setUint16(34,8,true);text(36,'data');b.setUint32(40,n,true);
for(let i=0;i<n;i++)b.setUint8(44+i,128+Math.round(20*Math.sin(i/4)));
document.getElementById('a').src=URL.createObjectURL(new Blob([b.buffer],{type:'audio/wav'}));
</script>)";

struct DiscardSafetyHelper : RealView {
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  void SetUp() override {
    browser_arguments =
        "--autoplay-policy=no-user-gesture-required --use-fake-device-for-media-stream --use-fake-ui-for-media-stream";
    RealView::SetUp();
  }
  // A view of its own window whose every document gets the helper first, as the engine's views do.
  bool open_view() {
    controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
    if (!controller) return false;
    view = *controller->get_CoreWebView2();
    std::optional<Hr> added;
    const Hr called = view->AddScriptToExecuteOnDocumentCreated(
        std::string(nomvel::engine::kDiscardSafetyHelperScript), [&](Hr hr, std::string) { added = hr; });
    return called == S_OK && wait([&] { return added.has_value(); }) && *added == S_OK;
  }
  void TearDown() override {
    view.reset();
    controller.reset();
    RealView::TearDown();
  }
  std::string mask() { return evaluate(*view, "globalThis.__nomvel_discard_safety_v1__()"); }
  // The mask's bits among `bits`, as the page answers them.
  std::string bits(int among) {
    return evaluate(*view, "globalThis.__nomvel_discard_safety_v1__() & " + std::to_string(among));
  }
};

TEST_F(DiscardSafetyHelper, EachBitIsSetByWhatItNamesAndTheProbesReadTheMaskAsTheEngineDoes) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/plain", "<!doctype html><title>Plain</title><p>plain</p>");
  server.page("/form",
              "<!doctype html><title>Form</title><input id=i value=start>"
              "<script>addEventListener('beforeunload',()=>{});</script>");
  server.page("/media", kTonePage);
  ASSERT_TRUE(open_view());

  // A settled page at the top of its only entry: safe for each probe, the number written as the engine compares it.
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/plain")));
  ASSERT_TRUE(reads(*view, "document.readyState", "\"complete\""));
  EXPECT_EQ(mask(), "1");
  EXPECT_EQ(evaluate(*view, std::string(nomvel::engine::kDiscardSafetyProbeScript)), "1");
  EXPECT_EQ(evaluate(*view, nomvel::engine::discard_probe_script(false)), "1");
  // A click is activity for a second.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    call(*view, "Input.dispatchMouseEvent",
         std::string(R"({"type":")") + type + R"(","x":5,"y":5,"button":"left","buttons":1,"clickCount":1})");
  }
  EXPECT_EQ(bits(512), "512");
  EXPECT_TRUE(reads(*view, "globalThis.__nomvel_discard_safety_v1__() & 512", "0"));

  // A second entry: the page is whole only to the probe that allows the bootstrap entry.
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/form")));
  ASSERT_EQ(evaluate(*view, "history.length"), "2");
  ASSERT_TRUE(reads(*view, "document.readyState", "\"complete\""));
  EXPECT_EQ(evaluate(*view, nomvel::engine::discard_probe_script(false)), "256");
  EXPECT_EQ(evaluate(*view, nomvel::engine::discard_probe_script(true)), "1");
  // Typing into its control, under its beforeunload handler: the typing and the changed control both count.
  EXPECT_EQ(bits(2 | 4), "0");
  static_cast<void>(evaluate(*view, "document.getElementById('i').focus()"));
  call(*view, "Input.insertText", R"({"text":" typed"})");
  EXPECT_EQ(bits(2 | 4 | 2048), "2054");

  // Sounding media, then the same media muted; a running audio context; a camera's live track.
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/media")));
  static_cast<void>(evaluate(*view, "document.getElementById('a').play().then(()=>0,()=>0), 0"));
  ASSERT_TRUE(reads(*view, "document.getElementById('a').paused", "false"));
  EXPECT_EQ(bits(16 | 1024), "16");
  EXPECT_NE(evaluate(*view, std::string(nomvel::engine::kDiscardSafetyProbeScript)), "1");
  static_cast<void>(evaluate(*view, "document.getElementById('a').muted = true"));
  EXPECT_EQ(bits(16 | 1024), "1024");
  EXPECT_EQ(evaluate(*view, std::string(nomvel::engine::kDiscardSafetyProbeScript)), "1") << "muted media stays";
  static_cast<void>(evaluate(*view, "document.getElementById('a').pause(), 0"));

  EXPECT_EQ(bits(32), "0");
  static_cast<void>(evaluate(*view, "(globalThis.ctx = new AudioContext(), ctx.resume().then(()=>0,()=>0), 0)"));
  ASSERT_TRUE(reads(*view, "ctx.state", "\"running\""));
  EXPECT_EQ(bits(32), "32");
  static_cast<void>(evaluate(*view, "(ctx.close(), 0)"));
  ASSERT_TRUE(reads(*view, "ctx.state", "\"closed\""));

  EXPECT_EQ(bits(64), "0");
  static_cast<void>(evaluate(
      *view, "(navigator.mediaDevices.getUserMedia({video:true}).then(s=>{globalThis.camera=s;},e=>{globalThis.camera=String(e);}), 0)"));
  ASSERT_TRUE(reads(*view, "typeof globalThis.camera", "\"object\""));
  EXPECT_EQ(bits(64), "64");
  static_cast<void>(evaluate(*view, "(camera.getTracks().forEach(t=>t.stop()), 0)"));
  EXPECT_EQ(bits(64), "0");
}

// The helper's own bounds: a page past its element or shadow-root budget is uncertain to the discard probe, never an
// unchecked "safe".
TEST_F(DiscardSafetyHelper, APageBeyondTheInspectionBoundsIsUncertain) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/wide",
              "<!doctype html><title>Wide</title><div id=d></div><script>"
              "const d=document.getElementById('d');for(let i=0;i<50001;i++)d.appendChild(document.createElement('i'));"
              "</script>");
  server.page("/shadows",
              "<!doctype html><title>Shadows</title><div id=d></div><script>"
              "const d=document.getElementById('d');for(let i=0;i<257;i++)"
              "d.appendChild(document.createElement('span')).attachShadow({mode:'open'});</script>");
  ASSERT_TRUE(open_view());
  for (const char* page : {"/wide", "/shadows"}) {
    ASSERT_TRUE(navigate_and_wait(*view, server.url(page)));
    ASSERT_TRUE(reads(*view, "document.readyState", "\"complete\""));
    EXPECT_EQ(mask(), "257") << page;
    EXPECT_EQ(evaluate(*view, nomvel::engine::discard_probe_script(false)), "257") << page;
  }
}

}  // namespace discard_safety_x11_test
