/*
 * Feeds hand-made answers of pages and of the browser to their readers and checks what is
 * accepted. Store button polls change a slot that holds the offered id and the last accepted
 * click, so there the order of calls matters; marks, outlines, icon bytes and history are read
 * from the given input alone. A malformed outline member drops out or falls to a default, while a
 * bad mark list or an unreadable history gives an empty result. A fetched icon must also match the
 * view's current document before an event goes out.
 */
#include "nomvel/engine/page_polls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace page_polls_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;

// Extension ids are 32 letters from a to p, so both are well formed, while the 32 letters q used
// below are not.
const std::string kId(32, 'b');
const std::string kOtherId(32, 'c');
std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The second is counted from the last accepted click. In the final case the click at 500 ms is
// refused and leaves the slot's time at 0, so the one at 1,200 ms passes although only 700 ms lie
// between them. The bound itself is far enough: 999 ms is refused, 1,000 ms accepted.
TEST(StorePoll, ClicksAreAcceptedForTheOfferedIdOnlyAndAtMostOnceASecond) {
  // Clicks at these offsets from the first: which of them ask for the install.
  struct Case {
    std::vector<std::chrono::milliseconds> clicks;
    std::vector<StorePollOutcome> outcomes;
  };
  using enum StorePollOutcome;
  const std::vector<Case> cases = {
      {{0ms, 500ms}, {Install, Rearm}},
      {{0ms, 1500ms}, {Install, Install}},
      {{0ms, 999ms, 1000ms}, {Install, Rearm, Install}},
      {{0ms, 500ms, 1200ms}, {Install, Rearm, Install}},
  };
  const EngineInstant start{std::chrono::hours(5)};
  for (const Case& c : cases) {
    StoreButtonSlot slot{kId, false, std::nullopt};
    std::vector<StorePollOutcome> seen;
    for (const auto at : c.clicks) seen.push_back(take_store_poll_answer(slot, json_text(kId), kId, start + at));
    EXPECT_EQ(seen, c.outcomes);
  }
}

TEST(StorePoll, AnswersThatAreNotAnAcceptedClickOnlyPollAgain) {
  struct Case {
    const char* name;
    StoreButtonSlot slot;
    std::string answer;
    std::optional<std::string> page_id;
    StorePollOutcome outcome;
  };
  using enum StorePollOutcome;
  const EngineInstant now{std::chrono::hours(5)};
  // An install needs the same id in the answer, on the page and in the slot, a visible button, and
  // no click accepted within the last second. The quoted question mark is judged apart from these
  // conditions, so it shows the button even when the page names no id.
  const std::vector<Case> cases = {
      {"show again with an id offered", {kId, false, {}}, "\"?\"", kId, ShowButton},
      {"show again while hidden", {kId, true, {}}, "\"?\"", std::nullopt, ShowButton},
      {"not a JSON string", {kId, false, {}}, "?", kId, Rearm},
      {"null", {kId, false, {}}, "null", kId, Rearm},
      {"empty text", {kId, false, {}}, "\"\"", kId, Rearm},
      {"not an extension id", {kId, false, {}}, json_text(std::string(32, 'q')), kId, Rearm},
      {"the page names another id", {kId, false, {}}, json_text(kId), kOtherId, Rearm},
      {"the page names none", {kId, false, {}}, json_text(kId), std::nullopt, Rearm},
      {"the slot offers another id", {kOtherId, false, {}}, json_text(kId), kId, Rearm},
      {"the slot offers none", {std::nullopt, false, {}}, json_text(kId), kId, Rearm},
      {"the button is hidden", {kId, true, {}}, json_text(kId), kId, Rearm},
      {"a click a second ago", {kId, false, now - 1s}, json_text(kId), kId, Install},
      {"a click just now", {kId, false, now}, json_text(kId), kId, Rearm},
  };
  for (Case c : cases) {
    const auto before = c.slot.last_click;
    EXPECT_EQ(take_store_poll_answer(c.slot, c.answer, c.page_id, now), c.outcome) << c.name;
    // The time moves only with an install; a refused answer must not lengthen the wait.
    EXPECT_EQ(c.slot.last_click, c.outcome == Install ? std::optional(now) : before) << c.name;
  }
}

