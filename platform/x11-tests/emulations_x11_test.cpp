// What the layer adds to the browser's views, on Debian's browser: zoom, find, full screen, sound, icons, the
// context menu and the keys, one view walking through them (each case costs a browser).

#include <nlohmann/json.hpp>

#include "nomvel/image/decoding.hpp"
#include "nomvel/platform/icon_files.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/chromium/accelerator_keys.hpp"
#include "real_view.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace emulations_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
using Json = nlohmann::json;

// A 32 × 32 PNG, and the same inside an icon file.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x20\x00\x00\x00\x20\x08\x06\x00"
    "\x00\x00\x73\x7a\x7a\xf4\x00\x00\x00\x2b\x49\x44\x41\x54\x78\xda\xed\xce\x21\x01\x00\x00\x0c\x04\xa1\xeb\x5f"
    "\x7a\x8b\xf1\x06\x81\xa7\xab\x5b\x4a\x40\x40\x40\x40\x40\x40\x40\x40\x40\x40\x40\x40\x40\x40\x60\x1d\x78\x54"
    "\x0d\xf8\x6a\x78\xfe\x6e\x80\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    100);

std::string icon_file(const std::string& png) {
  std::string ico("\0\0\1\0\1\0", 6);
  ico += std::string("\x20\x20\0\0\1\0\x20\0", 8);
  const auto little = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  ico += little(static_cast<std::uint32_t>(png.size())) + little(22);
  return ico + png;
}

// The page: text to find, a link, a field, an element whose menu the page keeps, and a sound it can play (one second
// of silence, looped), the keys it sees.
constexpr std::string_view kPage = R"HTML(<!doctype html><html><head><link rel="icon" href="/a.ico"></head>
<body style="margin:0">
<p id="t">ab AB ab</p>
<a id="l" href="/target" style="display:block;position:fixed;left:0;top:100px;width:300px;height:60px">link</a>
<div id="own" style="position:fixed;left:0;top:200px;width:300px;height:60px"
     oncontextmenu="event.preventDefault()">own menu</div>
<textarea id="ta" style="position:fixed;left:0;top:300px"></textarea>
<script>
window.keys = [];
addEventListener('keydown', (e) => keys.push(e.key.toLowerCase()));
const bytes = new Uint8Array(44 + 8000).fill(128);
const view = new DataView(bytes.buffer);
const text = (at, s) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
text(0, 'RIFF'); view.setUint32(4, 36 + 8000, true); text(8, 'WAVEfmt '); view.setUint32(16, 16, true);
view.setUint16(20, 1, true); view.setUint16(22, 1, true); view.setUint32(24, 8000, true);
view.setUint32(28, 8000, true); view.setUint16(32, 1, true); view.setUint16(34, 8, true); text(36, 'data');
view.setUint32(40, 8000, true);
window.sound = URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'}));
</script></body></html>)HTML";

::Display* xlib(w32::X11Display& display) { return static_cast<::Display*>(display.native()); }

