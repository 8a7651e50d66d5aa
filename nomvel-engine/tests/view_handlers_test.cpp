/*
 * Drives the view handlers for context menus, permission requests, new windows, window closing and
 * renderer responsiveness with hand-written WebView2 fakes whose calls can be made to fail. Rig
 * builds a view on a fake stage window, gives the handlers its ViewHandlerState and collects the
 * events they send. The arming cell in that state links two areas: the menu filter arms it for a
 * link or media target, and the new-window handler uses it up in place of a user gesture. The
 * installed menu handler, the pending menu and the host flags live outside Rig, so tests that
 * touch them clean up or run on a thread of their own.
 */
#include "nomvel/engine/view_handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "host/thread_cells.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "held_permission_request.hpp"
#include "stage_rig.hpp"

namespace view_handlers_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace w32 = nomvel::platform::win32;
namespace wv2 = nomvel::platform::webview2;
using stage_rig::StageThread;
using stage_rig::TestController;

// The view each Rig stands for. The permission test uses {7, 2} as another view, which differs in
// the second number alone.
constexpr ViewKey kView{7, 1};

// ---- a context-menu request whose every call can fail ------------------------------------------------------------

struct Faults {
  // One Faults object is shared by reference among a request's items, collection and target, so a
  // fault set after the menu was filled still takes effect.
  bool count = false;
  std::optional<std::uint32_t> item_at;  // GetValueAtIndex fails here
  std::optional<std::uint32_t> name_at;  // get_Name fails here
  bool remove = false;
  bool target = false;
  bool location = false;
  bool deferral = false;
  bool page_uri = false;
};

// A menu item that matters to the filter by its name alone; the other getters give fixed answers.
// It keeps the index it was created with, so name_at points to an item as filled, even after
// earlier items were removed.
class Item final : public wv2::ContextMenuItem {
 public:
  Item(std::string name, Faults& faults, std::uint32_t index) : name_(std::move(name)), faults_(faults), index_(index) {}
  wv2::Result<std::string> get_Name() override {
    // An empty optional compares unequal to every index, so without a chosen index no name read
    // fails.
    if (faults_.name_at == index_) return std::unexpected(wv2::E_FAIL);
    return name_;
  }
  wv2::Result<std::string> get_Label() override { return name_; }
  wv2::Result<std::int32_t> get_CommandId() override { return 1; }
  wv2::Result<std::string> get_ShortcutKeyDescription() override { return std::string(); }
  wv2::Result<wv2::ContextMenuItemKind> get_Kind() override { return wv2::ContextMenuItemKind::COMMAND; }
  wv2::Result<bool> get_IsEnabled() override { return true; }
  wv2::Hr put_IsEnabled(bool) override { return wv2::S_OK; }
  wv2::Result<bool> get_IsChecked() override { return false; }
  wv2::Hr put_IsChecked(bool) override { return wv2::S_OK; }
  wv2::Result<std::shared_ptr<wv2::ContextMenuItemCollection>> get_Children() override {
    return std::unexpected(wv2::E_NOTIMPL);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Faults& faults_;
  std::uint32_t index_;
};

// The menu as a plain vector. Removing an item shifts the later ones down by one, as a filter that
// removes while it walks has to allow for.
class Items final : public wv2::ContextMenuItemCollection {
 public:
  explicit Items(Faults& faults) : faults_(faults) {}
  std::vector<std::shared_ptr<Item>> items;
  wv2::Result<std::uint32_t> get_Count() override {
    if (faults_.count) return std::unexpected(wv2::E_FAIL);
    return static_cast<std::uint32_t>(items.size());
  }
  wv2::Result<std::shared_ptr<wv2::ContextMenuItem>> GetValueAtIndex(std::uint32_t index) override {
    // item_at refers to the current position, unlike name_at. An index past the end fails too, so
    // a filter that runs on after removals gets an error and not a stale item.
    if (faults_.item_at == index || index >= items.size()) return std::unexpected(wv2::E_INVALIDARG);
    return items[index];
  }
  wv2::Hr RemoveValueAtIndex(std::uint32_t index) override {
    if (faults_.remove || index >= items.size()) return wv2::E_FAIL;
    items.erase(items.begin() + index);
    return wv2::S_OK;
  }
  wv2::Hr InsertValueAtIndex(std::uint32_t, std::shared_ptr<wv2::ContextMenuItem>) override { return wv2::E_NOTIMPL; }
  // Returns a copy, so a list taken before the filter runs can be compared with the menu
  // afterwards.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->name());
    return out;
  }

 private:
  Faults& faults_;
};

// What was clicked. An empty optional means that the part is absent: its "has" call answers false,
// while the plain read would give an empty string.
class Target final : public wv2::ContextMenuTarget {
 public:
  explicit Target(Faults& faults) : faults_(faults) {}
  wv2::ContextMenuTargetKind kind = wv2::ContextMenuTargetKind::PAGE;
  std::optional<std::string> link;
  std::optional<std::string> source;
  std::optional<std::string> selection;
  bool has_fails = false;  // every "has" call fails
  wv2::Result<wv2::ContextMenuTargetKind> get_Kind() override { return kind; }
  wv2::Result<bool> get_IsEditable() override { return false; }
  wv2::Result<bool> get_IsRequestedForMainFrame() override { return true; }
  wv2::Result<std::string> get_PageUri() override {
    // The page address is the one part whose failed read leaves no details at all; a link, source
    // or selection that cannot be read is just left out.
    if (faults_.page_uri) return std::unexpected(wv2::E_FAIL);
    return std::string("https://example.com/");
  }
  wv2::Result<std::string> get_FrameUri() override { return std::string("https://example.com/"); }
  wv2::Result<bool> get_HasLinkUri() override { return has(link); }
  wv2::Result<std::string> get_LinkUri() override { return link.value_or(""); }
  wv2::Result<bool> get_HasLinkText() override { return false; }
  wv2::Result<std::string> get_LinkText() override { return std::string(); }
  wv2::Result<bool> get_HasSourceUri() override { return has(source); }
  wv2::Result<std::string> get_SourceUri() override { return source.value_or(""); }
  wv2::Result<bool> get_HasSelection() override { return has(selection); }
  wv2::Result<std::string> get_SelectionText() override { return selection.value_or(""); }

