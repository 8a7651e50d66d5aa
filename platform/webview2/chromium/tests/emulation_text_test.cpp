// The emulations' rules that need no browser: zoom's device metrics and steps, the icon's PNG, the context menu's hit
// as the world reports it, editing commands, the menu as the program's popup shows it, the names saved resources are
// offered under, drag regions, key names and zoom keys.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"

#include "../src/context_menus.hpp"
#include "../src/drag_regions.hpp"
#include "../src/frame_loads.hpp"
#include "../src/favicons.hpp"
#include "../src/keys.hpp"
#include "../src/view_emulations.hpp"
#include "../src/zoom.hpp"

// Xlib's macros come last.
#include <X11/X.h>
#include <X11/keysym.h>

namespace emulation_text_test {

using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using Json = nlohmann::json;

// The view's size is divided by the zoom factor, with a fraction raised to a whole pixel, while
// the device scale is multiplied by it. For 801x601 at scale 2.0 and factor 1.5 that gives 534 by
// 401 (from 400.67) and a device scale of 3.0; a 1x1 view at factor 5.0 stays 1x1 instead of
// becoming empty.
TEST(Zoom, MetricsLayThePageOutSmallerAndDrawItLarger) {
  struct Case {
    int width, height;
    double scale, factor;
    // Compared as text, so key order and number form count: the keys are alphabetical, and whole
    // scales print as 2.0 while sizes print as 300. A factor of 1.0 gives empty text, not metrics
    // with a scale of 1.0.
    const char* metrics;
  };
  constexpr Case cases[] = {
      {800, 600, 1.0, 2.0,
       R"({"deviceScaleFactor":2.0,"dontSetVisibleSize":true,"height":300,"mobile":false,"scale":2.0,"width":400})"},
      {800, 600, 1.0, 1.0, ""},  // cleared
      {801, 601, 2.0, 1.5,
       R"({"deviceScaleFactor":3.0,"dontSetVisibleSize":true,"height":401,"mobile":false,"scale":1.5,"width":534})"},
      {1, 1, 1.0, 5.0,
       R"({"deviceScaleFactor":5.0,"dontSetVisibleSize":true,"height":1,"mobile":false,"scale":5.0,"width":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(zoom_metrics(c.width, c.height, c.scale, c.factor), c.metrics) << c.factor;

  struct Step {
    double from;
    int direction;
    double to;
  };
  // Direction 1 zooms in, -1 zooms out and 0 goes back to 1.0. The range ends at 0.25 and 5.0:
  // from 0.3 a step down lands on 0.25, a further one stays there, and from 4.95 a step up lands
  // on 5.0.
  constexpr Step steps[] = {{1.0, 1, 1.1}, {1.1, -1, 1.0}, {2.0, 0, 1.0}, {0.3, -1, 0.25}, {0.25, -1, 0.25},
                            {4.95, 1, 5.0}};
  for (const Step& s : steps) EXPECT_DOUBLE_EQ(zoom_step(s.from, s.direction), s.to) << s.from << " " << s.direction;
}

// The icon's limits: a picture too large for an icon is refused, whatever its format; the formats themselves are the
// image codecs' own tests.
TEST(Favicons, PicturesBecomePngWithinTheIconsLimits) {
  // One opaque white pixel. A picture that is already a PNG within the limits comes back byte for
  // byte.
  const std::string png = *nomvel::image::encode_png_rgba(std::vector<std::uint8_t>(4, 255), 1, 1);
  EXPECT_EQ(favicon_png(png), png);
  struct Case {
    std::uint32_t width, height;
    bool converts;
  };
  // Each side is limited on its own: 1024 passes and 1025 is refused, in width as in height. The
  // other side stays at 16, so the area can't be what decides.
  constexpr Case cases[] = {{1024, 16, true}, {16, 1024, true}, {1025, 16, false}, {16, 1025, false}};
  for (const Case& c : cases) {
    // Three bytes a pixel, all mid-grey. The braces make the product a std::size_t from the first
    // factor on, so it isn't computed in 32 bits.
    const std::vector<std::uint8_t> rgb(std::size_t{c.width} * c.height * 3, 128);
    const auto converted = favicon_png(*nomvel::image::encode_jpeg_rgb(rgb, c.width, c.height, 50));
    ASSERT_EQ(converted.has_value(), c.converts) << c.width << "x" << c.height;
    if (converted) {
      // JPEG is lossy, so the size is compared and not the pixels. It has to equal the source's: a
      // conversion that scaled the picture down would fail here.
      EXPECT_EQ(nomvel::image::decode_image(nomvel::image::ImageFormat::Png, *converted),
                (nomvel::image::ImageSize{c.width, c.height}));
    }
  }
  // Bytes that are no picture, such as an error page served in the icon's place, and an empty body
  // both give no value.
  EXPECT_FALSE(favicon_png("<!doctype html><p>not found</p>"));
  EXPECT_FALSE(favicon_png(""));
}

TEST(ContextMenuHits, TheWorldsReportBecomesTheTarget) {
  const Json link = Json::parse(R"({"k":"contextmenu","x":10,"y":20,"kind":"page","editable":false,
      "frame":"http://a/","main":true,"link":"http://a/b","linkText":"B"})");
  const auto hit = context_menu_hit(link);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->link_uri, "http://a/b");
  EXPECT_EQ(hit->link_text, "B");
  EXPECT_EQ(hit->location, (POINT{10, 20}));
  EXPECT_EQ(hit->kind, ContextMenuTargetKind::PAGE);
  // Nothing was reported as selected, so the field is unset, which differs from holding empty
  // text.
  EXPECT_FALSE(hit->selection);

  struct Kind {
    const char* name;
    ContextMenuTargetKind kind;
  };
  // The last row is a kind without a mapping of its own: it falls back to PAGE and still gives a
  // hit.
  constexpr Kind kinds[] = {{"image", ContextMenuTargetKind::IMAGE},
                            {"video", ContextMenuTargetKind::VIDEO},
                            {"audio", ContextMenuTargetKind::AUDIO},
                            {"selection", ContextMenuTargetKind::SELECTED_TEXT},
                            {"else", ContextMenuTargetKind::PAGE}};
  for (const Kind& k : kinds) {
    // Frame, link and the editable flag are left out here, so a report is accepted without them.
    const auto reported = context_menu_hit(Json{{"x", 0}, {"y", 0}, {"kind", k.name}, {"source", "s"}});
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->kind, k.kind) << k.name;
    EXPECT_EQ(reported->source_uri, "s");
  }
  // A hit can't do without its position: a missing x, an x given as text and a report that is no
  // object each give no hit at all.
  EXPECT_FALSE(context_menu_hit(Json{{"y", 0}}));
  EXPECT_FALSE(context_menu_hit(Json{{"x", "0"}, {"y", 0}}));
  EXPECT_FALSE(context_menu_hit(Json::array()));
  // A link given as something else than text counts as none.
  EXPECT_FALSE(context_menu_hit(Json{{"x", 0}, {"y", 0}, {"link", 3}})->link_uri);