// Any difference between the slot's id and the page's clears the button, a missing id on either
// side included. A hidden button with the right id is still polled. Clearing resets both shown and
// the id, and it is shown that makes the next turn Idle: without an id but still shown, the slot
// would be cleared again.
TEST(StorePoll, AButtonWhoseExtensionThePageNoLongerNamesIsClearedAndNotPolledAgain) {
  struct Case {
    const char* name;
    StoreButtonSlot slot;
    std::optional<std::string> page_id;
    StoreButtonTurn turn;
  };
  using enum StoreButtonTurn;
  const std::vector<Case> cases = {
      {"the same extension", {kId, false, {}, true}, kId, Poll},
      {"the same extension, hidden", {kId, true, {}, true}, kId, Poll},
      {"another extension", {kId, false, {}, true}, kOtherId, Cleared},
      {"no store page any more", {kId, false, {}, true}, std::nullopt, Cleared},
      {"a button without an id", {std::nullopt, false, {}, true}, kId, Cleared},
      {"no button", {std::nullopt, false, {}, false}, kId, Idle},
  };
  for (Case c : cases) {
    EXPECT_EQ(store_button_poll_turn(c.slot, c.page_id), c.turn) << c.name;
    if (c.turn == Cleared) {
      EXPECT_FALSE(c.slot.shown) << c.name;
      EXPECT_FALSE(c.slot.extension_id) << c.name;
      // Taken down once, it is not polled again.
      EXPECT_EQ(store_button_poll_turn(c.slot, c.page_id), Idle) << c.name;
    }
  }
}

// The numbers after M: are read as bytes from 0 to 255, and one bad part rejects the whole answer:
// in 3,7a the valid 3 is lost too. Good numbers are then kept if requested and not yet kept, so
// 3,+7,7 gives 3 and 7, and 1,2,7 gives only 7.
TEST(PageMarks, TheRequestedMarksPresentAreKeptOnceInTheAnswersOrder) {
  const std::vector<std::uint8_t> requested = {3, 7};
  struct Case {
    std::string answer;
    std::vector<std::uint8_t> kept;
  };
  const std::vector<Case> cases = {
      {json_text("M:3,+7,7"), {3, 7}},
      {json_text("M:7,3"), {7, 3}},
      {json_text("M:1,2,7"), {7}},
      {json_text("M:0,255"), {}},
      {json_text("M:"), {}},
      {json_text("M:3,7a"), {}},
      {json_text("M:3,256"), {}},
      {json_text("M:3,+"), {}},
      {json_text("M:3,-"), {}},
      {json_text("M:3,-7"), {}},
      {json_text("M:3,,7"), {}},
      {json_text("M:3,7,"), {}},
      {json_text("M: 3"), {}},
      {json_text("m:3"), {}},
      {json_text("M"), {}},
      {"M:3", {}},
      {"3", {}},
      {json_text("M:3" + std::string(kMaxPageMarkAnswerBytes, '0')), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_page_mark_answer(c.answer, requested), c.kept) << c.answer;
  const std::vector<std::uint8_t> all = {0, 255};
  // 00 reads as 0 and is dropped as a repeat.
  EXPECT_EQ(read_page_mark_answer(json_text("M:255,0,00"), all), (std::vector<std::uint8_t>{255, 0}));
}

// A tag may have 32 bytes and the whole selector 96: 4 + 32 + 2 + 31 + 2 + 25 = 96 is kept, one
// more letter is not. A tag or class may not begin with a digit, and a space, a combinator or a
// byte outside ASCII rejects the selector.
TEST(StyleOutline, SelectorsAreATagWithAtMostOneIdAndThreeClasses) {
  struct Case {
    std::string selector;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"div", true},
      {"div#main.a.b.c", true},
      {"nav.x-y_z.a1", true},
      {"h1", true},
      {"div#main.a.b.c.d", false},
      {"#main", false},
      {".a", false},
      {"div#a#b", false},
      {"div.", false},
      {"div..a", false},
      {"div.1a", false},
      {"1div", false},
      {"div .a", false},
      {"div>p", false},
      {"", false},
      {"d" + std::string(31, 'i'), true},
      {"d" + std::string(32, 'i'), false},
      {"div." + std::string(32, 'a') + ".b" + std::string(31, 'c') + ".c" + std::string(25, 'd'), true},  // 96 bytes
      {"div." + std::string(32, 'a') + ".b" + std::string(31, 'c') + ".c" + std::string(26, 'd'), false},  // 97 bytes
      {"di\xc3\xa9v", false},
  };
  // These rows are found by index, so a row added above them shifts the numbers here.
  ASSERT_EQ(cases[17].selector.size(), 96u);
  ASSERT_EQ(cases[18].selector.size(), 97u);
  for (const Case& c : cases) EXPECT_EQ(is_style_outline_selector(c.selector), c.kept) << c.selector;
}