 private:
  wv2::Result<bool> has(const std::optional<std::string>& part) const {
    if (has_fails) return std::unexpected(wv2::E_FAIL);
    return part.has_value();
  }
  Faults& faults_;
};

// Adds to a counter that lives in the Request, so the request has to outlive its deferral.
// Counting, where a flag would do for one call, also exposes a second completion.
struct CountingDeferral final : wv2::Deferral {
  explicit CountingDeferral(int& completed) : completed_(completed) {}
  wv2::Hr Complete() override {
    ++completed_;
    return wv2::S_OK;
  }
  int& completed_;
};

class Request final : public wv2::ContextMenuRequestedEventArgs {
 public:
  Request() : items_(std::make_shared<Items>(faults)), target_(std::make_shared<Target>(faults)) {}
  // The items and the target keep references to this member, so a Request must stay where it was
  // built. The tests keep it on the stack or behind a shared_ptr and do not copy it.
  Faults faults;
  bool handled = true;  // the layer marks the request handled before asking
  int completed = 0;
  int deferrals = 0;
  Items& items() { return *items_; }
  Target& target() { return *target_; }
  // Appends, and numbers new items on from the current size, so two calls build one longer menu
  // with consecutive indexes.
  void fill(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      items_->items.push_back(
          std::make_shared<Item>(name, faults, static_cast<std::uint32_t>(items_->items.size())));
    }
  }

  wv2::Result<std::shared_ptr<wv2::ContextMenuItemCollection>> get_MenuItems() override { return items_; }
  wv2::Result<std::shared_ptr<wv2::ContextMenuTarget>> get_ContextMenuTarget() override {
    if (faults.target) return std::unexpected(wv2::E_FAIL);
    return target_;
  }
  wv2::Result<w32::POINT> get_Location() override {
    if (faults.location) return std::unexpected(wv2::E_FAIL);
    return w32::POINT{5, 6};
  }
  wv2::Result<std::int32_t> get_SelectedCommandId() override { return 0; }
  wv2::Hr put_SelectedCommandId(std::int32_t) override { return wv2::S_OK; }
  wv2::Result<bool> get_Handled() override { return handled; }
  wv2::Hr put_Handled(bool value) override {
    handled = value;
    return wv2::S_OK;
  }
  wv2::Result<std::shared_ptr<wv2::Deferral>> GetDeferral() override {
    if (faults.deferral) return std::unexpected(wv2::E_FAIL);
    // Counted after the fault check, so deferrals holds the deferrals really handed out.
    ++deferrals;
    return std::make_shared<CountingDeferral>(completed);
  }

 private:
  std::shared_ptr<Items> items_;
  std::shared_ptr<Target> target_;
};

// ---- the view on the stage window ---------------------------------------------------------------------------------

struct Rig {
  // The order of these three members matters: the loop refers to the clock and the stage thread to
  // the loop, so each must be built after, and destroyed before, the one it uses.
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  StageThread ui{loop};
  // A visible top-level window apart from the stage. Bringing it to the front is how a test puts
  // the view in the background.
  w32::HWND other_window = w32::kNoWindow;
  std::shared_ptr<TestController> controller;
  ViewHandlerState state;
  std::vector<EngineEvent> events;

  Rig() {
    other_window = ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_VISIBLE, 0, 0, 50, 50, w32::kNoWindow);
    // A child of the stage window, so that going up from the controller's parent window leads to
    // the stage as root. The desktop menu test checks for that root.
    const w32::HWND view_window =
        ui.windows.CreateWindowExW(0, u"TestWindow", u"", w32::WS_CHILD, 0, 0, 10, 10, ui.stage_window);
    controller = std::make_shared<TestController>(view_window);
    // The top-left corner (100, 200) is deliberately not zero: a menu position that left out the
    // controller's bounds would come out wrong.
    controller->bounds_set.push_back(w32::RECT{100, 200, 300, 400});
    state.view_key = kView;
    state.cell = new_view_cell();
    // Starts the first document but does not commit it. A test that needs a committed origin calls
    // commit() as well.
    EXPECT_TRUE(begin_initial_navigation(*state.cell, "https://example.com/"));
    state.target = std::make_shared<ViewEventTarget>();
    state.target->flag = std::make_shared<std::atomic<bool>>(true);
    // The callback captures this Rig by address, so a Rig must not be copied or moved once it is
    // built.
    state.target->events = [this](EngineEvent event, std::optional<ViewLiveFlag>) { events.push_back(std::move(event)); };
    state.controller = controller;
    *state.foreground = true;
    state.permissions = true;
    state.gestures = true;
    foreground(true);
  }
  // Changes the window system's foreground window and leaves the state.foreground flag alone. The
  // filter requires both, and the tests switch off one at a time.
  void foreground(bool ours) { ui.windows.SetForegroundWindow(ours ? ui.stage_window : other_window); }
  std::uint64_t epoch() { return *view_liveness_epoch(*state.cell); }
  // The current document as the navigation observer leaves it at its commit.
  void commit() {
    state.cell->locked([](ViewCellState& s) { s.document->phase = DocumentPhase::Committed; });
  }
  std::size_t count(EngineEventKind kind) const {
    std::size_t n = 0;
    for (const auto& event : events) n += event.kind() == kind ? 1 : 0;
    return n;
  }
};

// Three names are in the table (back, copy, copyLink) and three are not. print and savePageAs
// stand side by side on purpose: a filter that removed index 1 and stepped on to index 2 would
// skip savePageAs.
const std::vector<std::string> kMixedMenu = {"back", "print", "savePageAs", "copy", "viewPageSource", "copyLink"};

