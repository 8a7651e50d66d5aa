// The window's items snapshot and layout, the launcher, the tab switcher and search as they cross: the names on the
// wire, which keys may be absent, the sidebar tree's rules, and the checks and rules native applies to what the
// chrome and the launcher send.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/layout.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/search.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::window_records_test {

using refusal_text::expect_rows;
using refusal_text::read_argument_back;
using refusal_text::Row;

// The rows read a text as the given type and compare what is written back, or the refusal. Naming
// is not uniform: search actions keep capitals while switcher actions and panel intents use lower
// case with underscores. The tag key also differs, `type` for some types and `kind` for others.
// Enumerations without data cross as bare strings, so the object {"type":"favorites"} is refused
// with its key taken for the variant name.
TEST(WindowRecords, NamesOnTheWire) {
  static constexpr Row rows[] = {
      // Search actions keep their variant names as written.
      {&read_argument_back<SearchAction>, R"({"type":"OpenUrl","url":"https://a.example/"})",
       R"({"type":"OpenUrl","url":"https://a.example/"})"},
      {&read_argument_back<SearchAction>, R"({"type":"open_url","url":"https://a.example/"})",
       "refused: unknown variant `open_url`, expected one of `OpenNote`, `ActivateTab`, `OpenUrl`, `RunCommand`"},
      {&read_argument_back<TabSwitcherAction>, R"({"type":"new_tab"})", R"({"type":"new_tab"})"},
      {&read_argument_back<TabSwitcherAction>, R"({"type":"close_tab","tab_id":"t"})",
       R"({"type":"close_tab","tab_id":"t"})"},
      {&read_argument_back<PanelIntent>, R"({"type":"open","tool":"ai"})", R"({"type":"open","tool":"ai"})"},
      {&read_argument_back<PanelIntent>, R"({"type":"idle","revision":"r"})", R"({"type":"idle","revision":"r"})"},
      {&read_argument_back<SidebarNodeKindView>, R"({"type":"folder","name":"Work"})",
       R"({"type":"folder","name":"Work"})"},
      {&read_argument_back<SpaceIconView>, R"({"kind":"emoji","text":"🐙"})", R"({"kind":"emoji","text":"🐙"})"},
      {&read_argument_back<SpaceThemeView>, R"({"kind":"preset","id":"nomvel"})", R"({"kind":"preset","id":"nomvel"})"},
      {&read_argument_back<WorkPaneTarget>, R"({"kind":"tab","id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})",
       R"({"kind":"tab","id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})"},
      {&read_argument_back<ToolKind>, R"("downloads")", R"("downloads")"},
      {&read_argument_back<SidebarSectionView>, R"("favorites")", R"("favorites")"},
      {&read_argument_back<SidebarSectionView>, R"({"type":"favorites"})",
       "refused: unknown variant `type`, expected one of `favorites`, `pinned`, `today`"},
  };
  expect_rows(rows);
}