// A node stands or falls with its selector and kind, while its other members fail singly. c is
// clamped, 70000 to 65,535 and -1 to 0, and 3.5 becomes 0; z is kept from 1 to 200 and is
// otherwise absent; a colour of the wrong length, type or range becomes 0.
TEST(StyleOutline, NodesAndTheThemeAreReadMemberByMember) {
  const std::string answer = R"({"n":[
      {"s":"div#main.a.b.c","k":"main","c":70000,"z":200,"b":[255,0,0],"f":[0,128,255]},
      {"s":"div.a.b.c.d","k":"main"},
      {"s":"#main","k":"main"},
      {"s":"p","k":"paragraph"},
      {"s":"p"},
      {"s":"aside","k":"aside","c":-1,"z":0,"b":[256,0,0],"f":[1,2]},
      {"s":"footer","k":"footer","c":3.5,"z":201,"b":[1,2,3.0],"f":"red"},
      "header",
      {"s":"h2","k":"heading","c":4,"z":1}
    ],
    "ft":["Noto Sans","bad;font","",7,"Mono-2","Serif_3","Fourth"],
    "bg":[16,32,48],"tx":[0,0,0],"ln":[0,0,256],"ac":"blue","dk":true})";
  const StyleOutline outline = read_style_outline_answer(answer);
  const std::vector<StyleOutlineNode> nodes = {
      {"div#main.a.b.c", 2, 65'535, 200, style_colour(255, 0, 0), style_colour(0, 128, 255)},
      {"aside", 4, 0, std::nullopt, 0, 0},
      {"footer", 5, 0, std::nullopt, 0, 0},
      {"h2", 6, 4, 1, 0, 0},
  };
  EXPECT_EQ(outline.nodes, nodes);
  EXPECT_EQ(style_colour(255, 0, 0), 0x0000'FF01u);
  // The bad name, the empty one and the number are skipped without using up a place; Fourth is
  // well formed but comes after three kept names.
  EXPECT_EQ(outline.theme.fonts, (std::vector<std::string>{"Noto Sans", "Mono-2", "Serif_3"}));
  EXPECT_EQ(outline.theme.background, style_colour(16, 32, 48));
  EXPECT_EQ(outline.theme.text, style_colour(0, 0, 0));
  EXPECT_EQ(outline.theme.link, 0u);
  EXPECT_EQ(outline.theme.accent, 0u);
  EXPECT_TRUE(outline.theme.dark);
}

TEST(StyleOutline, OnlyTheFirstFortyEightElementsAreReadAndABadAnswerIsEmpty) {
  std::string many = R"({"n":[)";
  // The strings yield no node but count as read, so the valid div in place 49 is not reached. dk
  // is the number 1, not true, and leaves dark off, so the result equals an empty outline.
  for (int i = 0; i < 48; ++i) many += R"("skip",)";
  many += R"({"s":"div","k":"other"}],"dk":1})";
  EXPECT_EQ(read_style_outline_answer(many), StyleOutline{});

  std::string padded = R"({"n":[{"s":"div","k":"other"}],"pad":")";
  // The 2 leaves room for the closing quote and brace, so the text ends exactly at the limit and
  // is still read. One more x inside the string makes it too long, and then even the valid node is
  // lost.
  padded += std::string(kMaxStyleOutlineAnswerBytes - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), kMaxStyleOutlineAnswerBytes);
  EXPECT_EQ(read_style_outline_answer(padded).nodes.size(), 1u);
  padded.insert(padded.size() - 2, "x");
  EXPECT_EQ(read_style_outline_answer(padded), StyleOutline{});
  for (const char* bad : {"", "[]", "\"text\"", "{", "null"}) EXPECT_EQ(read_style_outline_answer(bad), StyleOutline{});
}