// A request held as the layer holds it, so that a deferral can keep it.
std::shared_ptr<Request> mixed_menu() {
  auto request = std::make_shared<Request>();
  request->fill(kMixedMenu);
  return request;
}

TEST(ContextMenuItems, TheTableKeepsItsNamesByteForByteAndBoundsTheLength) {
  // pictureInPicture and pictureInPciture are both accepted, so the second spelling is an entry of
  // its own. Correcting it in the table would strip that item from menus.
  for (const char* name : {"cut", "pictureInPicture", "pictureInPciture", "openImageInNewWindow", "inspectElement"}) {
    EXPECT_TRUE(is_allowed_context_menu_item(name)) << name;
  }
  // "Copy" and "copy " are refused although "copy" is in the table: names are compared without
  // folding case or trimming.
  for (const char* name : {"print", "savePageAs", "Copy", "copy ", "", "share", "viewPageSource"}) {
    EXPECT_FALSE(is_allowed_context_menu_item(name)) << name;
  }
  // An overlong name and a byte that is not valid UTF-8 get a plain refusal, so the filter can
  // pass on whatever name it reads.
  EXPECT_FALSE(is_allowed_context_menu_item(std::string(129, 'c')));
  EXPECT_FALSE(is_allowed_context_menu_item("\xFF"));
}

TEST(ContextMenuFilter, AMenuIsStrippedToTheTableOrNotShownAtAll) {
  struct Case {
    const char* what;
    std::size_t extra;  // items beyond the mixed six
    bool in_foreground;
    bool shown;
    std::vector<std::string> left;
  };
  // The limit counts the items before filtering: 6 + 58 = 64 passes and 6 + 59 = 65 does not,
  // although only 62 of those 65 would remain. An empty list in a shown row means that the number
  // left is checked and not the names.
  const std::vector<Case> cases = {
      {"print, save-page and copy keep only copy", 0, true, true, {"back", "copy", "copyLink"}},
      {"64 items are filtered", 58, true, true, {}},
      {"65 items show nothing", 59, true, false, {}},
      {"a background window gets no menu", 0, false, false, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.foreground(c.in_foreground);
    Request request;
    request.fill(kMixedMenu);
    request.fill(std::vector<std::string>(c.extra, "paste"));
    const auto before = request.items().names();
    EXPECT_EQ(filter_context_menu(rig.state, request), c.shown) << c.what;
    if (!c.shown) {
      EXPECT_EQ(request.items().names(), before) << c.what << ": nothing is touched";
    } else if (!c.left.empty()) {
      EXPECT_EQ(request.items().names(), c.left) << c.what;
    } else {
      // Of the mixed six, three stay, and "paste" is in the table, so the row with 64 items ends
      // with 3 + 58 = 61.
      EXPECT_EQ(request.items().names().size(), 3 + c.extra) << c.what;
    }
  }
}

TEST(ContextMenuFilter, EveryFailureBeforeTheFilterEndsShowsNoMenu) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; what they change
    // comes in through the two parameters.
    void (*inject)(Rig&, Request&);
  };
  const std::vector<Case> cases = {
      {"count", [](Rig&, Request& r) { r.faults.count = true; }},
      {"item read", [](Rig&, Request& r) { r.faults.item_at = 2; }},
      {"name read", [](Rig&, Request& r) { r.faults.name_at = 0; }},
      {"remove", [](Rig&, Request& r) { r.faults.remove = true; }},
      {"parent window", [](Rig& rig, Request&) { rig.controller = std::make_shared<TestController>(w32::kNoWindow);
                                                 rig.state.controller = rig.controller; }},
      {"dead target", [](Rig& rig, Request&) { (*rig.state.target->flag)->store(false); }},
      {"foreground flag", [](Rig& rig, Request&) { *rig.state.foreground = false; }},
      {"retired view", [](Rig& rig, Request&) { retire_view_cell(*rig.state.cell); }},
  };
  for (const auto& c : cases) {
    Rig rig;
    Request request;
    request.fill(kMixedMenu);
    // With a link the filter would arm the gesture gate if it got to its end, which gives the
    // arming check below something to catch.
    request.target().link = "https://example.com/a";
    c.inject(rig, request);
    EXPECT_FALSE(filter_context_menu(rig.state, request)) << c.what;
    // Compared with the armed state and not with a fixed one, since what matters is that a menu
    // that was not shown opens no gate.
    EXPECT_NE(rig.state.arming->state, kArmingArmed) << c.what;
  }
}

TEST(ContextMenuFilter, ALinkOrMediaTargetArmsWithTheCurrentEpochAndTextArmsNothing) {
  struct Case {
    wv2::ContextMenuTargetKind kind;
    bool link;
    std::uint8_t arming;
  };
  using K = wv2::ContextMenuTargetKind;
  // A page target arms only through its link, while an image, audio or video target arms by its
  // kind alone. Selected text and a bare page leave the gate closed.
  const std::vector<Case> cases = {
      {K::PAGE, true, kArmingArmed},          {K::IMAGE, false, kArmingArmed}, {K::AUDIO, false, kArmingArmed},
      {K::VIDEO, false, kArmingArmed},        {K::SELECTED_TEXT, false, kArmingNone},
      {K::PAGE, false, kArmingNone},
  };
  for (const auto& c : cases) {
    Rig rig;
    *rig.state.arming = ContextMenuArming{kArmingConsumed, 99};  // a new menu always resets the cell
    Request request;
    request.fill(kMixedMenu);
    request.target().kind = c.kind;
    if (c.link) request.target().link = "https://example.com/a";
    EXPECT_TRUE(filter_context_menu(rig.state, request));
    EXPECT_EQ(rig.state.arming->state, c.arming) << static_cast<int>(c.kind);
    // The epoch has a meaning only in an armed cell. It must be the current document's and not the
    // 99 put there before, because the gate later compares it with the document of that moment.
    if (c.arming == kArmingArmed) EXPECT_EQ(rig.state.arming->epoch, rig.epoch());
  }
  Rig rig;
  Request request;
  request.fill(kMixedMenu);
  // This read comes after the filtering, so its failure is not fatal: the stripped menu is still
  // shown, but with an unknown target nothing is armed.
  request.faults.target = true;
  EXPECT_TRUE(filter_context_menu(rig.state, request)) << "past the filter, the filtered menu is the fallback";
  EXPECT_EQ(rig.state.arming->state, kArmingNone);
}