TEST_F(RealView, ZoomFindFullScreenSoundIconsMenusAndKeysOfOneView) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/page", std::string(kPage));
  server.page("/a.ico", icon_file(kPng));
  server.page("/b.png", kPng);
  server.page("/c.ico", bitmap_icon_file(32));
  server.page("/plain", "<!doctype html><title>Plain</title><p>no icon named</p>");
  const w32::HWND top = host(0, 0, 800, 600);
  const w32::HWND box = container(top, 0, 0, 800, 600);
  auto controller = create_view(box);
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  std::optional<std::uint64_t> loaded;
  (void)view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs& args) {
    loaded = *args.get_NavigationId();
    return S_OK;
  });
  ASSERT_EQ(view->Navigate(server.url("/page")), S_OK);
  ASSERT_TRUE(wait([&] { return loaded.has_value(); }));
  ::Display* dpy = xlib(*display);
  const auto gesture = [&](const std::string& script) {
    return call(*view, "Runtime.evaluate", Json{{"expression", script}, {"userGesture", true}}.dump());
  };

  // Zoom: the page is laid out at half the width and told once; a resize keeps the factor.
  int zoom_events = 0;
  ASSERT_TRUE(controller->add_ZoomFactorChanged([&](Controller&, EmptyEventArgs&) { return ++zoom_events, S_OK; }));
  ASSERT_EQ(controller->put_ZoomFactor(2.0), S_OK);
  EXPECT_TRUE(reads(*view, "innerWidth", "400"));
  EXPECT_EQ(zoom_events, 1);
  ASSERT_EQ(controller->put_Bounds(RECT{0, 0, 600, 400}), S_OK);
  EXPECT_TRUE(reads(*view, "innerWidth", "300"));
  EXPECT_EQ(*controller->get_ZoomFactor(), 2.0);
  const unsigned long adopted = static_cast<unsigned long>(system->query_tree(box).front());
  // What the person sees is the page enlarged over the whole view: a square in the layout's far corner is drawn in
  // the view's far corner, not in a smaller viewport at the view's top left.
  ASSERT_EQ(evaluate(*view, "document.body.insertAdjacentHTML('beforeend', '<div id=\"corner\" style=\"position:fixed;"
                            "right:0;bottom:0;width:50px;height:50px;background:rgb(0,0,255)\"></div>'), 0"),
            "0");
  const auto blue_at = [&](int x, int y) {
    XImage* image = XGetImage(dpy, static_cast<::Window>(adopted), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFFUL;
    XDestroyImage(image);
    return pixel == 0x0000FFUL;
  };
  EXPECT_TRUE(wait([&] { return blue_at(575, 375); }));
  EXPECT_FALSE(blue_at(275, 175));
  ASSERT_EQ(evaluate(*view, "document.getElementById('corner').remove(), 0"), "0");
  // Ctrl with the wheel over the view zooms the layer's way, not the browser's: the device pixel ratio shows it.
  // The view's place on the screen (the window manager decides where the host goes).
  int origin_x = 0, origin_y = 0;
  ::Window child = 0;
  XTranslateCoordinates(dpy, adopted, DefaultRootWindow(dpy), 0, 0, &origin_x, &origin_y, &child);
  XTestFakeMotionEvent(dpy, -1, origin_x + 300, origin_y + 50, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_L), True, CurrentTime);
  XTestFakeButtonEvent(dpy, 4, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 4, False, CurrentTime);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_L), False, CurrentTime);
  XFlush(dpy);
  EXPECT_TRUE(wait([&] { return zoom_events == 2; }, 5s));
  EXPECT_DOUBLE_EQ(*controller->get_ZoomFactor(), 2.1);
  EXPECT_TRUE(reads(*view, "Math.round(devicePixelRatio * 10)", "21"));
  ASSERT_EQ(controller->put_ZoomFactor(1.0), S_OK);
  ASSERT_EQ(controller->put_Bounds(RECT{0, 0, 800, 600}), S_OK);
  EXPECT_TRUE(reads(*view, "innerWidth", "800"));

  // Find: counts with and without case, the active match stepping round with one event each, highlights gone after
  // Stop, each new search told.
  Find& find = **(*view->as_WebViewFind())->get_Find();
  std::vector<std::int32_t> active;
  std::vector<std::int32_t> counts;
  (void)find.add_MatchCountChanged([&](Find& f, EmptyEventArgs&) { return counts.push_back(*f.get_MatchCount()), S_OK; });
  (void)find.add_ActiveMatchIndexChanged([&](Find& f, EmptyEventArgs&) {
    return active.push_back(*f.get_ActiveMatchIndex()), S_OK;
  });
  FindOptions options = *(*environment->as_EnvironmentFind())->CreateFindOptions();
  options.find_term = "ab";
  std::optional<Hr> started;
  ASSERT_EQ(find.Start(options, [&](Hr hr) { started = hr; }), S_OK);
  ASSERT_TRUE(wait([&] { return started.has_value() && !active.empty(); }));
  EXPECT_EQ(*started, S_OK);
  EXPECT_EQ(*find.get_MatchCount(), 3);
  EXPECT_TRUE(reads(*view, "CSS.highlights.size", "2"));
  for (std::size_t i = 2; i <= 4; ++i) {
    ASSERT_EQ(find.FindNext(), S_OK);
    ASSERT_TRUE(wait([&] { return active.size() == i; }));
  }
  EXPECT_EQ(active, (std::vector<std::int32_t>{0, 1, 2, 0}));
  ASSERT_EQ(find.Stop(), S_OK);
  ASSERT_TRUE(wait([&] { return *find.get_MatchCount() == 0; }));
  EXPECT_EQ(*find.get_ActiveMatchIndex(), -1);
  EXPECT_TRUE(reads(*view, "CSS.highlights.size", "0"));
  options.is_case_sensitive = true;
  ASSERT_EQ(find.Start(options, [](Hr) {}), S_OK);
  ASSERT_TRUE(wait([&] { return *find.get_MatchCount() == 2; }));
  // Another text with the same counts is told all the same: the counts are the new search's.
  const std::size_t told = active.size();
  options.find_term = "b";
  ASSERT_EQ(find.Start(options, [](Hr) {}), S_OK);
  ASSERT_TRUE(wait([&] { return active.size() == told + 1; }));
  EXPECT_EQ(active.back(), 0);
  ASSERT_EQ(find.Stop(), S_OK);
  EXPECT_EQ(counts, (std::vector<std::int32_t>{3, 0, 2, 2}));

  // Full screen: the page's element, one event each way, the view's window still in its container's place.
  int full_screen_events = 0;
  ASSERT_TRUE(view->add_ContainsFullScreenElementChanged([&](WebView&, EmptyEventArgs&) {
    return ++full_screen_events, S_OK;
  }));
  gesture("document.documentElement.requestFullscreen(), 0");
  ASSERT_TRUE(wait([&] { return *view->get_ContainsFullScreenElement(); }, 10s));
  pause(500ms);
  EXPECT_EQ(full_screen_events, 1);
  XWindowAttributes attributes{};
  XGetWindowAttributes(dpy, adopted, &attributes);
  EXPECT_EQ(std::make_pair(attributes.width, attributes.height), std::make_pair(800, 600));
  EXPECT_EQ(std::make_pair(attributes.x, attributes.y), std::make_pair(0, 0));
  gesture("document.exitFullscreen(), 0");
  ASSERT_TRUE(wait([&] { return !*view->get_ContainsFullScreenElement(); }, 10s));
  EXPECT_EQ(full_screen_events, 2);

  // Sound: a playing element is heard; muting mutes it and one added later, with one event.
  WebView_8& sound = **view->as_WebView_8();
  int muted_events = 0;
  ASSERT_TRUE(sound.add_IsMutedChanged([&](WebView&, EmptyEventArgs&) { return ++muted_events, S_OK; }));
  gesture("const a = document.createElement('audio'); a.id = 'a1'; a.loop = true; a.src = sound; "
          "document.body.append(a); a.play(), 0");
  EXPECT_TRUE(wait([&] { return *sound.get_IsDocumentPlayingAudio(); }, 10s));
  ASSERT_EQ(sound.put_IsMuted(true), S_OK);
  EXPECT_TRUE(reads(*view, "document.getElementById('a1').muted", "true"));
  gesture("const b = document.createElement('audio'); b.id = 'a2'; document.body.append(b), 0");
  EXPECT_TRUE(reads(*view, "document.getElementById('a2').muted", "true"));
  EXPECT_EQ(muted_events, 1);
  EXPECT_TRUE(*sound.get_IsMuted());

  // Icon: the link's address, a change of it, and the icon file's image as PNG.
  WebView_15& icon = **view->as_WebView_15();
  EXPECT_EQ(*icon.get_FaviconUri(), server.url("/a.ico"));
  std::optional<std::string> image;
  ASSERT_EQ(icon.GetFavicon(FaviconImageFormat::PNG, [&](Hr hr, std::string bytes) {
    image = hr.succeeded() ? bytes : "failed";
  }), S_OK);
  ASSERT_TRUE(wait([&] { return image.has_value(); }));
  EXPECT_EQ(*image, kPng);  // 32 × 32, as the icon file holds it
  int icon_events = 0;
  ASSERT_TRUE(icon.add_FaviconChanged([&](WebView&, EmptyEventArgs&) { return ++icon_events, S_OK; }));
  ASSERT_EQ(evaluate(*view, "document.querySelector('link').href = '/b.png', 0"), "0");
  ASSERT_TRUE(wait([&] { return icon_events == 1; }));
  EXPECT_EQ(*icon.get_FaviconUri(), server.url("/b.png"));
  // An icon file holding a bitmap comes out as a PNG of its sides, its transparency kept.
  ASSERT_EQ(evaluate(*view, "document.querySelector('link').href = '/c.ico', 0"), "0");
  ASSERT_TRUE(wait([&] { return icon_events == 2; }));
  image.reset();
  ASSERT_EQ(icon.GetFavicon(FaviconImageFormat::PNG, [&](Hr hr, std::string bytes) {
    image = hr.succeeded() ? bytes : "failed";
  }), S_OK);
  ASSERT_TRUE(wait([&] { return image.has_value(); }));
  const auto pixels = nomvel::image::decode_image_rgba(nomvel::image::ImageFormat::Png, *image, {});
  ASSERT_TRUE(pixels);
  EXPECT_EQ(std::make_pair(pixels->width, pixels->height), std::make_pair(32u, 32u));
  EXPECT_EQ(pixels->pixels[3], 0);  // the top row
  EXPECT_EQ(std::vector<std::uint8_t>(pixels->pixels.end() - 4, pixels->pixels.end()),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));

  // Context menu: a right-click on the link, the menu cut to one item, the choice deferred 2 s and then run once.
  WebView_11& menus = **view->as_WebView_11();
  std::vector<std::string> links;
  std::shared_ptr<ContextMenuRequestedEventArgs> held_args;
  std::shared_ptr<Deferral> deferral;
  ASSERT_TRUE(menus.add_ContextMenuRequested([&](WebView&, ContextMenuRequestedEventArgs& args) {
    auto target = *args.get_ContextMenuTarget();
    links.push_back(*target->get_HasLinkUri() ? *target->get_LinkUri() : "");
    auto items = *args.get_MenuItems();
    for (std::uint32_t i = *items->get_Count(); i-- > 0;) {
      auto item = *items->GetValueAtIndex(i);
      if (*item->get_Name() != "copyLinkLocation") (void)items->RemoveValueAtIndex(i);
    }
    EXPECT_EQ(*items->get_Count(), 1u);
    held_args = args.shared_from_this();
    deferral = *args.GetDeferral();
    return S_OK;
  }));
  const auto right_click = [&](int x, int y) {
    XTestFakeMotionEvent(dpy, -1, origin_x + x, origin_y + y, CurrentTime);
    XTestFakeButtonEvent(dpy, 3, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 3, False, CurrentTime);
    XFlush(dpy);
  };
  // A menu event the page makes up itself, on its link, is no one's right-click: it opens nothing.
  ASSERT_EQ(evaluate(*view, "document.getElementById('l').dispatchEvent(new MouseEvent('contextmenu', "
                            "{bubbles: true, cancelable: true, clientX: 50, clientY: 130})), 0"),
            "0");
  right_click(50, 230);  // the page keeps this one
  pause(700ms);
  EXPECT_TRUE(links.empty());
  right_click(50, 130);
  ASSERT_TRUE(wait([&] { return deferral != nullptr; }));
  EXPECT_EQ(links, (std::vector<std::string>{server.url("/target")}));
  pause(2s);
  ASSERT_EQ(held_args->put_Handled(true), S_OK);
  auto first = *(*held_args->get_MenuItems())->GetValueAtIndex(0);
  ASSERT_EQ(held_args->put_SelectedCommandId(*first->get_CommandId()), S_OK);
  ASSERT_EQ(deferral->Complete(), S_OK);
  pause(500ms);
  // The clipboard's text, pasted into the page's field.
  ASSERT_EQ(evaluate(*view, "document.getElementById('ta').focus(), 0"), "0");
  call(*view, "Input.dispatchKeyEvent", R"({"type":"rawKeyDown","commands":["paste"]})");
  EXPECT_TRUE(reads(*view, "document.getElementById('ta').value", Json(server.url("/target")).dump()));

  // Keys: a key of the host's table is the host's; another reaches the page; with the browser's keys off, Ctrl+N
  // opens nothing and reaches the page alone, as a front-end with shortcuts of its own needs.
  ASSERT_EQ(chromium::set_accelerator_keys(*controller, {KeyChord{'T', true}}), S_OK);
  std::vector<std::uint32_t> pressed;
  ASSERT_TRUE(controller->add_AcceleratorKeyPressed([&](Controller&, AcceleratorKeyPressedEventArgs& args) {
    pressed.push_back(*args.get_VirtualKey());
    return *args.get_VirtualKey() == 'T' ? args.put_Handled(true) : S_OK;
  }));
  Settings3& keys = **(*view->get_Settings())->as_Settings3();
  ASSERT_EQ(keys.put_AreBrowserAcceleratorKeysEnabled(false), S_OK);
  EXPECT_FALSE(*keys.get_AreBrowserAcceleratorKeysEnabled());
  ASSERT_EQ(evaluate(*view, "document.activeElement.blur(), keys.length = 0"), "0");
  ASSERT_EQ(controller->MoveFocus(MoveFocusReason::PROGRAMMATIC), S_OK);
  pause(300ms);
  const auto chord = [&](KeySym modifier, KeySym key) {
    if (modifier != 0) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, modifier), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), False, CurrentTime);
    if (modifier != 0) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, modifier), False, CurrentTime);
    XFlush(dpy);
    pause(400ms);
  };
  const std::string targets_before = call(*view, "Target.getTargets", "{}");
  const double zoomed = *controller->get_ZoomFactor();
  chord(XK_Control_L, XK_t);
  chord(0, XK_a);
  chord(XK_Control_L, XK_n);
  chord(XK_Control_L, XK_equal);  // the zoom keys go with the browser's: the page's, and nothing zooms
  pause(1s);
  EXPECT_EQ(pressed, (std::vector<std::uint32_t>{'T', 'N', 0xBB}));
  EXPECT_EQ(evaluate(*view, "keys.filter((k) => k !== 'control').join()"), "\"a,n,=\"");
  EXPECT_EQ(*controller->get_ZoomFactor(), zoomed);
  const Json before = Json::parse(targets_before, nullptr, false);
  const Json after = Json::parse(call(*view, "Target.getTargets", "{}"), nullptr, false);
  ASSERT_TRUE(before.is_object() && after.is_object());
  EXPECT_EQ(after["targetInfos"].size(), before["targetInfos"].size());

  // With the browser's keys on, as content views have them, its window keys still reach only the page once the host
  // passed them by: Ctrl+T and Ctrl+N open no window of the engine's own, Ctrl+W does not close the view's (Ctrl+T,
  // which the host still handles, the page does not see).
  ASSERT_EQ(keys.put_AreBrowserAcceleratorKeysEnabled(true), S_OK);
  ASSERT_EQ(chromium::set_accelerator_keys(*controller, {}), S_OK);
  pressed.clear();
  ASSERT_EQ(evaluate(*view, "keys.length = 0"), "0");
  chord(XK_Control_L, XK_t);
  chord(XK_Control_L, XK_n);
  chord(XK_Control_L, XK_w);
  chord(0, XK_b);
  pause(1s);
  EXPECT_EQ(pressed, (std::vector<std::uint32_t>{'T', 'N', 'W'}));
  EXPECT_EQ(evaluate(*view, "keys.filter((k) => k !== 'control').join()"), "\"n,w,b\"");
  const Json kept = Json::parse(call(*view, "Target.getTargets", "{}"), nullptr, false);
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["targetInfos"].size(), before["targetInfos"].size());

  // A page that names no icon has its site's default one.
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/plain")));
  EXPECT_TRUE(wait([&] { return *icon.get_FaviconUri() == server.url("/favicon.ico"); }));
}