// The fetched icon goes out as event 36 only for the document it was fetched for, through a live route.
TEST(FaviconImage, AFetchedIconIsHeardOnlyForItsDocumentThroughALiveRoute) {
  // Sets the phase by hand instead of running a navigation, so that committed_document_url has a
  // document to return.
  const auto committed_cell = [](const std::string& url) {
    auto cell = new_view_cell();
    EXPECT_TRUE(begin_navigation_epoch(*cell, url, std::nullopt));
    cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    return cell;
  };
  struct Case {
    const char* name;
    bool same_epoch;
    std::string url;  // what the fetch was made for
    bool live;
    wv2::Hr result;
    bool heard;
  };
  const Case cases[] = {
      {"its document", true, "https://a.example/", true, wv2::S_OK, true},
      {"a later document of the view", false, "https://a.example/", true, wv2::S_OK, false},
      {"another address", true, "https://b.example/", true, wv2::S_OK, false},
      {"a route gone", true, "https://a.example/", false, wv2::S_OK, false},
      {"a failed fetch", true, "https://a.example/", true, wv2::E_FAIL, false},
  };
  for (const Case& c : cases) {
    auto cell = committed_cell("https://a.example/");
    const auto document = committed_document_url(*cell);
    ASSERT_TRUE(document);
    std::vector<EngineEvent> heard;
    const ViewEventSink route{[&heard](EngineEvent event, std::optional<ViewLiveFlag>) { heard.push_back(std::move(event)); },
                              ViewKey{1, 2}, std::make_shared<std::atomic<bool>>(c.live)};
    // An epoch one off with the same url must silence the event, so the url alone is not enough.
    // The bytes go out unchanged and undecoded, as this text is no real PNG.
    complete_favicon_image(cell, c.result, "\x89PNG-bytes",
                           CommittedDocumentUrl{c.same_epoch ? document->epoch : document->epoch + 1, c.url}, route);
    ASSERT_EQ(heard.size(), c.heard ? 1u : 0u) << c.name;
    if (!c.heard) continue;
    ASSERT_EQ(heard[0].kind(), EngineEventKind::PageFaviconImage);
    const auto* report = heard[0].as<ViewReport>();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->text, "https://a.example/");
    ASSERT_NE(report->record.get<std::string>(), nullptr);
    EXPECT_EQ(*report->record.get<std::string>(), "\x89PNG-bytes");
  }
}

TEST(FaviconImage, AnImageIsKeptWithinItsBoundOnly) {
  struct Case {
    wv2::Hr result;
    std::size_t bytes;
    bool kept;
  };
  // An empty image is refused although the call succeeded. 262,145 is 256 KiB plus one byte,
  // written out so that a constant raised past 256 KiB fails here.
  const std::vector<Case> cases = {
      {wv2::S_OK, 1, true},      {wv2::S_OK, kMaxFaviconImageBytes, true}, {wv2::S_OK, 262'145, false},
      {wv2::S_OK, 0, false},     {wv2::E_FAIL, 16, false},
  };
  for (const Case& c : cases) {
    const auto image = read_favicon_image(c.result, std::string(c.bytes, 'p'));
    EXPECT_EQ(image.has_value(), c.kept) << c.bytes;
    if (image) EXPECT_EQ(image->size(), c.bytes);
  }
}

// Builds the shape of the DevTools Page.getNavigationHistory result. An id is the index plus 1, so
// code that takes one for the other is caught.
std::string history_answer(std::size_t count, std::size_t current) {
  std::string out = R"({"currentIndex":)" + std::to_string(current) + R"(,"entries":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += R"({"id":)" + std::to_string(i + 1) + R"(,"url":"https://h.test/)" + std::to_string(i) +
           R"(","title":"t","userTypedURL":"","transitionType":"link"})";
  }
  return out + "]}";
}