  // A name from the editing set comes back unchanged; one outside it, here copyLinkLocation, gives
  // empty text.
  EXPECT_EQ(editing_command("pasteAndMatchStyle"), "pasteAndMatchStyle");
  EXPECT_EQ(editing_command("selectAll"), "selectAll");
  EXPECT_EQ(editing_command("copyLinkLocation"), "");
}

TEST(ContextMenuHits, ThePopupShowsTheItemsLeftWithSeparatorsOnlyBetweenThem) {
  struct Case {
    std::vector<std::string_view> names;  // the menu as the host left it
    std::vector<std::string_view> shown;
  };
  // In the first row the leading and trailing separators go and the two neighbours in the middle
  // become one. A menu of separators alone comes out empty.
  const Case cases[] = {
      {{"separator", "copy", "separator", "separator", "paste", "separator"}, {"copy", "-", "paste"}},
      {{"separator"}, {}},
      {{"back", "reload"}, {"back", "reload"}},
  };
  for (const Case& c : cases) {
    MenuItems items;
    for (const auto name : c.names) {
      // Inserting at the current count appends, so the items keep the row's order.
      ASSERT_EQ(items.InsertValueAtIndex(*items.get_Count(), std::make_shared<MenuItem>(*context_menu_command(name))),
                S_OK);
    }
    std::vector<std::string_view> shown;
    for (const auto& item : presented_items(items)) {
      // Commands were looked up by name on the way in and are looked up by id here, so a match
      // also shows that the two lookups agree. A separator is written as "-" without a lookup.
      shown.push_back(item.kind == ContextMenuItemKind::SEPARATOR ? "-" : std::string_view(context_menu_command(
                                                                              item.command_id)->name));
    }
    EXPECT_EQ(shown, c.shown);
  }
  // An item keeps its label, its state and its kind.
  MenuItems items;
  auto loop = std::make_shared<MenuItem>(*context_menu_command("loop"));
  ASSERT_EQ(loop->put_IsChecked(true), S_OK);
  ASSERT_EQ(loop->put_IsEnabled(false), S_OK);
  ASSERT_EQ(items.InsertValueAtIndex(0, loop), S_OK);
  const auto shown = presented_items(items);
  ASSERT_EQ(shown.size(), 1u);
  // The two flags are enabled, then checked, as set above: a disabled item is still presented. The
  // check box kind comes from the command, since nothing here sets it.
  EXPECT_EQ(shown[0], (PresentedMenuItem{50130, "loop", "Loop", ContextMenuItemKind::CHECK_BOX, false, true, {}}));
}