// Two keys may be left out in these rows, `shortcut` of the search results and `sheet` of the
// panel layout, and both come back as null. The other keys taken out are refused by name, even
// inside a nested record: the context without `space_id` fails the whole reply. A key that may be
// null still has to be sent, unless it is one of those two.
TEST(WindowRecords, OnlyTheShortcutOfSearchResultsMayBeAbsent) {
  static constexpr Row rows[] = {
      {&read_argument_back<SearchResults>,
       R"({"pending":true,"context":null,"query":"q","completion":null,"results":[]})",
       R"({"shortcut":null,"pending":true,"context":null,"query":"q","completion":null,"results":[]})"},
      {&read_argument_back<SearchResults>, R"({"shortcut":"g","context":null,"query":"q","completion":null,"results":[]})",
       "refused: missing field `pending`"},
      {&read_argument_back<SearchResults>,
       R"({"pending":false,"context":{"window_id":"1","session_id":"newtab:7","request_id":"r","profile_id":"p"},)"
       R"("query":"q","completion":null,"results":[]})",
       "refused: missing field `space_id`"},
      {&read_argument_back<SearchResult>,
       R"({"kind":"tab","title":"T","detail":"d","icon":{"origin":"o","revision":"1"}})",
       "refused: missing field `action`"},
      {&read_argument_back<PanelLayout>, R"({"height":80,"field":{"x":0,"y":0,"width":10,"height":10}})",
       R"({"height":80.0,"field":{"x":0.0,"y":0.0,"width":10.0,"height":10.0},"sheet":null})"},
      {&read_argument_back<PanelLayout>, R"({"height":80,"sheet":null})", "refused: missing field `field`"},
      {&read_argument_back<WorkPaneRect>, R"({"x":1,"y":2,"width":3})", "refused: missing field `height`"},
      {&read_argument_back<PersonalHideView>, R"({"id":"h","label":"Banner"})", "refused: missing field `enabled`"},
  };
  expect_rows(rows);
}

// The id doubles as the folder's name, so a case needs one label for both.
SidebarNodeView folder(const char* id, std::optional<std::string> parent, SidebarSectionView section) {
  return SidebarNodeView{id, std::move(parent), section, sidebar_node_kind_view::Folder{id}};
}
// The node and the tab it refers to share one id. That lets the state list its tabs with the same
// letters as its nodes.
SidebarNodeView tab(const char* id, std::optional<std::string> parent, SidebarSectionView section) {
  return SidebarNodeView{id, std::move(parent), section, sidebar_node_kind_view::Tab{id}};
}
// Sets the id and leaves the other members at their defaults; the tree cases tell tabs apart by
// id.
TabView tab_view(const char* id) {
  TabView view;
  view.id = id;
  return view;
}

// Favorites: tab f. Pinned: folder A > folder B > tab b1, then tab a1 under A, then tab p. Today: tab t.
ItemsState nested_two_deep() {
  using S = SidebarSectionView;
  // The positions matter, as the cases below change entries by index. Nodes: f 0, A 1, B 2, b1 3,
  // a1 4, p 5, t 6. Tabs: f 0, b1 1, a1 2, p 3, t 4. Inserting a node here moves the targets of
  // those cases.
  ItemsState state;
  state.nodes = {tab("f", std::nullopt, S::Favorites), folder("A", std::nullopt, S::Pinned),
                 folder("B", "A", S::Pinned),          tab("b1", "B", S::Pinned),
                 tab("a1", "A", S::Pinned),            tab("p", std::nullopt, S::Pinned),
                 tab("t", std::nullopt, S::Today)};
  // The tabs follow the order of the tab nodes, skipping the folders A and B. This is the order
  // the check compares against.
  for (const char* id : {"f", "b1", "a1", "p", "t"}) state.tabs.push_back(tab_view(id));
  return state;
}

// `breaks` changes a valid state in place, and `fault` is what the check must then report, with no
// value for a state it accepts. The lambdas capture nothing, so they convert to plain function
// pointers and the table can be constexpr.
struct TreeCase {
  const char* what;
  void (*breaks)(ItemsState&);
  std::optional<ItemsStateFault> fault;
};