// Records each call in all three vectors before giving its answer, so a declined menu leaves a
// trace as well and empty vectors mean that the handler was not asked.
class DesktopMenu final : public WindowsMenuHandler {
 public:
  bool accept = true;
  std::vector<w32::POINT> positions;
  std::vector<w32::HWND> roots;
  std::vector<std::optional<std::string>> links;
  bool show_windows_menu(ViewKey, const ContextMenuTargetDetails& details, w32::HWND root,
                         w32::POINT position) override {
    positions.push_back(position);
    roots.push_back(root);
    links.push_back(details.link_uri);
    return accept;
  }
};

// Each case installs its own handler and leaves the thread without one.
struct HandlerScope {
  // Tests that install a handler create this scope before they filter a menu, since the filter
  // looks for a handler while it runs.
  explicit HandlerScope(std::shared_ptr<WindowsMenuHandler> handler) { install_windows_menu_handler(std::move(handler)); }
  ~HandlerScope() {
    (void)take_pending_windows_menu();
    install_windows_menu_handler(nullptr);
  }
};

// What the page's target gives the desktop's menu stays within its bounds: a part out of them, or unreadable, is
// left out and the rest is still offered.
TEST(WindowsMenu, TheTargetsAddressesAndSelectionAreOfferedOnlyWithinTheirBounds) {
  using Kind = wv2::ContextMenuTargetKind;
  const std::string base = "https://a.test/";
  struct Case {
    const char* name;
    Kind kind = Kind::PAGE;
    // The empty defaults let a row stop early: an expected part that is not written out has to be
    // absent from the details.
    std::optional<std::string> link{}, source{}, selection{};
    bool has_fails = false;
    std::optional<std::string> link_uri{}, source_uri{}, selected{};
  };
  // The base has 15 units, so 241 letters fill the link up to exactly 256. One more letter in the
  // next row makes 257 and the link is dropped whole, not cut.
  const std::string link_256 = base + std::string(256 - base.size(), 'l');
  // The limit of 1,024 applies after joining: 1,022 letters and the four characters "\n\n x" are
  // 1,026 as selected, but the run of white space shrinks to one space, giving 1,022 + 1 + 1 =
  // 1,024.
  const std::string words_1024 = std::string(1022, 'w') + " x";
  const Case cases[] = {
      {"a link of 256 units", Kind::PAGE, link_256, {}, {}, false, link_256},
      {"a link of 257 units", Kind::PAGE, link_256 + "l", {}, {}, false, std::nullopt},
      {"an ftp link", Kind::PAGE, "ftp://a.test/file", {}, {}, false, std::nullopt},
      {"a javascript link", Kind::PAGE, "javascript:alert(1)", {}, {}, false, std::nullopt},
      {"a link that is no address", Kind::PAGE, "https://", {}, {}, false, std::nullopt},
      {"a link is given as parsed", Kind::PAGE, "HTTPS://A.test", {}, {}, false, "https://a.test/"},
      {"an image's source", Kind::IMAGE, {}, base + "i.png", {}, false, std::nullopt, base + "i.png"},
      {"a source only for an image", Kind::VIDEO, {}, base + "v.webm", {}, false, std::nullopt, std::nullopt},
      {"a source of 8,194 units", Kind::IMAGE, {}, base + std::string(8194 - base.size(), 's'), {}, false,
       std::nullopt, std::nullopt},
      {"words joined by single spaces", Kind::PAGE, {}, {}, "  one\t two\n\nthree\u00a0 ", false, std::nullopt,
       std::nullopt, "one two three"},
      {"a selection of white space only", Kind::PAGE, {}, {}, " \t\n", false, std::nullopt, std::nullopt,
       std::nullopt},
      {"1,024 characters after joining", Kind::PAGE, {}, {}, std::string(1022, 'w') + "\n\n x", false, std::nullopt,
       std::nullopt, words_1024},
      {"1,025 characters after joining", Kind::PAGE, {}, {}, std::string(1023, 'w') + "  x", false, std::nullopt,
       std::nullopt, std::nullopt},
      {"a selection of 8,194 units", Kind::PAGE, {}, {}, std::string(8194, ' '), false, std::nullopt, std::nullopt,
       std::nullopt},
      {"a selection that is not UTF-8", Kind::PAGE, {}, {}, std::string("a\xff"), false, std::nullopt, std::nullopt,
       std::nullopt},
      {"failed has calls leave every part out", Kind::IMAGE, base, base, "text", true, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the target, which refers to it, so it is destroyed after it.
    Faults faults;
    Target target(faults);
    target.kind = c.kind;
    target.link = c.link;
    target.source = c.source;
    target.selection = c.selection;
    target.has_fails = c.has_fails;
    const auto details = context_menu_target_details(target);
    // Stops the test here if there are no details, because the checks below read through the
    // optional.
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(details->link_uri, c.link_uri);
    EXPECT_EQ(details->source_uri, c.source_uri);
    EXPECT_EQ(details->selection, c.selected);
    EXPECT_EQ(details->page_uri, "https://example.com/");
  }
  // A link's units are UTF-16 units: a character beyond U+FFFF counts two.
  Faults faults;
  Target target(faults);
  // 254 units plus a surrogate pair make 256 and fit, though the text takes 258 bytes in UTF-8.
  // The second link has 257 units but only 256 characters and is refused, so neither bytes nor
  // characters are what is counted.
  target.link = base + std::string(254 - base.size(), 'l') + "\xF0\x9F\x98\x80";
  ASSERT_TRUE(context_menu_target_details(target));
  EXPECT_TRUE(context_menu_target_details(target)->link_uri.has_value()) << "256 units";
  target.link = base + std::string(255 - base.size(), 'l') + "\xF0\x9F\x98\x80";
  EXPECT_FALSE(context_menu_target_details(target)->link_uri.has_value()) << "257 units";
}

TEST(WindowsMenu, WithoutAHandlerOrADecliningOneTheFilteredMenuShows) {
  {
    Rig rig;
    Request request;
    request.fill(kMixedMenu);
    // Holds only if every earlier test on this thread removed its handler, which HandlerScope sees
    // to.
    ASSERT_TRUE(windows_menu_handler_missing());
    EXPECT_TRUE(filter_context_menu(rig.state, request));
    // No deferral is taken when there is nobody to wait for, so the answer can go straight back to
    // the caller.
    EXPECT_EQ(request.deferrals, 0);
  }
  Rig rig;
  auto desktop = std::make_shared<DesktopMenu>();
  desktop->accept = false;
  HandlerScope scope(desktop);
  auto shared = mixed_menu();
  Request& request = *shared;
  request.target().link = "https://example.com/a";
  // False although the filtered menu does show. The request was already deferred when the handler
  // declined, so the answer is given through the cleared handled mark and the completed deferral.
  EXPECT_FALSE(filter_context_menu(rig.state, request));
  EXPECT_FALSE(request.handled) << "the handled mark is cleared, so WebView2 shows its filtered menu";
  EXPECT_EQ(request.completed, 1);
  // A declined menu must leave no record behind, or a later take would find a request that has
  // been answered.
  EXPECT_FALSE(take_pending_windows_menu().has_value());
  ASSERT_EQ(desktop->links.size(), 1u);
  EXPECT_EQ(desktop->links[0], "https://example.com/a");
}

TEST(WindowsMenu, AnAcceptingHandlerDefersUntilTheDesktopAnswersAndASecondMenuCompletesTheFirst) {
  Rig rig;
  auto desktop = std::make_shared<DesktopMenu>();
  HandlerScope scope(desktop);
  auto first_args = mixed_menu();
  Request& first = *first_args;
  // False again, but this time handled stays set and the deferral open: the desktop has taken over
  // the menu.
  EXPECT_FALSE(filter_context_menu(rig.state, first));
  EXPECT_TRUE(first.handled);
  EXPECT_EQ(first.completed, 0) << "WebView2 waits for the desktop";
  ASSERT_EQ(desktop->positions.size(), 1u);
  // The location (5, 6) plus the controller's top-left (100, 200), on the view window at the stage's origin.
  w32::POINT expected{105, 206};
  // Converts the point in place, from the view window's client area to the screen. The handler
  // must receive screen coordinates, so the expected point goes through the same call.
  ASSERT_NE(rig.ui.windows.ClientToScreen(*rig.controller->get_ParentWindow(), &expected), 0);
  EXPECT_EQ(desktop->positions[0], expected);
  EXPECT_EQ(desktop->roots[0], rig.ui.stage_window);

  auto second_args = mixed_menu();
  Request& second = *second_args;
  // There is one pending slot. The new record takes the place of the first, and dropping the first
  // completes its deferral, so no request is left waiting without an answer.
  EXPECT_FALSE(filter_context_menu(rig.state, second));
  EXPECT_EQ(first.completed, 1) << "the displaced record completes its deferral";
  EXPECT_EQ(second.completed, 0);
  {
    auto taken = take_pending_windows_menu();
    ASSERT_TRUE(taken.has_value());
    // The record holds the request object itself, not a copy. This is why these tests keep their
    // requests in a shared_ptr and not on the stack.
    EXPECT_EQ(taken->args.get(), &second);
  }
  EXPECT_EQ(second.completed, 1) << "applying the choice drops the record";
}

TEST(WindowsMenu, AFailedDeferralOrPositionFallsBackToTheFilteredMenu) {
  // The three faults are a refused deferral, an unreadable location and an unreadable page
  // address. In each case the handler is not called, and true hands the menu, already stripped,
  // back to WebView2.
  for (const int fault : {0, 1, 2}) {
    Rig rig;
    auto desktop = std::make_shared<DesktopMenu>();
    HandlerScope scope(desktop);
    auto shared = mixed_menu();
    Request& request = *shared;
    if (fault == 0) request.faults.deferral = true;
    if (fault == 1) request.faults.location = true;
    if (fault == 2) request.faults.page_uri = true;
    EXPECT_TRUE(filter_context_menu(rig.state, request)) << fault;
    EXPECT_TRUE(desktop->positions.empty()) << fault;
    EXPECT_EQ(request.items().names(), (std::vector<std::string>{"back", "copy", "copyLink"}));
  }
}

// ---- permissions ------------------------------------------------------------------------------------------------

TEST(Permissions, OnlyAskableKindsOfAForegroundViewAreAsked) {
  Rig rig;
  // Walks the raw numbers, so kinds outside the askable set are covered too: 5, 8 or 19, for
  // example, is denied without asking the user.
  for (std::uint8_t kind = 0; kind < 20; ++kind) {
    const bool askable = kind <= 4 || kind == 6 || kind == 7 || kind == 9 || kind == 12;
    EXPECT_EQ(decide_permission(rig.state, kind), askable ? PermissionDecision::Ask : PermissionDecision::Deny)
        << static_cast<int>(kind);
  }
  rig.foreground(false);
  EXPECT_EQ(decide_permission(rig.state, kPermissionCamera), PermissionDecision::Deny) << "background camera";
  // The stage is brought to the front again so that the denials below come from the permissions
  // flag and not from the background window.
  rig.foreground(true);
  rig.state.permissions = false;
  for (std::uint8_t kind = 0; kind < 16; ++kind) {
    EXPECT_EQ(decide_permission(rig.state, kind), PermissionDecision::Deny) << static_cast<int>(kind);
  }
}

TEST(Permissions, WebView2KindsMapToTheEngineKinds) {
  using P = wv2::PermissionKind;
  EXPECT_EQ(permission_kind_of(P::CAMERA), kPermissionCamera);
  EXPECT_EQ(permission_kind_of(P::MICROPHONE), kPermissionMicrophone);
  EXPECT_EQ(permission_kind_of(P::WINDOW_MANAGEMENT), kPermissionWindowManagement);
  EXPECT_EQ(permission_kind_of(P::FILE_READ_WRITE), kPermissionFileReadWrite);
  EXPECT_EQ(permission_kind_of(P::AUTOPLAY), kPermissionAutoplay);
  // A kind WebView2 cannot name still maps to an engine kind and is not reported as an error.
  EXPECT_EQ(permission_kind_of(P::UNKNOWN_PERMISSION), kPermissionOther);
}

// A page's request is held for the person only while it is one the prompt shows; the shell's answer must name the
// view and the request; a page that keeps asking has its oldest request denied rather than holding ever more.
TEST(Permissions, APageRequestWaitsForItsOwnAnswerAndAFloodDeniesTheOldestFirst) {
  using held_permission::HeldPermissionRequest;
  Rig rig;
  // The fake serves as both the request and its deferral, so its one counter shows whether it was
  // completed. The returned flag says whether the engine kept the request for a later answer.
  const auto ask = [&](std::uint8_t kind, std::string uri) {
    auto request = std::make_shared<HeldPermissionRequest>(uri);
    return std::pair{ask_page_permission(rig.state, kind, uri, request, request), request};
  };
  struct Refused {
    const char* what;
    std::uint8_t kind;
    std::string uri;
  };
  // The first two rows have a good address and fail by their kind; the last two fail by their
  // address. "about:blank" does parse, but it names no site that a prompt could show.
  for (const Refused& c : {Refused{"notifications", kPermissionNotifications, "https://example.com/"},
                           Refused{"clipboard", kPermissionClipboardRead, "https://example.com/"},
                           Refused{"no address", kPermissionGeolocation, "not a url"},
                           Refused{"no site", kPermissionCamera, "about:blank"}}) {
    const auto [held, request] = ask(c.kind, c.uri);
    EXPECT_FALSE(held) << c.what;
    EXPECT_EQ(request->completed, 0) << c.what << ": the caller answers it";
  }
  EXPECT_EQ(rig.count(EngineEventKind::PagePermissionRequest), 0u);

  std::vector<std::pair<std::uint64_t, std::shared_ptr<HeldPermissionRequest>>> waiting;
  // Asks once more than may wait. The last request pushes out the one at index 0, and those from
  // index 1 on are still waiting after the loop.
  for (std::size_t i = 0; i < kMaxWaitingPermissionRequests + 1; ++i) {
    const auto [held, request] = ask(kPermissionMicrophone, "https://example.com/call");
    ASSERT_TRUE(held);
    const auto* report = rig.events.back().as<ProfileReport>();
    ASSERT_NE(report, nullptr);
    // The prompt gets the origin alone: the path "/call" of the asking page is left out.
    EXPECT_EQ(report->text, "https://example.com");
    EXPECT_EQ(report->flags[0], 2) << "the prompt's microphone request";
    // The serial is how an answer finds its request, so it is kept beside the request it was
    // issued for.
    waiting.emplace_back(report->serial, request);
  }
  EXPECT_EQ(waiting.front().second->completed, 1) << "the oldest makes room";
  EXPECT_EQ(waiting.front().second->state, wv2::PermissionState::DENY);
  EXPECT_FALSE(resolve_page_permission_request(kView, waiting.front().first, false)) << "answered already";
  // The serial is right but the key is not. The answer is refused and the request goes on waiting,
  // as the next check shows.
  EXPECT_FALSE(resolve_page_permission_request(ViewKey{7, 2}, waiting[1].first, false)) << "another view's answer";
  EXPECT_EQ(waiting[1].second->completed, 0);

  // The last argument means deny: false here gives ALLOW, and true in the loop below gives DENY.
  EXPECT_TRUE(resolve_page_permission_request(kView, waiting[1].first, false));
  EXPECT_EQ(waiting[1].second->state, wv2::PermissionState::ALLOW);
  EXPECT_EQ(waiting[1].second->completed, 1);
  // Starts at 2 because index 0 was pushed out and index 1 has just been answered. Waiting
  // requests are kept outside the Rig, so the loop also leaves none behind for a later test.
  for (std::size_t i = 2; i < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i].second->completed, 0);
    EXPECT_TRUE(resolve_page_permission_request(kView, waiting[i].first, true));
    EXPECT_EQ(waiting[i].second->completed, 1);
    EXPECT_EQ(waiting[i].second->state, wv2::PermissionState::DENY);
  }
}