TEST(ContextMenuHits, ASavedResourceIsOfferedUnderItsAddresssFileName) {
  struct Case {
    std::string_view url;
    std::string_view name;
  };
  // Query and fragment are cut off and percent escapes stay undecoded. An empty last segment or
  // ".." gives "download". The data and blob addresses contain slashes too, so simply taking what
  // follows the last one would give AAAA and 8d3c.
  constexpr Case cases[] = {
      {"https://a.test/files/report.pdf?download=1#p2", "report.pdf"},
      {"http://a.test/img/dot%20one.png", "dot%20one.png"},
      {"https://a.test/", "download"},
      {"https://a.test", "download"},
      {"https://a.test/dir/..", "download"},
      {"data:image/png;base64,iVBORw0KGgo/AAAA", "download"},
      {"blob:https://a.test/8d3c", "download"},
  };
  for (const Case& c : cases) EXPECT_EQ(offered_file_name(c.url), c.name) << c.url;
}

TEST(DragRegions, AWorldReportBecomesBoundedRectanglesAndMalformedEntriesAreSkipped) {
  // Entries are left, top, right and bottom edges, not a width and height: [5,5,5,9] is dropped
  // because it has no width, while [-5,-5,0,0] is a real 5 by 5 area. [1,2,3] is too short and
  // "20" is no number, which leaves three of the six, in their order.
  const Json listed = Json::parse(R"([[0,0,800,40],[1,2,3],[5,5,5,9],[10,10,"20",30],[-5,-5,0,0],[600,5,700,35]])");
  const auto rects = drag_rects_of(listed);
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_TRUE(rects[0].contains(0, 0));
  EXPECT_FALSE(rects[0].contains(800, 39));  // right and bottom edges are outside
  EXPECT_TRUE(rects[1].contains(-5, -5));
  EXPECT_TRUE(drag_rects_of(Json::object()).empty());
  Json many = Json::array();
  // Each push adds one entry of four numbers. Ten more than the limit are reported, and the
  // surplus is dropped rather than the whole report refused.
  for (std::size_t i = 0; i < kMaxDragRects + 10; ++i) many.push_back({0, 0, 1, 1});
  EXPECT_EQ(drag_rects_of(many).size(), kMaxDragRects);
}

TEST(Keys, VirtualKeysNameTheirKeysAndZoomKeysTheirSteps) {
  struct Name {
    std::uint32_t virtual_key;
    unsigned long keysym;
  };
  // Letters map to the lower-case keysym, that of the key pressed without Shift. A key without a
  // mapping gives 0, as in the last row.
  constexpr Name names[] = {{'A', XK_a},          {'Z', XK_z},           {'0', XK_0},
                            {0x70, XK_F1},        {0x7B, XK_F12},        {0x25, XK_Left},
                            {0x2E, XK_Delete},    {0xBB, XK_equal},      {0xBD, XK_minus},
                            {0x6B, XK_KP_Add},    {0xBA, XK_semicolon},  {0xC0, XK_grave},
                            {0xDB, XK_bracketleft}, {0xDC, XK_backslash}, {0xDD, XK_bracketright},
                            {0xDE, XK_apostrophe}, {0xFF, 0}};
  for (const Name& n : names) EXPECT_EQ(keysym_of_virtual_key(n.virtual_key), n.keysym) << n.virtual_key;
  // Every browser key is one the layer can grab.
  for (std::uint32_t key = 0; key < 256; ++key) {
    for (int mods = 0; mods < 8; ++mods) {
      // The three bits of mods become the chord's three flags, so 0 to 7 covers every combination
      // for each key. The check goes one way: a key in no browser chord may lack a keysym.
      const KeyChord chord{key, (mods & 1) != 0, (mods & 2) != 0, (mods & 4) != 0};
      if (is_browser_accelerator(chord)) EXPECT_NE(keysym_of_virtual_key(key), 0u) << key;
    }
  }

  struct Zoom {
    KeyChord chord;
    std::optional<int> direction;
  };
  // The first flag is required: {0xBB} alone is no zoom key. The second may be held with 0xBB but
  // not with 0x30, and the third rules 0xBB out. A direction of 0 is the reset, as in zoom_step,
  // and must not be confused with nullopt, which means no zoom key.
  const Zoom zooms[] = {
      {{0xBB, true}, 1},         {{0xBB, true, true}, 1}, {{0x6B, true}, 1},   {{0xBD, true}, -1},
      {{0x6D, true}, -1},        {{0x30, true}, 0},       {{0x60, true}, 0},   {{0xBB}, std::nullopt},
      {{0xBB, true, false, true}, std::nullopt},          {{0x30, true, true}, std::nullopt},
  };
  for (const Zoom& z : zooms) EXPECT_EQ(zoom_key(z.chord), z.direction) << z.chord.virtual_key;
}