// Each case damages one thing, so the expected fault names one rule. A parent that comes later in
// the list is NotPreOrder, and one that is nowhere in it is UnknownParent. In the split case a1's
// parent A has already been seen, yet p is a root and closes A's subtree, so having seen the
// parent is not enough.
TEST(ItemsStateCheck, EachRuleOfTheTree) {
  static constexpr TreeCase cases[] = {
      {"folders nested two deep", [](ItemsState&) {}, std::nullopt},
      {"an empty snapshot", [](ItemsState& s) { s = ItemsState{}; }, std::nullopt},
      {"a child before its parent",
       [](ItemsState& s) { std::swap(s.nodes[2], s.nodes[3]); },  // b1 before B
       ItemsStateFault::NotPreOrder},
      {"a subtree split by a sibling root",
       [](ItemsState& s) { std::swap(s.nodes[4], s.nodes[5]); },  // p between B's subtree and a1
       ItemsStateFault::NotPreOrder},
      {"a node that is its own parent", [](ItemsState& s) { s.nodes[3].parent_id = "b1"; },
       ItemsStateFault::NotPreOrder},
      {"a parent that is not in the list", [](ItemsState& s) { s.nodes[3].parent_id = "Z"; },
       ItemsStateFault::UnknownParent},
      {"a child in another section than its root",
       [](ItemsState& s) { s.nodes[3].section = SidebarSectionView::Today; },
       ItemsStateFault::SectionDiffersFromRoot},
      {"tabs out of the tab nodes' order", [](ItemsState& s) { std::swap(s.tabs[1], s.tabs[2]); },
       ItemsStateFault::TabsOutOfStep},
      {"a tab node without its tab", [](ItemsState& s) { s.tabs.pop_back(); }, ItemsStateFault::TabsOutOfStep},
      {"a tab that no node references", [](ItemsState& s) { s.tabs.push_back(tab_view("x")); },
       ItemsStateFault::TabsOutOfStep},
  };
  for (const auto& c : cases) {
    // A new state for each case, because `breaks` alters it and the damage would otherwise carry
    // over to the next one.
    ItemsState state = nested_two_deep();
    c.breaks(state);
    EXPECT_EQ(items_state_check(state), c.fault) << c.what;
  }
}

// Goes from a single space to a full snapshot, then to an empty one, and ends with the layout. The
// snapshot is also read back, since the front-end's form has to survive both directions.
TEST(ItemsState, SpacesAndTheSnapshotWithoutASplit) {
  const IconRef a{"https://a.example", "1"};
  const IconRef b{"https://b.example", "2"};
  // The previews go in as a, none, b, a, b and come out as a, none, b. The later repeats are gone,
  // and the missing icon keeps its place as null.
  const SpaceView space = space_view("S", "Home", std::nullopt, 3, std::nullopt, 5, {a, std::nullopt, b, a, b});
  EXPECT_EQ(space.previews, (std::vector<std::optional<IconRef>>{a, std::nullopt, b}));
  EXPECT_EQ(json::write(space),
            R"({"id":"S","name":"Home","icon":null,"color":3,"theme":null,"tabs":5,"previews":[)"
            R"({"origin":"https://a.example","revision":"1"},null,{"origin":"https://b.example","revision":"2"}]})");

  ItemsState items = nested_two_deep();
  // Cuts the tree down to the tab f and the folder A. One tab node is left, so one tab must be
  // left too; the two lists have to shrink together to stay in step.
  items.nodes.resize(2);
  items.tabs.resize(1);
  items.projection_revision = std::string(kNoProjectionRevision);
  items.profile = ProfileView{"P", "Me", ProfileKindView::Named};
  items.active_space_id = "S";
  items.active = "f";
  // The tab's own text is produced by the writer and pasted in, so this expectation fixes where
  // the tabs stand in the snapshot but not the fields of a tab.
  EXPECT_EQ(json::write(items),
            R"({"projection_revision":"00000000000000000000000000000000",)"
            R"("profile":{"id":"P","name":"Me","kind":"named"},"spaces":[],"active_space_id":"S","nodes":[)"
            R"({"id":"f","parent_id":null,"section":"favorites","kind":{"type":"tab","tab_id":"f"}},)"
            R"({"id":"A","parent_id":null,"section":"pinned","kind":{"type":"folder","name":"A"}}],)"
            R"("tabs":[)" +
                json::write(items.tabs[0]) + R"(],"active":"f","split_group":null})");
  // Adds the split group for the round trip. Its member p is no longer among the nodes, and the
  // read succeeds all the same: reading checks the form of the record, not whether the ids it
  // names exist.
  items.split_group = SplitGroupView{{"f", "p"}};
  const auto back = json::read<ItemsState>(json::write(items), json::front_end);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, items);

  // An empty snapshot still has all its keys. The projection revision is 32 zeros rather than
  // null, while the profile, the active space, the active tab and the split are null.
  EXPECT_EQ(json::write(ItemsState{}),
            R"({"projection_revision":"00000000000000000000000000000000","profile":null,"spaces":[],)"
            R"("active_space_id":null,"nodes":[],"tabs":[],"active":null,"split_group":null})");
  EXPECT_EQ(json::write_checked(LayoutState{}).value(), R"({"dividers":[],"work_pane":null})");
  // A divider whose width is not a number is refused rather than written with a null.
  EXPECT_EQ(json::write_checked(DividerView{1, 2, std::numeric_limits<double>::quiet_NaN(), 4, false}).error().message,
            "non-finite real in field `width`");
  // Coordinates are reals and gain a fraction in the text, so 400 becomes 400.0, while the
  // generation is an integer and stays 7. A negative x is an ordinary value here.
  const LayoutState split{{DividerView{400, 0, 8, 600, true}}, WorkPaneLayout{"T", -20, 10, 300.5, 200, false, 7}};
  EXPECT_EQ(json::write_checked(split).value(),
            R"({"dividers":[{"x":400.0,"y":0.0,"width":8.0,"height":600.0,"vertical":true}],)"
            R"("work_pane":{"tab":"T","x":-20.0,"y":10.0,"width":300.5,"height":200.0,"presented":false,)"
            R"("generation":7}})");
}

