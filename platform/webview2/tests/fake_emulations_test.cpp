// Keys, zoom, find, the context menu, the icon, full screen and sound on the fake, and the layer's shared pieces
// (the browser's accelerator keys, key lParams, the default menu and its arguments).

#include <algorithm>

#include "nomvel/image/decoding.hpp"
#include "nomvel/platform/icon_files.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace fake_emulations_test {

using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;

// Plays the user and the browser against a fake world, then checks what the host sees: events,
// getters, menus, the clipboard and trace lines. The fixture builds an environment, a controller
// and a view in that order, each from the one before, and loads a first page, so a test's handlers
// are added after that navigation has ended. Input and events are queued in the world, so a test
// acts, runs the world until idle and then compares. The plain tests call the layer's shared
// functions directly and need no world.
struct Emulations : FakeWorldTest {
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;

  void SetUp() override {
    // The find test counts in this text: "ab AB ab" holds three matches when case is ignored and
    // two when it counts.
    world.web().add(Route::page("https://a.test/", "<title>A</title><p>ab AB ab</p>"));
    world.web().add(Route::page("https://a.test/b", "<title>B</title>"));
    (void)world.CreateCoreWebView2EnvironmentWithOptions({}, "/profiles/default", {},
                                                         [&](Hr, std::shared_ptr<Environment> made) {
                                                           environment = std::move(made);
                                                         });
    // The environment arrives through the callback, so the world has to run before the pointer is
    // tested; the controller below follows the same pattern.
    world.run_until_idle();
    ASSERT_TRUE(environment);
    (void)environment->CreateCoreWebView2Controller(HWND{3}, [&](Hr, std::shared_ptr<Controller> made) {
      controller = std::move(made);
    });
    world.run_until_idle();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    // The first page is loaded to its end here, so key tests can compare trace lengths without a
    // navigation adding lines in between.
    ASSERT_EQ(view->Navigate("https://a.test/"), S_OK);
    world.run_until_idle();
  }
  // The trace lines that contain `part`, in order.
  std::vector<std::string> lines(std::string_view part) const {
    // Copies the matching lines, so a result keeps its content while the trace grows.
    std::vector<std::string> found;
    for (const auto& line : world.trace()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Keys.

struct KeyCase {
  // The chord's members are the virtual key, Ctrl, Shift and Alt in that order, and those left out
  // are false: {0x25, false, false, true} is Alt+Left.
  KeyChord chord;
  bool browser_keys_on;
  // The text expected after "outcome=" at the end of the key's trace line.
  const char* outcome;
};
// These hold just the letter's key code; the Ctrl of the name comes from the chord's second member
// in each row.
constexpr std::uint32_t kCtrlT = 'T', kCtrlN = 'N', kA = 'A';
// Ctrl+N is listed twice, so the setting alone accounts for the change from "browser" to
// "swallowed". Left with and without Alt does the same for the modifier.
constexpr KeyCase kKeys[] = {
    {{kCtrlT, true}, true, "handled"},    // in the host's table
    {{kA, true}, true, "page"},           // unlisted, not the browser's
    {{kCtrlN, true}, true, "browser"},    // the browser's own, keys on
    {{kCtrlN, true}, false, "swallowed"}, // the browser's own, keys off: no window opens
    {{0x74}, false, "swallowed"},         // F5
    {{0x25, false, false, true}, false, "swallowed"},  // Alt+Left
    {{0x25}, false, "page"},              // Left alone
};

TEST_F(Emulations, KeysOfTheHostsTableAreHandledAndTheBrowsersAreSwallowedWhenOff) {
  std::vector<std::uint32_t> raised;
  // Keeps its value from row to row, so a key that raised no event would be compared with the
  // previous row's kind. The count after the loop catches that case.
  std::optional<KeyEventKind> kind;
  ASSERT_TRUE(controller->add_AcceleratorKeyPressed([&](Controller&, AcceleratorKeyPressedEventArgs& args) {
    const std::uint32_t key = *args.get_VirtualKey();
    raised.push_back(key);
    kind = *args.get_KeyEventKind();
    // This handler is the host's table with one entry. Comparing the key without its modifiers is
    // enough, since the one T row has Ctrl down.
    return key == kCtrlT ? args.put_Handled(true) : S_OK;
  }));
  Settings3& settings = **(*view->get_Settings())->as_Settings3();
  for (const KeyCase& c : kKeys) {
    ASSERT_EQ(settings.put_AreBrowserAcceleratorKeysEnabled(c.browser_keys_on), S_OK);
    EXPECT_EQ(*settings.get_AreBrowserAcceleratorKeysEnabled(), c.browser_keys_on);
    // Each key must add exactly one trace line; otherwise back() below could belong to another key
    // or to other work.
    const std::size_t before = world.trace().size();
    world.type_key(*controller, c.chord);
    world.run_until_idle();
    ASSERT_EQ(world.trace().size(), before + 1);
    EXPECT_TRUE(world.trace().back().ends_with(std::string("outcome=") + c.outcome)) << world.trace().back();
    // With Alt down, a system key.
    EXPECT_EQ(kind, c.chord.alt ? KeyEventKind::SYSTEM_KEY_DOWN : KeyEventKind::KEY_DOWN);
  }
  // Every row raises the event, even Left alone and the keys that end up swallowed: the host is
  // asked whether or not the browser's keys are on.
  EXPECT_EQ(raised.size(), std::size(kKeys));
}

TEST(AcceleratorKeys, TheBrowsersKeysAndTheKeyLParam) {
  struct Case {
    KeyChord chord;
    // Whether the browser acts on the chord at all. In each row where the window flag is set this
    // one is set too, so window keys form a subset.
    bool browser;
    bool window;  // acts on the browser's windows and tabs, never in the page
  };
  // Modifiers decide as much as the key: W alone is nobody's while Ctrl+W is a window key, Ctrl+F
  // belongs to the browser but not to its windows while Alt+F is both, and Ctrl+Alt+T is neither
  // although Ctrl+Shift+T is both.
  constexpr Case cases[] = {
      {{'W', true}, true, true},         {{'W'}, false, false},           {{'W', true, true}, true, true},
      {{'I', true, true}, true, false},  {{0x2E, true, true}, true, true}, {{0x7B}, true, false},
      {{0xBB, true}, true, false},       {{0x30, true}, true, false},     {{0x24, false, false, true}, true, true},
      {{0x09, true}, true, true},        {{0x09}, false, false},          {{'T', true, false, true}, false, false},
      {{'T', true, true}, true, true},   {{'Q', true, true}, true, true}, {{0x1B, false, true}, true, true},
      {{'F', true}, true, false},        {{'F', false, false, true}, true, true}, {{0x25, false, false, true}, true, false},
      {{0x74}, true, false},             {{0x7A}, true, true},            {{0x22, true}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_browser_accelerator(c.chord), c.browser) << c.chord.virtual_key << c.chord.ctrl << c.chord.shift;
    EXPECT_EQ(is_browser_window_key(c.chord), c.window) << c.chord.virtual_key << c.chord.ctrl << c.chord.shift;
  }
  PhysicalKeyStatus status;
  status.RepeatCount = 1;
  // The repeat count fills the low 16 bits and the scan code the next eight: 0x14 shifted left by
  // 16 is 0x00140000, plus 1 gives 0x00140001.
  status.ScanCode = 0x14;
  EXPECT_EQ(key_event_lparam(status), 0x0014'0001);
  // The four flags are bits 24, 29, 30 and 31: 0x01000000 + 0x20000000 + 0x40000000 + 0x80000000 =
  // 0xE1000000, added to the 0x00140001 from above.
  status.IsExtendedKey = status.IsMenuKeyDown = status.WasKeyDown = status.IsKeyReleased = true;
  // Bit 31 is the sign bit of a 32-bit value, so the cast compares the low 32 bits as unsigned and
  // leaves any sign extension out.
  EXPECT_EQ(static_cast<std::uint32_t>(key_event_lparam(status)), 0xE114'0001u);
}

// ---------------------------------------------------------------------------------------------------------------
// Zoom.

TEST_F(Emulations, ZoomChangesRaiseOneEventEachAndTheUsersZoomFollowsTheSetting) {
  int events = 0;
  // The comma operator counts the event first and then returns S_OK as the handler's result.
  ASSERT_TRUE(controller->add_ZoomFactorChanged([&](Controller&, EmptyEventArgs&) { return ++events, S_OK; }));
  ASSERT_EQ(controller->put_ZoomFactor(2.0), S_OK);
  ASSERT_EQ(controller->put_ZoomFactor(2.0), S_OK);  // unchanged: no event
  world.run_until_idle();
  EXPECT_EQ(events, 1);
  EXPECT_EQ(*controller->get_ZoomFactor(), 2.0);
  // Zero and negative factors are refused rather than clamped, and they raise nothing: the total
  // of 4 further down leaves no room for an event from either call.
  EXPECT_EQ(controller->put_ZoomFactor(0), E_INVALIDARG);
  EXPECT_EQ(controller->put_ZoomFactor(-1), E_INVALIDARG);
  struct Clamp {
    double put, read;
  };
  // Positive factors outside 0.25 to 5.0 are accepted and clamped. The last row brings the zoom
  // back to 2.0, where the user's step below starts.
  constexpr Clamp clamps[] = {{9.0, 5.0}, {0.1, 0.25}, {2.0, 2.0}};
  for (const Clamp& c : clamps) {
    ASSERT_EQ(controller->put_ZoomFactor(c.put), S_OK);
    EXPECT_EQ(*controller->get_ZoomFactor(), c.read) << c.put;
  }
  world.run_until_idle();
  // One event came from the first change to 2.0 and three from the clamps, as 2.0 went to 5.0, to
  // 0.25 and back to 2.0.
  EXPECT_EQ(events, 4);

  // A user's step raises the same event as the host's put: one step up takes 2.0 to 2.1. The
  // comparison allows for rounding.
  world.zoom_by_user(*controller, 1);
  world.run_until_idle();
  EXPECT_EQ(events, 5);
  EXPECT_DOUBLE_EQ(*controller->get_ZoomFactor(), 2.1);
  // A step of 0 resets the zoom to 1.0, which is the sixth event.
  world.zoom_by_user(*controller, 0);
  world.run_until_idle();
  EXPECT_EQ(*controller->get_ZoomFactor(), 1.0);
  // With the zoom control off the user's step is dropped without an event, so both the count of 6
  // and the factor of 1.0 stay.
  ASSERT_EQ((*view->get_Settings())->put_IsZoomControlEnabled(false), S_OK);
  world.zoom_by_user(*controller, 1);
  world.run_until_idle();
  EXPECT_EQ(events, 6);
  EXPECT_EQ(*controller->get_ZoomFactor(), 1.0);
}

// ---------------------------------------------------------------------------------------------------------------
// Find.

TEST_F(Emulations, FindCountsCaseAndStepsRoundWithOneEventEach) {
  Find& find = **(*view->as_WebViewFind())->get_Find();
  // Holds the index read inside each event, so it shows the order of the steps and not just where
  // they ended.
  std::vector<std::int32_t> active;
  int counts = 0;
  (void)find.add_MatchCountChanged([&](Find&, EmptyEventArgs&) { return ++counts, S_OK; });
  (void)find.add_ActiveMatchIndexChanged([&](Find& f, EmptyEventArgs&) {
    active.push_back(*f.get_ActiveMatchIndex());
    return S_OK;
  });
  // -1 stands for no active match, both before the first search and after Stop.
  EXPECT_EQ(*find.get_ActiveMatchIndex(), -1);
  FindOptions options = *(*environment->as_EnvironmentFind())->CreateFindOptions();
  options.find_term = "ab";
  ASSERT_EQ(find.Start(options, [](Hr) {}), S_OK);
  world.run_until_idle();
  EXPECT_EQ(*find.get_MatchCount(), 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(find.FindNext(), S_OK);
    // Running the world after each step gives every index change an event of its own to be
    // recorded.
    world.run_until_idle();
  }
  // Start itself makes match 0 active, and three steps over three matches then give 1, 2 and,
  // wrapping round, 0.
  EXPECT_EQ(active, (std::vector<std::int32_t>{0, 1, 2, 0}));
  ASSERT_EQ(find.Stop(), S_OK);
  world.run_until_idle();
  EXPECT_EQ(*find.get_MatchCount(), 0);
  EXPECT_EQ(*find.get_ActiveMatchIndex(), -1);
  // Changing the options has no effect on a search by itself; they are handed over again with the
  // next Start.
  options.is_case_sensitive = true;
  ASSERT_EQ(find.Start(options, [](Hr) {}), S_OK);
  world.run_until_idle();
  EXPECT_EQ(*find.get_MatchCount(), 2);
  // The count changed three times: 0 to 3 at the first Start, 3 to 0 at Stop and 0 to 2 at the
  // second Start.
  EXPECT_EQ(counts, 3);
}

// ---------------------------------------------------------------------------------------------------------------
// Full screen, sound, icon.

TEST_F(Emulations, FullScreenSoundAndIconRaiseOnceForEachChange) {
  std::vector<std::string> events;
  // Makes one handler per event name. The name is captured by value because the inner handler
  // outlives this call, while the list is shared by reference so that all events land in one
  // order.
  const auto record = [&](const char* name) {
    return [&events, name](WebView&, EmptyEventArgs&) { return events.emplace_back(name), S_OK; };
  };
  ASSERT_TRUE(view->add_ContainsFullScreenElementChanged(record("full screen")));
  WebView_8& sound = **view->as_WebView_8();
  ASSERT_TRUE(sound.add_IsMutedChanged(record("muted")));
  ASSERT_TRUE(sound.add_IsDocumentPlayingAudioChanged(record("audible")));
  WebView_15& icon = **view->as_WebView_15();
  ASSERT_TRUE(icon.add_FaviconChanged(record("icon")));

  world.set_full_screen(*view, true);
  // Setting the state it already has must raise nothing; the sound and icon calls below are
  // repeated for the same reason.
  world.set_full_screen(*view, true);
  world.run_until_idle();
  EXPECT_TRUE(*view->get_ContainsFullScreenElement());
  world.set_full_screen(*view, false);
  world.set_playing_audio(*view, true);
  world.run_until_idle();
  EXPECT_FALSE(*view->get_ContainsFullScreenElement());
  EXPECT_TRUE(*sound.get_IsDocumentPlayingAudio());
  ASSERT_EQ(sound.put_IsMuted(true), S_OK);
  ASSERT_EQ(sound.put_IsMuted(true), S_OK);
  // The new state can be read at once, before the world runs and delivers the event.
  EXPECT_TRUE(*sound.get_IsMuted());
  world.run_until_idle();
  // No page is served at this address in this test: the event and the address do not depend on the
  // icon being fetched.
  world.change_favicon(*view, "https://a.test/icon.png");
  world.change_favicon(*view, "https://a.test/icon.png");
  world.run_until_idle();
  EXPECT_EQ(*icon.get_FaviconUri(), "https://a.test/icon.png");
  // "full screen" stands twice because entering and leaving are both changes; the repeated calls
  // left no entry.
  EXPECT_EQ(events, (std::vector<std::string>{"full screen", "full screen", "audible", "muted", "icon"}));
}

TEST_F(Emulations, GetFaviconGivesTheIconsPngAndFailsOtherwise) {
  // A PNG signature followed by text that is no picture. It can come back equal only if PNG bytes
  // are passed on without being decoded and encoded again.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  world.web().add(Route::page("https://a.test/icon.png", png));
  world.web().add(Route::page("https://a.test/icon.ico", nomvel::platform::bitmap_icon_file(32)));
  world.web().add(
      Route::page("https://a.test/icon.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'/>"));
  // The address answers, but with markup that is no picture, so this differs from the missing
  // icon, which has no route at all.
  world.web().add(Route::page("https://a.test/icon.html", "<!doctype html><p>not found</p>"));
  WebView_15& icon = **view->as_WebView_15();
  struct Case {
    const char* uri;
    FaviconImageFormat format;
    bool ok;
  };
  constexpr Case cases[] = {{"https://a.test/icon.png", FaviconImageFormat::PNG, true},
                            {"https://a.test/icon.ico", FaviconImageFormat::PNG, true},
                            {"https://a.test/icon.svg", FaviconImageFormat::PNG, true},
                            {"https://a.test/icon.html", FaviconImageFormat::PNG, false},
                            {"https://a.test/missing.ico", FaviconImageFormat::PNG, false}};
  std::vector<std::string> given;
  for (const Case& c : cases) {
    world.change_favicon(*view, c.uri);
    world.run_until_idle();
    // Made anew for each icon, so an answer that never came is told apart from one that reports a
    // failure.
    std::optional<std::pair<Hr, std::string>> answer;
    // The call is accepted even for icons that cannot be given; the failure is reported later,
    // through the callback.
    ASSERT_EQ(icon.GetFavicon(c.format, [&](Hr hr, std::string bytes) { answer.emplace(hr, std::move(bytes)); }),
              S_OK);
    world.run_until_idle();
    ASSERT_TRUE(answer) << c.uri;
    EXPECT_EQ(answer->first.succeeded(), c.ok) << c.uri;
    // Failed icons are left out, so the indexes below are 0 for the PNG, 1 for the icon file and 2
    // for the SVG.
    if (c.ok) given.push_back(answer->second);
  }
  // PNG is the one format offered, as in the browser's layer.
  EXPECT_EQ(icon.GetFavicon(FaviconImageFormat::JPEG, [](Hr, std::string) { ADD_FAILURE(); }), E_NOTIMPL);
  // A known format that is not offered gives E_NOTIMPL, but a value outside the enumeration gives
  // E_INVALIDARG. A refused call must not run its callback, hence the ADD_FAILURE.
  EXPECT_EQ(icon.GetFavicon(static_cast<FaviconImageFormat>(2), [](Hr, std::string) { ADD_FAILURE(); }),
            E_INVALIDARG);
  // The PNG as it is, the icon file's bitmap and the SVG picture as PNGs of their sides.
  ASSERT_EQ(given.size(), 3u);
  EXPECT_EQ(given[0], png);
  // Decoding as PNG proves the conversion, and the size of 32 is the one asked of bitmap_icon_file
  // above. The SVG's 16 comes from its width and height attributes.
  EXPECT_EQ(nomvel::image::decode_image(nomvel::image::ImageFormat::Png, given[1]),
            (nomvel::image::ImageSize{32, 32}));
  EXPECT_EQ(nomvel::image::decode_image(nomvel::image::ImageFormat::Png, given[2]),
            (nomvel::image::ImageSize{16, 16}));
}

// ---------------------------------------------------------------------------------------------------------------
// Context menu.

ContextMenuHit link_hit() {
  // A hit on a link and nothing else; the members not set here keep their defaults. The location
  // is compared again by the test that opens this menu.
  ContextMenuHit hit;
  hit.link_uri = "https://a.test/b";
  hit.link_text = "B";
  hit.location = POINT{40, 12};
  return hit;
}

// Keeps the menu's order and includes separators by name, so a comparison also covers the
// grouping.
std::vector<std::string> names(ContextMenuItemCollection& items) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < *items.get_Count(); ++i) out.push_back(*(*items.GetValueAtIndex(i))->get_Name());
  return out;
}

TEST(ContextMenus, TheDefaultMenuOffersWhatTheHitAllows) {
  struct Case {
    const char* what;
    ContextMenuHit hit;
    std::vector<std::string> names;
  };
  ContextMenuHit page;
  page.can_go_back = true;
  ContextMenuHit image;
  image.kind = ContextMenuTargetKind::IMAGE;
  image.source_uri = "https://a.test/i.png";
  ContextMenuHit video;
  video.kind = ContextMenuTargetKind::VIDEO;
  ContextMenuHit field;
  field.is_editable = true;
  ContextMenuHit selected;
  selected.kind = ContextMenuTargetKind::SELECTED_TEXT;
  selected.selection = "ab";
  // A copy of the page hit, so the two menus differ by this one flag. Without DevTools the
  // separator before the last item goes as well, and the menu does not end in a bare line.
  ContextMenuHit closed_tools = page;
  closed_tools.inspectable = false;  // DevTools off
  const Case cases[] = {
      {"page", page, {"back", "reload", "print", "separator", "inspectElement"}},
      {"page without DevTools", closed_tools, {"back", "reload", "print"}},
      {"link",
       link_hit(),
       {"openLinkInNewTab", "openLinkInNewWindow", "saveLinkAs", "copyLinkLocation", "separator", "inspectElement"}},
      {"image", image, {"saveImageAs", "copyImage", "copyImageLocation", "separator", "inspectElement"}},
      {"video",
       video,
       {"loop", "showAllControls", "pictureInPicture", "saveMediaAs", "separator", "inspectElement"}},
      {"field",
       field,
       {"undo", "redo", "separator", "cut", "copy", "paste", "pasteAndMatchStyle", "selectAll", "separator",
        "inspectElement"}},
      {"selection", selected, {"copy", "separator", "inspectElement"}},
  };
  for (const Case& c : cases) {
    auto menu = default_context_menu(c.hit);
    EXPECT_EQ(names(*menu), c.names) << c.what;
    EXPECT_LE(*menu->get_Count(), kMaxContextMenuItems);
  }
  // Ids are unique and lead back to their names.
  for (const auto* name : {"back", "copyLinkLocation", "saveMediaAs", "inspectElement"}) {
    // The lookups by name and by id must give the same address, so both lead to one shared entry
    // and not to equal copies.
    const ContextMenuCommand* command = context_menu_command(name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(context_menu_command(command->command_id), command);
  }
  EXPECT_EQ(context_menu_command("spellCheck"), nullptr);
  EXPECT_EQ(context_menu_command(-1), nullptr);
  // The menu holds at most its bound.
  MenuItems full;
  // The same command is inserted again and again: the menu accepts duplicates, and its bound
  // counts items, not distinct commands.
  for (std::size_t i = 0; i < kMaxContextMenuItems; ++i) {
    ASSERT_EQ(full.InsertValueAtIndex(0, std::make_shared<MenuItem>(*context_menu_command("copy"))), S_OK);
  }
  EXPECT_EQ(full.InsertValueAtIndex(0, std::make_shared<MenuItem>(*context_menu_command("copy"))), E_INVALIDARG);
  // Indexes start at zero, so in a full menu the index equal to the bound is already one past the
  // last item.
  EXPECT_EQ(full.RemoveValueAtIndex(static_cast<std::uint32_t>(kMaxContextMenuItems)), E_INVALIDARG);
}

TEST_F(Emulations, ALinksMenuCutToOneItemRunsItsCommandOnTheClipboard) {
  std::string link;
  POINT location;
  ASSERT_TRUE((*view->as_WebView_11())->add_ContextMenuRequested([&](WebView&, ContextMenuRequestedEventArgs& args) {
    auto target = *args.get_ContextMenuTarget();
    EXPECT_TRUE(*target->get_HasLinkUri());
    link = *target->get_LinkUri();
    location = *args.get_Location();
    auto items = *args.get_MenuItems();
    // Runs from the end because a removal moves the later items down; a forward loop would skip
    // the one after each removal. The test before the decrement lets the unsigned index stop at 0
    // without wrapping.
    for (std::uint32_t i = *items->get_Count(); i-- > 0;) {
      if (*(*items->GetValueAtIndex(i))->get_Name() != "copyLinkLocation") EXPECT_EQ(items->RemoveValueAtIndex(i), S_OK);
    }
    return S_OK;
  }));
  world.open_context_menu(*view, link_hit());
  world.run_until_idle();
  EXPECT_EQ(link, "https://a.test/b");
  EXPECT_EQ(location, (POINT{40, 12}));
  EXPECT_EQ(world.shown_menu(*view), (std::vector<std::string>{"copyLinkLocation"}));
  // A refused choice leaves the menu open, which is why the next choice can still succeed.
  EXPECT_EQ(world.choose_menu_item(*view, "saveLinkAs"), E_INVALIDARG);  // removed
  ASSERT_EQ(world.choose_menu_item(*view, "copyLinkLocation"), S_OK);
  EXPECT_EQ(world.clipboard(), "https://a.test/b");
  // A choice that ran closes the menu, so nothing is shown any more.
  EXPECT_TRUE(world.shown_menu(*view).empty());
}

TEST_F(Emulations, ADeferredChoiceRunsOnceAndDefaultMenusOffAskNobody) {
  std::shared_ptr<Deferral> held;
  // The choice is made after the handler has returned, so the arguments are kept alive beyond the
  // call.
  std::shared_ptr<ContextMenuRequestedEventArgs> kept;
  int raised = 0;
  ASSERT_TRUE((*view->as_WebView_11())->add_ContextMenuRequested([&](WebView&, ContextMenuRequestedEventArgs& args) {
    ++raised;
    kept = args.shared_from_this();
    held = *args.GetDeferral();
    EXPECT_EQ(args.GetDeferral().error(), E_UNEXPECTED);  // one deferral per menu
    return S_OK;
  }));
  world.open_context_menu(*view, link_hit());
  world.run_until_idle();
  // While the deferral is held nothing is decided, however much of the world's time passes.
  world.advance(std::chrono::seconds(2));
  EXPECT_TRUE(lines("ContextMenu ran").empty());
  // Handled and the command have to be set before Complete, since completing is what makes the
  // menu read them.
  ASSERT_EQ(kept->put_Handled(true), S_OK);
  ASSERT_EQ(kept->put_SelectedCommandId(context_menu_command("copyLinkLocation")->command_id), S_OK);
  ASSERT_EQ(held->Complete(), S_OK);
  EXPECT_EQ(held->Complete(), E_UNEXPECTED);
  // Releasing a deferral that has already completed must not decide a second time; the single
  // trace line below shows that it did not.
  held.reset();
  world.run_until_idle();
  EXPECT_EQ(lines("ContextMenu ran"), (std::vector<std::string>{"view 1 ContextMenu ran copyLinkLocation"}));
  EXPECT_EQ(world.clipboard(), "https://a.test/b");

  // A command that is not in the menu runs nothing; a dropped deferral still decides.
  world.open_context_menu(*view, ContextMenuHit{});
  world.run_until_idle();
  // The handler has run again, so these are the second menu's arguments. Its hit has no link,
  // hence no copyLinkLocation in the menu.
  ASSERT_EQ(kept->put_Handled(true), S_OK);
  ASSERT_EQ(kept->put_SelectedCommandId(context_menu_command("copyLinkLocation")->command_id), S_OK);
  // Here the release takes the place of Complete. The count stays at 1, which is the line of the
  // first menu.
  held.reset();
  world.run_until_idle();
  EXPECT_EQ(lines("ContextMenu ran").size(), 1u);

  ASSERT_EQ((*view->get_Settings())->put_AreDefaultContextMenusEnabled(false), S_OK);
  world.open_context_menu(*view, link_hit());
  world.run_until_idle();
  // Two menus were announced; with default menus off the third never reached the handler and left
  // just its "off" line.
  EXPECT_EQ(raised, 2);
  EXPECT_EQ(lines("ContextMenu off").size(), 1u);
}

}  // namespace fake_emulations_test