// ---- new windows ------------------------------------------------------------------------------------------------

class NewWindow final : public wv2::NewWindowRequestedEventArgs {
 public:
  // Without this mark a window opens only for an allow-listed origin or through the gesture gate.
  bool user_initiated = false;
  bool fail_user_initiated = false;
  bool handled = false;
  wv2::Result<std::string> get_Uri() override { return std::string("https://popup.example/"); }
  wv2::Result<bool> get_IsUserInitiated() override {
    // A failed read must count as no gesture; one of the rows below checks that such a request is
    // blocked.
    if (fail_user_initiated) return std::unexpected(wv2::E_FAIL);
    return user_initiated;
  }
  wv2::Result<bool> get_Handled() override { return handled; }
  wv2::Hr put_Handled(bool value) override {
    handled = value;
    return wv2::S_OK;
  }
  wv2::Hr put_NewWindow(std::shared_ptr<wv2::WebView>) override { return wv2::S_OK; }
  wv2::Result<std::shared_ptr<wv2::Deferral>> GetDeferral() override { return std::unexpected(wv2::E_NOTIMPL); }
};

// Fixes the start of the burst at a time the test knows, so that the offsets passed to the handler
// are measured from there.
NewWindowBurst burst_from(nomvel::platform::Clock::time_point start) {
  NewWindowBurst burst;
  burst.burst_start = start;
  return burst;
}