// Two browsers' views side by side in one window, as the chrome's and the pages' are in the program's: a key of the
// host's table typed into either raises AcceleratorKeyPressed on that view, and the one browser's views leaving the
// window keep the other's keys.
TEST_F(RealView, AHostKeyTypedIntoEitherOfTwoBrowsersViewsInOneWindowIsThatViews) {
  std::shared_ptr<Environment> first = environment;
  std::optional<Hr> started;
  loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "second").string(), EnvironmentOptions{},
                                                   [&](Hr result, std::shared_ptr<Environment> created) {
                                                     started = result;
                                                     environment = std::move(created);
                                                   });
  ASSERT_TRUE(wait([&] { return started.has_value(); }, 60s));
  ASSERT_EQ(*started, S_OK);
  std::shared_ptr<Environment> second = environment;
  const w32::HWND top = host(0, 0, 800, 600);
  environment = first;
  auto left = create_view(top);
  environment = second;
  auto right = create_view(top);
  ASSERT_TRUE(left && right);
  ASSERT_EQ(left->put_Bounds(RECT{0, 0, 400, 600}), S_OK);
  ASSERT_EQ(right->put_Bounds(RECT{400, 0, 800, 600}), S_OK);
  std::vector<char> raised;
  for (auto [controller, name] : {std::pair{left, 'L'}, std::pair{right, 'R'}}) {
    ASSERT_EQ(chromium::set_accelerator_keys(*controller, {KeyChord{'T', true}}), S_OK);
    const auto heard = [&raised, name](Controller&, AcceleratorKeyPressedEventArgs& args) {
      if (*args.get_VirtualKey() == 'T') raised.push_back(name);
      return args.put_Handled(true);
    };
    ASSERT_TRUE(controller->add_AcceleratorKeyPressed(heard));
  }
  ::Display* dpy = xlib(*display);
  const auto ctrl_t_into = [&](Controller& controller) {
    EXPECT_EQ(controller.MoveFocus(MoveFocusReason::PROGRAMMATIC), S_OK);
    pause(300ms);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_L), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_t), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_t), False, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_L), False, CurrentTime);
    XFlush(dpy);
    pause(400ms);
  };
  ctrl_t_into(*right);
  ctrl_t_into(*left);
  EXPECT_EQ(raised, (std::vector<char>{'R', 'L'}));

  ASSERT_EQ(right->Close(), S_OK);
  right.reset();
  raised.clear();
  ctrl_t_into(*left);
  EXPECT_EQ(raised, (std::vector<char>{'L'}));
  ASSERT_EQ(left->Close(), S_OK);
  environment = first;
}

}  // namespace emulations_x11_test