TEST(Launcher, PanelStateAndItsRules) {
  EXPECT_EQ(json::write(PanelState{}),
            R"({"switcher":null,"window_id":null,"revision":"0000000000000000",)"
            R"("session_id":"0000000000000000","visible":false,"profile_id":null,)"
            R"("profile_name":null,"space_id":null,"error":false,"corner_radius":8,"seed":null,"seed_tab":null})");
  // Counters are written in lower-case hexadecimal, padded to 16 digits. Sixteen digits of 4 bits
  // hold any 64-bit value, so the largest one gives sixteen times f and the width never changes.
  EXPECT_EQ(panel_counter_text(10), "000000000000000a");
  EXPECT_EQ(panel_counter_text(~std::uint64_t{0}), std::string(16, 'f'));

  struct IdleCase {
    const char* what;
    bool visible;
    const char* named;
    bool applies;
  };
  // An idle intent applies when the panel is hidden and the intent names its current revision. An
  // older revision (11 against 12) comes from a state that has since changed. The revisions are
  // compared as text, which is why 000000000000000C is refused although it is the same number as
  // the current one.
  static constexpr IdleCase idles[] = {
      {"hidden, the current revision", false, "000000000000000c", true},
      {"visible", true, "000000000000000c", false},
      {"an older revision", false, "000000000000000b", false},
      {"the revision in upper case", false, "000000000000000C", false},
  };
  PanelState current;
  current.revision = panel_counter_text(12);
  // `visible` is overwritten for each case and the revision stays at 12, so the shared state
  // carries nothing from one case to the next.
  for (const auto& c : idles) {
    current.visible = c.visible;
    EXPECT_EQ(panel_idle_applies(panel_intent::Idle{c.named}, current), c.applies) << c.what;
  }

  struct ToolCase {
    const char* tool;  // as the launcher's content sends it
    std::string_view command;
  };
  // The command cannot be built from the tool's name: ai and bookmarks sit under "tool.", the
  // others under "browser.". A new tool needs its own entry in the mapping and a row here.
  static constexpr ToolCase tools[] = {
      {"notes", "browser.notes"},         {"tasks", "browser.tasks"},         {"ai", "tool.ai"},
      {"history", "browser.history"},     {"downloads", "browser.downloads"}, {"bookmarks", "tool.bookmarks"},
      {"time", "browser.time"},
  };
  // Goes through the JSON reader rather than naming the enumerator, so a case covers both steps:
  // "notes" must first be read as a tool and then lead to browser.notes. The ASSERT keeps a
  // refused intent from being dereferenced.
  for (const auto& c : tools) {
    const auto intent = json::read<PanelIntent>(std::string(R"({"type":"open","tool":")") + c.tool + R"("})",
                                                json::front_end);
    ASSERT_TRUE(intent) << intent.error().message;
    EXPECT_EQ(tool_menu_command(std::get<panel_intent::Open>(*intent).tool), c.command) << c.tool;
  }

  struct HeightCase {
    double asked;
    double applied;
  };
  // Heights are kept within 56 to 600, both included: 30 becomes 56, 900 becomes 600 and 250
  // stays. Not-a-number has to be handled by itself, since comparisons with it are false and a
  // plain clamp would hand it on; it becomes the minimum.
  static constexpr HeightCase heights[] = {{30, 56}, {900, 600}, {56, 56}, {600, 600}, {250, 250}, {0, 56},
                                           {4096, 600}, {std::numeric_limits<double>::quiet_NaN(), 56}};
  for (const auto& c : heights) EXPECT_EQ(panel_height_applied(c.asked), c.applied) << c.asked;
}

TEST(WorkPane, RectanglesAreCheckedWhole) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct RectCase {
    const char* what;
    WorkPaneRect rect;
    bool valid;
  };
  // x and y may lie from -1,000,000 to 1,000,000, while width and height must be above 0 and at
  // most 1,000,000. The numbers are judged one by one: in the second row y + height comes to
  // 2,000,000 and the rectangle is still valid. -0.0 equals 0 and so is no width. NaN and infinity
  // are refused, in position and size alike.
  const RectCase cases[] = {
      {"a hole left of the window", {-20, 0, 100, 100}, true},
      {"the bounds themselves", {-1'000'000, 1'000'000, 1'000'000, 1'000'000}, true},
      {"x past the bound", {1'000'001, 0, 100, 100}, false},
      {"y past the bound", {0, -1'000'001, 100, 100}, false},
      {"x NaN", {nan, 0, 100, 100}, false},
      {"y infinite", {0, inf, 100, 100}, false},
      {"width 0", {0, 0, 0, 100}, false},
      {"width -0.0", {0, 0, -0.0, 100}, false},
      {"height negative", {0, 0, 100, -1}, false},
      {"width past the bound", {0, 0, 1'000'000.5, 100}, false},
      {"height NaN", {0, 0, 100, nan}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(work_pane_rect_is_valid(c.rect), c.valid) << c.what;
}

TEST(WorkPane, TargetsAreCheckedBeforeUse) {
  const std::string long_path = "https://a.example/" + std::string(8192 - 18, 'p');
  // Guards the arithmetic above. If the prefix were edited without the 18, the two length cases
  // would no longer sit on either side of the limit.
  ASSERT_EQ(long_path.size(), 8192u);
  struct TargetCase {
    const char* what;
    WorkPaneTarget target;
    bool valid;
  };
  // The control characters end at U+009F, so U+0085 is refused and U+00A0 accepted. In UTF-8 both
  // start with the byte C2, so the check cannot go by that byte alone. Tab identifiers have 26
  // characters in either case. At 5 bits each that is 130 bits, and a first character of at most 7
  // brings the value down to 128.
  const TargetCase cases[] = {
      {"https", work_pane_target::Url{"https://a.example/x?q=1"}, true},
      {"http with a port", work_pane_target::Url{"http://a.example:8080/"}, true},
      {"8,192 bytes", work_pane_target::Url{long_path}, true},
      {"8,193 bytes", work_pane_target::Url{long_path + "p"}, false},
      {"ftp", work_pane_target::Url{"ftp://a"}, false},
      {"a user name and password", work_pane_target::Url{"https://u:p@h/"}, false},
      {"a user name alone", work_pane_target::Url{"https://u@h/"}, false},
      {"no host", work_pane_target::Url{"file:///etc/passwd"}, false},
      {"not a URL", work_pane_target::Url{"a.example"}, false},
      {"U+0085", work_pane_target::Url{"https://a.example/\u0085"}, false},
      {"a tab", work_pane_target::Url{"https://a.example/\t"}, false},
      {"DEL", work_pane_target::Url{"https://a.example/\x7f"}, false},
      {"U+00A0", work_pane_target::Url{"https://a.example/\u00a0"}, true},
      {"a tab identifier", work_pane_target::Tab{"01ARZ3NDEKTSV4RRFFQ69G5FAV"}, true},
      {"an identifier in lower case", work_pane_target::Tab{"01arz3ndektsv4rrffq69g5fav"}, true},
      {"a first character above 7", work_pane_target::Tab{"81ARZ3NDEKTSV4RRFFQ69G5FAV"}, false},
      {"25 characters", work_pane_target::Tab{"01ARZ3NDEKTSV4RRFFQ69G5FA"}, false},
      {"27 characters", work_pane_target::Tab{"01ARZ3NDEKTSV4RRFFQ69G5FAVV"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(work_pane_target_is_valid(c.target), c.valid) << c.what;
}

TEST(TabSwitcher, SessionIdsAndTabIds) {
  using R = TabSwitcherActionRefusal;
  struct SessionCase {
    const char* text;
    std::optional<std::uint64_t> number;
  };
  // A session id is accepted in the one form that writing the number would give. "07" and "+7"
  // would come back as "7", so they are refused, as are the empty text and a trailing space.
  // 18446744073709551615 is the largest 64-bit value; one more is refused rather than wrapped to
  // 0.
  static constexpr SessionCase sessions[] = {
      {"7", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"07", std::nullopt},
      {"+7", std::nullopt},
      {"-7", std::nullopt},
      {"", std::nullopt},
      {"7 ", std::nullopt},
      {"000000000000000000007", std::nullopt},  // 21 digits
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : sessions) {
    // Commit carries no tab id, so a refusal here can only be about the session id. On success the
    // check returns the parsed number, which spares the caller a second parse.
    const auto checked = tab_switcher_action_check(c.text, tab_switcher_action::Commit{});
    if (c.number) {
      EXPECT_EQ(checked, *c.number) << c.text;
    } else {
      EXPECT_EQ(checked, std::unexpected(R::SessionIdNotCanonical)) << c.text;
    }
  }
  // Sixty-four characters are the longest tab id accepted, and 65 are refused. The id made of t's
  // passes, so this check looks at the length and does not ask for the identifier form that the
  // work pane's targets need. Both actions that carry a tab id are tried.
  const std::string id64(64, 't');
  EXPECT_EQ(tab_switcher_action_check("7", tab_switcher_action::Activate{id64}), 7u);
  EXPECT_EQ(tab_switcher_action_check("7", tab_switcher_action::CloseTab{id64}), 7u);
  EXPECT_EQ(tab_switcher_action_check("7", tab_switcher_action::Activate{id64 + "t"}),
            std::unexpected(R::TabIdTooLong));
  EXPECT_EQ(tab_switcher_action_check("7", tab_switcher_action::CloseTab{id64 + "t"}),
            std::unexpected(R::TabIdTooLong));
}

TEST(TabSwitcher, ASessionEndsOnceAndIgnoresOtherSessions) {
  namespace a = tab_switcher_action;
  // The result of take says whether the action belongs to this session and is to be carried out,
  // not whether the session goes on. The first Commit therefore returns true and closes the
  // session, and what follows returns false. An action for session 8 is turned down and leaves
  // session 7 open.
  SwitcherSession session(7);
  EXPECT_TRUE(session.take(7, a::Step{true}));
  EXPECT_TRUE(session.take(7, a::Close{}));
  EXPECT_TRUE(session.take(7, a::CloseTab{"t"}));
  EXPECT_FALSE(session.take(8, a::Commit{}));  // another session's action
  EXPECT_TRUE(session.open());
  EXPECT_TRUE(session.take(7, a::Commit{}));
  EXPECT_FALSE(session.open());
  EXPECT_FALSE(session.take(7, a::Commit{}));  // a second commit
  EXPECT_FALSE(session.take(7, a::Select{0}));

  // NewTab and Activate end the session like Commit and Cancel, because they settle which tab
  // comes next. Closing a tab does not, so several can be closed in one session.
  const TabSwitcherAction enders[] = {a::Commit{}, a::Cancel{}, a::NewTab{}, a::Activate{"t"}};
  for (const auto& action : enders) {
    // A new session for each action, because the one before has ended its own and would refuse
    // anything further.
    SwitcherSession s(1);
    EXPECT_TRUE(s.take(1, action));
    EXPECT_FALSE(s.open()) << json::write(action);
  }
  const TabSwitcherAction keepers[] = {a::Step{false}, a::Select{2}, a::Close{}, a::CloseTab{"t"}};
  for (const auto& action : keepers) EXPECT_FALSE(tab_switcher_action_ends_session(action)) << json::write(action);
}

TEST(Search, ResultsGoToTheNewTabPageOnlyForItsSession) {
  struct TargetCase {
    const char* session;  // none: results without a context
    SearchResultsTarget target;
  };
  // The session must begin with "newtab:" exactly, in lower case and with nothing before it. What
  // follows is not examined, so the bare prefix counts too. Results without a context go to the
  // panel, as does any other session.
  static constexpr TargetCase cases[] = {
      {"newtab:01ARZ3NDEKTSV4RRFFQ69G5FAV", SearchResultsTarget::NewTabPage},
      {"newtab:", SearchResultsTarget::NewTabPage},
      {"000000000000000c", SearchResultsTarget::Panel},
      {"NEWTAB:1", SearchResultsTarget::Panel},
      {" newtab:1", SearchResultsTarget::Panel},
      {nullptr, SearchResultsTarget::Panel},
  };
  for (const auto& c : cases) {
    std::optional<SearchContext> context;
    // A null session stands for results without a context. It must not reach SearchContext,
    // because building a std::string from a null pointer is undefined.
    if (c.session != nullptr) context = SearchContext{"1", c.session, "r", "p", "s"};
    EXPECT_EQ(search_results_target(context), c.target) << (c.session ? c.session : "no context");
  }

  // The filled counterpart of the empty results: context, completion and icon are present, and
  // `shortcut` alone stays null. The text is checked first and then read back, so an error made
  // alike in writing and reading cannot hide behind an equal round trip.
  SearchResults results;
  results.pending = true;
  results.context = SearchContext{"1", "newtab:1", "r", "p", "s"};
  results.query = "nom";
  results.completion = "nomvel.example";
  results.results.push_back(
      SearchResult{"tab", "Nomvel", "nomvel.example", IconRef{"o", "1"}, search_action::ActivateTab{"T"}});
  const std::string text = json::write(results);
  EXPECT_EQ(text,
            R"({"shortcut":null,"pending":true,"context":{"window_id":"1","session_id":"newtab:1","request_id":"r",)"
            R"("profile_id":"p","space_id":"s"},"query":"nom","completion":"nomvel.example","results":[{"kind":"tab",)"
            R"("title":"Nomvel","detail":"nomvel.example","icon":{"origin":"o","revision":"1"},)"
            R"("action":{"type":"ActivateTab","id":"T"}}]})");
  const auto back = json::read<SearchResults>(text, json::front_end);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, results);
}

}  // namespace nomvel::ipc::window_records_test