// Answers the questions the new-window and close handlers ask. By default it allows no origin,
// routes nothing outside, knows no extension page and opens windows successfully.
class Services final : public NewWindowServices {
 public:
  std::vector<std::string> allowed_origins;
  bool outside = false;
  std::uint8_t open_outcome = 0;
  int opened = 0;
  bool extension_page = false;
  bool popup_allowed(const ViewKey&, std::string_view origin) override {
    return std::ranges::find(allowed_origins, origin) != allowed_origins.end();
  }
  bool route_to_outside_handler(std::string_view) override { return outside; }
  std::uint8_t open_window_for_request(const ViewHandlerState&, std::string_view, wv2::NewWindowRequestedEventArgs&,
                                       std::shared_ptr<wv2::Deferral>&) override {
    // Counts attempts, so it grows even when open_outcome says that no window was opened.
    ++opened;
    return open_outcome;
  }
  bool is_browser_or_extension_page(std::string_view) override { return extension_page; }
};

TEST(NewWindows, EightOpenInABurstTheNinthIsBlockedAndANewBurstOpensAgain) {
  Rig rig;
  Services services;
  const auto start = rig.clock.now();
  NewWindowBurst burst = burst_from(start);
  std::vector<std::uint8_t> outcomes;
  // The requests come at 0, 100, up to 800 ms, all within one burst. The ninth is user-initiated
  // like the rest, so the count alone blocks it.
  for (int i = 0; i < 9; ++i) {
    NewWindow request;
    request.user_initiated = true;
    outcomes.push_back(handle_new_window_request(rig.state, burst, services, "https://popup.example/", request,
                                                 start + std::chrono::milliseconds(100 * i)));
  }
  EXPECT_EQ(services.opened, 8);
  EXPECT_EQ(outcomes.back(), kNewWindowHandled);
  EXPECT_EQ(rig.count(EngineEventKind::PopupBlocked), 1u);
  NewWindow tenth;
  tenth.user_initiated = true;
  // The request at 1,500 ms starts a new burst and opens, which brings the total from 8 to 9.
  EXPECT_EQ(handle_new_window_request(rig.state, burst, services, "https://popup.example/", tenth, start + 1500ms),
            0);
  EXPECT_EQ(services.opened, 9);
}