// A modifier let go while a swallowed key held the keyboard reaches the page as its own keyUp, with the modifiers
// still held; any other key has none.
TEST(Keys, AModifiersReleaseBecomesThePagesKeyUpWithTheModifiersStillHeld) {
  struct Row {
    unsigned long keysym;
    // X reports the state from just before the event, so on a release it still includes the
    // modifier being let go; that one's own bit has to come out of the result.
    unsigned state;
    std::optional<Json> up;
  };
  // The modifiers value adds up Alt 1, Control 2, Meta 4 and Shift 8. Control_R with ControlMask |
  // ShiftMask loses Control and leaves 8; Shift_L with ShiftMask | Mod1Mask leaves 1. Left and
  // right Control share a virtual key code and differ in code and location. Caps_Lock, though a
  // modifier to X, gets no event.
  const Row rows[] = {
      {XK_Control_L, ControlMask,
       Json{{"type", "keyUp"},
            {"key", "Control"},
            {"code", "ControlLeft"},
            {"windowsVirtualKeyCode", 0x11},
            {"location", 1},
            {"modifiers", 0}}},
      {XK_Control_R, ControlMask | ShiftMask,
       Json{{"type", "keyUp"},
            {"key", "Control"},
            {"code", "ControlRight"},
            {"windowsVirtualKeyCode", 0x11},
            {"location", 2},
            {"modifiers", 8}}},
      {XK_Shift_L, ShiftMask | Mod1Mask,
       Json{{"type", "keyUp"},
            {"key", "Shift"},
            {"code", "ShiftLeft"},
            {"windowsVirtualKeyCode", 0x10},
            {"location", 1},
            {"modifiers", 1}}},
      {XK_Alt_L, Mod1Mask | ControlMask,
       Json{{"type", "keyUp"},
            {"key", "Alt"},
            {"code", "AltLeft"},
            {"windowsVirtualKeyCode", 0x12},
            {"location", 1},
            {"modifiers", 2}}},
      {XK_Super_L, Mod4Mask,
       Json{{"type", "keyUp"},
            {"key", "Meta"},
            {"code", "MetaLeft"},
            {"windowsVirtualKeyCode", 0x5B},
            {"location", 1},
            {"modifiers", 0}}},
      {XK_t, ControlMask, std::nullopt},
      {XK_Caps_Lock, LockMask, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(released_modifier_event(row.keysym, row.state), row.up) << row.keysym;
}

// Switching the keys off answers S_OK either way but takes effect only with keys_grabbed set;
// otherwise the getter goes on answering true. Switching them on reads back as true in both
// rounds.
TEST(Keys, BrowserKeysReadOffOnlyWhereTheLayerHoldsTheirGrabs) {
  for (const bool grabbed : {false, true}) {
    InputSettings settings;
    settings.keys_grabbed = grabbed;
    ASSERT_EQ(settings.put_AreBrowserAcceleratorKeysEnabled(false), S_OK);
    EXPECT_EQ(*settings.get_AreBrowserAcceleratorKeysEnabled(), !grabbed);
    ASSERT_EQ(settings.put_AreBrowserAcceleratorKeysEnabled(true), S_OK);
    EXPECT_TRUE(*settings.get_AreBrowserAcceleratorKeysEnabled());
  }
}

}  // namespace emulation_text_test