TEST(HistoryWindow, TheWindowKeepsFiftyEntriesEachSideOfTheCurrentOne) {
  struct Case {
    std::size_t count;
    std::size_t current;
    std::size_t first;  // the id of the window's first entry minus 1
    std::size_t size;
    std::size_t position;
  };
  // The window runs from current - 50 to current + 50, cut at the ends of the list, and position
  // is the current entry's place inside it. For 102 entries at 51 it covers 1 to 101, so 101
  // entries and position 50. For 300 at 10 it covers 0 to 60, so position stays 10.
  const std::vector<Case> cases = {
      {300, 10, 0, 61, 10}, {300, 150, 100, 101, 50}, {300, 299, 249, 51, 50},
      {1, 0, 0, 1, 0},      {101, 50, 0, 101, 50},    {102, 51, 1, 101, 50},
  };
  for (const Case& c : cases) {
    const HistoryWindow window = read_history_window(wv2::S_OK, history_answer(c.count, c.current));
    ASSERT_EQ(window.entries.size(), c.size) << c.count << " " << c.current;
    EXPECT_EQ(window.entries.front().id, static_cast<std::int64_t>(c.first + 1));
    EXPECT_EQ(window.entries.front().url, "https://h.test/" + std::to_string(c.first));
    EXPECT_EQ(window.position, c.position);
    EXPECT_EQ(window.entries[window.position].id, static_cast<std::int64_t>(c.current + 1));
  }
  // Failure, broken JSON and an empty list all give the default window, so entries must be checked
  // before position is used as an index.
  EXPECT_EQ(read_history_window(wv2::E_FAIL, history_answer(3, 1)), HistoryWindow{});
  EXPECT_EQ(read_history_window(wv2::S_OK, "{"), HistoryWindow{});
  EXPECT_EQ(read_history_window(wv2::S_OK, R"({"currentIndex":0,"entries":[]})"), HistoryWindow{});
}

TEST(HistoryMove, TheEntryOffsetStepsAwayIsNamedByIdOnlyWhenItsUrlIsTheExpectedOne) {
  // Five entries, ids 1 to 5 at "https://h.test/0" to "/4", the current one at index 2.
  const std::string answer = history_answer(5, 2);
  struct Case {
    std::int64_t offset;
    std::string expected_url;
    std::optional<std::string> params;
  };
  // Offset -1 from index 2 reaches index 1, whose id is 2. Offset 0 is no move even with the right
  // url, and 3 and -3 fall outside the five entries. Urls are compared exactly, so another letter
  // case or an added slash refuses the move. The 64-bit extremes must give no entry either, though
  // adding them to an index can overflow.
  const std::vector<Case> cases = {
      {-1, "https://h.test/1", R"({"entryId":2})"},
      {2, "https://h.test/4", R"({"entryId":5})"},
      {-2, "https://h.test/0", R"({"entryId":1})"},
      {0, "https://h.test/2", std::nullopt},
      {3, "https://h.test/4", std::nullopt},
      {-3, "https://h.test/0", std::nullopt},
      {1, "https://h.test/4", std::nullopt},
      {1, "https://H.test/3", std::nullopt},
      {1, "https://h.test/3/", std::nullopt},
      {INT64_MAX, "https://h.test/4", std::nullopt},
      {INT64_MIN, "https://h.test/0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history_entry_move_params(wv2::S_OK, answer, c.offset, c.expected_url), c.params) << c.offset;
  }
  EXPECT_EQ(history_entry_move_params(wv2::E_FAIL, answer, -1, "https://h.test/1"), std::nullopt);
  EXPECT_EQ(history_entry_move_params(wv2::S_OK, "{", -1, "https://h.test/1"), std::nullopt);
}

}  // namespace page_polls_test