TEST(NewWindows, BlockedRequestsAreToldAtMostOnceASecond) {
  struct Case {
    const char* what;
    void (*setup)(Rig&, Services&, NewWindow&);
  };
  // In each row one thing stands in the way. Apart from the first two, the rows set the user's
  // gesture, so the missing gesture cannot be what blocks them.
  const std::vector<Case> cases = {
      {"no gesture, origin not allowed", [](Rig&, Services&, NewWindow&) {}},
      {"unreadable gesture mark", [](Rig&, Services&, NewWindow& r) { r.fail_user_initiated = true; }},
      {"host closed", [](Rig&, Services&, NewWindow& r) { r.user_initiated = true; set_host_closed(); }},
      {"host installing", [](Rig&, Services&, NewWindow& r) { r.user_initiated = true;
                                                              host_cells::installing = true; }},
      {"opener not live", [](Rig& rig, Services&, NewWindow& r) { r.user_initiated = true;
                                                                  retire_view_cell(*rig.state.cell); }},
      {"window not opened", [](Rig&, Services& s, NewWindow& r) { r.user_initiated = true;
                                                                  s.open_outcome = kNewWindowHandled; }},
  };
  for (const auto& c : cases) {
    // Each case on a thread of its own: the host flags are the thread's.
    std::thread([&] {
      Rig rig;
      Services services;
      NewWindowBurst burst = burst_from(rig.clock.now());
      // The time goes in as an argument and the clock stands still. The request at 300 ms is
      // blocked silently, and the one at exactly 1,000 ms is told again.
      for (const auto offset : {0ms, 300ms, 1000ms}) {
        NewWindow request;
        c.setup(rig, services, request);
        EXPECT_EQ(handle_new_window_request(rig.state, burst, services, "https://popup.example/", request,
                                            rig.clock.now() + offset),
                  kNewWindowHandled)
            << c.what;
        // Also checked for the silent one: the handled mark is what keeps WebView2 from opening a
        // window of its own.
        EXPECT_TRUE(request.handled) << c.what;
      }
      EXPECT_EQ(rig.count(EngineEventKind::PopupBlocked), 2u) << c.what << ": at 0 and at 1 s, not at 300 ms";
      EXPECT_EQ(rig.events.front().as<ViewReport>()->address, "https://popup.example/");
    }).join();
  }
}

TEST(NewWindows, AnAllowListedOriginOpensWithoutAGestureAndAnOutsideHandlerTakesTheUrl) {
  Rig rig;
  Services services;
  services.allowed_origins = {"https://example.com"};
  NewWindowBurst burst = burst_from(rig.clock.now());
  // The origin is on the list, but the document has not committed yet, so its address does not
  // count and the request is blocked.
  NewWindow uncommitted;
  EXPECT_EQ(handle_new_window_request(rig.state, burst, services, "https://popup.example/", uncommitted,
                                      rig.clock.now()),
            kNewWindowHandled)
      << "only a committed document's origin counts";
  rig.commit();
  NewWindow request;
  EXPECT_EQ(handle_new_window_request(rig.state, burst, services, "https://popup.example/", request, rig.clock.now()),
            0);
  EXPECT_EQ(services.opened, 1);
  // Set last, because the outside handler is given the URL before any window is opened: the count
  // of opened windows stays at 1.
  services.outside = true;
  NewWindow routed;
  EXPECT_EQ(handle_new_window_request(rig.state, burst, services, "mailto:a@b.c", routed, rig.clock.now()),
            kNewWindowHandled);
  EXPECT_EQ(services.opened, 1);
  // The two are the blocked request before the commit and the one that opened. A blocked request
  // therefore uses up part of the burst.
  EXPECT_EQ(burst.burst_count, 2) << "a routed request is not counted";
}

TEST(WindowClose, OnlyAScriptOpenedViewOrAnExtensionPageIsClosed) {
  struct Case {
    const char* what;
    bool by_script;
    const char* url;
    bool extension_page;
    bool closed;
  };
  // The second row answers yes to the extension question and is still not closed: an ordinary web
  // address is not enough, and the page must be an installed extension's as well.
  const std::vector<Case> cases = {
      {"script-opened", true, "https://example.com/", false, true},
      {"user-opened web page", false, "https://example.com/", true, false},
      {"installed extension page", false, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/p.html", true, true},
      {"extension page not installed", false, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/p.html", false,
       false},
  };
  for (const auto& c : cases) {
    Rig rig;
    Services services;
    services.extension_page = c.extension_page;
    rig.state.opened_by_script = c.by_script;
    // The Rig's own cell has already begun its first navigation, so each row starts a new one with
    // its URL.
    rig.state.cell = new_view_cell();
    const auto epoch = begin_initial_navigation(*rig.state.cell, c.url);
    ASSERT_TRUE(epoch) << c.what;
    rig.commit();
    handle_window_close_request(rig.state, services);
    EXPECT_EQ(rig.count(EngineEventKind::ViewCloseRequested), c.closed ? 1u : 0u) << c.what;
  }
}

TEST(ViewEvents, TheUnresponsiveNotifierSendsEvent29WithItsByteUntilTheViewIsGone) {
  Rig rig;
  // The byte is passed on unchanged as the event's first flag, so both values are sent and
  // compared in order.
  notify_renderer_responsiveness(rig.state, 0);
  notify_renderer_responsiveness(rig.state, 1);
  ASSERT_EQ(rig.count(EngineEventKind::ResponsivenessChanged), 2u);
  EXPECT_EQ(rig.events[0].as<ViewReport>()->flags[0], 0);
  EXPECT_EQ(rig.events[1].as<ViewReport>()->flags[0], 1);
  EXPECT_EQ(rig.events[0].as<ViewReport>()->view, stage_rig::item_of(kView));
  (*rig.state.target->flag)->store(false);
  notify_renderer_responsiveness(rig.state, 0);
  EXPECT_EQ(rig.events.size(), 2u) << "a dead view sends nothing";
}

// ---- the gesture gate ---------------------------------------------------------------------------------------------

TEST(GestureGate, OpensOnceAfterALinkMenuAndNeverForAnotherDocument) {
  // Arms the gate through the real filter and not by writing the cell. No handler is installed, so
  // no record keeps the request and it can live on the stack.
  const auto link_menu = [](Rig& rig) {
    Request request;
    request.fill(kMixedMenu);
    request.target().link = "https://example.com/a";
    ASSERT_TRUE(filter_context_menu(rig.state, request));
  };
  {
    Rig rig;
    link_menu(rig);
    // The check also spends the arming: the cell goes from armed to consumed, so the same menu
    // cannot open the gate twice.
    EXPECT_TRUE(consume_gesture_arming(rig.state));
    EXPECT_EQ(rig.state.arming->state, kArmingConsumed);
    EXPECT_FALSE(consume_gesture_arming(rig.state)) << "a second use";
  }
  {
    // The new-window handler is the gate's consumer: a window the page asks for without a gesture right after the
    // link menu opens, once; the next one is blocked.
    Rig rig;
    Services services;
    NewWindowBurst burst = burst_from(rig.clock.now());
    link_menu(rig);
    NewWindow first;
    // No origin is allowed and the request has no gesture, so the link menu is the only thing that
    // can let this window open.
    EXPECT_EQ(handle_new_window_request(rig.state, burst, services, "https://popup.example/", first, rig.clock.now()),
              0);
    NewWindow second;
    EXPECT_EQ(handle_new_window_request(rig.state, burst, services, "https://popup.example/", second,
                                        rig.clock.now()),
              kNewWindowHandled);
    EXPECT_EQ(services.opened, 1);
    EXPECT_EQ(rig.count(EngineEventKind::PopupBlocked), 1u);
  }
  {
    Rig rig;
    link_menu(rig);
    // A new navigation changes the cell's epoch, so the one stored when the menu armed no longer
    // matches.
    ASSERT_TRUE(begin_navigation_epoch(*rig.state.cell, "https://example.com/next", std::nullopt));
    EXPECT_FALSE(consume_gesture_arming(rig.state)) << "after a navigation";
  }
  {
    Rig rig;
    link_menu(rig);
    // The foreground check comes after the arming is taken. Returning to the front does not bring
    // it back; the user has to open another menu.
    rig.foreground(false);
    EXPECT_FALSE(consume_gesture_arming(rig.state)) << "in the background";
    rig.foreground(true);
    EXPECT_FALSE(consume_gesture_arming(rig.state)) << "the failed check took the arming";
  }
  {
    Rig rig;
    link_menu(rig);
    rig.state.gestures = false;
    EXPECT_FALSE(consume_gesture_arming(rig.state));
    // With gestures off the cell ends as none, not as consumed, so this refusal can be told from a
    // spent arming.
    EXPECT_EQ(rig.state.arming->state, kArmingNone);
  }
}

}  // namespace view_handlers_test
