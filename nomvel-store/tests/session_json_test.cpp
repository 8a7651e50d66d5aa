/*
 * Checks the JSON forms of browser sessions in both directions, mostly with tables of texts and
 * the exact refusal expected for each. Small builders put together a snapshot from list contents,
 * and refusal() turns a read into one comparable text, "(read)" on success. The current snapshot
 * form is tested for list, element, number and split tree limits, for its exact written text and
 * for reading back unchanged. The older stored forms and their split panes have readers of their
 * own and are tested separately. The nesting tests show that session texts need the bounded check
 * before reading, because their read options switch off the reader's depth budget.
 */
#include "nomvel/store/session_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "nomvel/core/session.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/store/bounded_json.hpp"
#include "nomvel/store/session/session_load.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::store {
namespace session_json_test {

// Identifier texts of the fixtures: a profile, a space, an item and a closed session.
#define SJT_P "00000000000000000000000001"
// These are macros so that they can be joined with the raw literals around them at compile time,
// as the constexpr tables need.
#define SJT_S "00000000000000000000000002"
#define SJT_I "00000000000000000000000003"
#define SJT_C "00000000000000000000000004"

constexpr std::string_view kProfile = R"({"id":")" SJT_P R"(","name":"Me","kind":"Named"})";
constexpr std::string_view kSpace = R"({"id":")" SJT_S R"(","profile":")" SJT_P R"(","name":"Home"})";
// The tab has no last-active time, which is optional, and its placement names the space of kSpace,
// so the three texts fit together in one snapshot.
constexpr std::string_view kTab =
    R"({"id":")" SJT_I R"(","parent":null,"placement":{"Space":{"space":")" SJT_S
    R"(","section":"Today"}},"kind":{"Tab":{"url":"https://a.example/","title":"A","zoom":1.0}}})";
constexpr std::string_view kClosed =
    R"({"profile":")" SJT_P R"(","space":")" SJT_S R"(","url":"https://a.example/","title":"A","zoom":1.0})";

// Expands "<N>" into N bytes of "x", so that a row can state a text of a given length.
std::string expand(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "<" with no ">" after it is copied as it stands; only a complete pair is expanded.
    const std::size_t close = text[i] == '<' ? text.find('>', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out.push_back(text[i]);
      continue;
    }
    // The text between the brackets has to begin with a number, since stoul throws otherwise.
    // "<7>" appends seven bytes.
    out.append(std::stoul(std::string(text.substr(i + 1, close - i - 1))), 'x');
    // Continues at the ">", which the loop's own increment then steps over.
    i = close;
  }
  return out;
}

// Separates the copies with commas and adds none at the ends; a count of 0 gives an empty text and
// so an empty list.
std::string repeated(std::string_view element, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out;
}

// A snapshot of the given list contents, with `tail` (members after "items") appended inside the object.
std::string snapshot(std::string_view profiles, std::string_view spaces, std::string_view items,
                     std::string_view tail = "") {
  // The tail is appended right after the closing bracket of the items, so a non-empty one has to
  // begin with a comma.
  return "{\"profiles\":[" + std::string(profiles) + "],\"spaces\":[" + std::string(spaces) + "],\"items\":[" +
         std::string(items) + "]" + std::string(tail) + "}";
}

template <class T>
std::string refusal(const std::expected<T, json::ReadError>& r) {
  // A success becomes "(read)", so accepted and refused rows can be compared by one EXPECT_EQ, and
  // an unexpected refusal shows its message.
  return r ? std::string("(read)") : r.error().message;
}

std::string read_refusal(const std::string& text) { return refusal(read_browser_session_json(text)); }

// --- list limits -----------------------------------------------------------------------------------------------

struct ListCase {
  const char* list;
  std::size_t limit;
};

// The order has to match the counts array in the test below, which is indexed by the position in
// this table.
constexpr ListCase kLists[] = {{"profiles", 64}, {"spaces", 512}, {"items", 1024}, {"recently_closed", 32}};

// The list under test gets `count` copies of its element and the other lists one each, so only one
// limit is approached at a time. The copies share one identifier, which the reader accepts: it
// does not look for duplicates.
std::string snapshot_with_list(std::string_view list, std::size_t count) {
  const auto content = [&](std::string_view name, std::string_view element) {
    return name == list ? repeated(element, count) : std::string(element);
  };
  return snapshot(content("profiles", kProfile), content("spaces", kSpace), content("items", kTab),
                  ",\"recently_closed\":[" + content("recently_closed", kClosed) + "]");
}

TEST(SessionJson, EachListReadsItsLimitAndRefusesOneMore) {
  for (const auto& c : kLists) {
    SCOPED_TRACE(c.list);
    const auto at_limit = read_browser_session_json(snapshot_with_list(c.list, c.limit));
    ASSERT_TRUE(at_limit) << at_limit.error().to_string();
    // In the order of kLists.
    const std::size_t counts[] = {at_limit->profiles.size(), at_limit->spaces.size(), at_limit->items.size(),
                                  at_limit->recently_closed.size()};
    // The address difference is the row's index: for "items" it is 2, which selects items.size().
    EXPECT_EQ(counts[&c - kLists], c.limit);
    // One element more, for example 65 profiles, refuses the whole snapshot instead of cutting the
    // list short.
    EXPECT_EQ(read_refusal(snapshot_with_list(c.list, c.limit + 1)), "array exceeds persistence limit");
  }
}

// --- element checks ----------------------------------------------------------------------------------------------

struct ElementCase {
  // Each row fills the four lists of a snapshot; an empty text leaves that list empty, so the
  // outcome is due to the element given. Lengths in angle brackets are expanded before reading.
  const char* name;
  const char* profiles;
  const char* spaces;
  const char* items;
  const char* closed;
  const char* refusal;  // null: reads
};

// The argument is inserted as raw JSON, so a plain kind has to bring its own quotes.
#define SJT_PROFILE(kind) R"({"id":")" SJT_P R"(","name":"Me","kind":)" kind "}"
#define SJT_SPACE(look) R"({"id":")" SJT_S R"(","profile":")" SJT_P R"(","name":"Home","look":)" look "}"
// The "parent" member is left out here, which the reader accepts as no parent.
#define SJT_ITEM(kind) R"({"id":")" SJT_I R"(","placement":{"Favorites":{"space":")" SJT_S R"("}},"kind":)" kind "}"
// The url comes first and `fields` supplies the rest, title and zoom included, so each row states
// the members it is about.
#define SJT_TAB(fields) SJT_ITEM(R"({"Tab":{"url":"https://a.example/",)" fields "}}")
#define SJT_CLOSED(fields) R"({"profile":")" SJT_P R"(","space":")" SJT_S R"(","url":"u",)" fields "}"

// Many different checks share this message, so the traced row name is what tells them apart when a
// row fails.
constexpr const char* kElementLimit = "array element exceeds persistence limit";

// Limits appear as pairs around the edge: a profile name of 1,024 bytes reads and 1,025 does not,
// zoom 0.3 reads and 0.29 does not. A closed tab has either both an id and a time or neither, with
// the time from 1,000 up to 2^53 - 1. An array may stand for an object if it is long enough: a Tab
// of three values lacks only its optional last-active time, while one of two lacks the zoom.
// Values of the wrong type have messages of their own.
constexpr ElementCase kElements[] = {
    {"named profile", SJT_PROFILE("\"Named\""), "", "", "", nullptr},
    {"incognito profile", SJT_PROFILE("\"Incognito\""), "", "", "", kElementLimit},
    {"incognito profile in the object form", SJT_PROFILE(R"({"Incognito":null})"), "", "", "", kElementLimit},
    {"profile name of 1,024 bytes", R"({"id":")" SJT_P R"(","name":"<1024>","kind":"Named"})", "", "", "", nullptr},
    {"profile name of 1,025 bytes", R"({"id":")" SJT_P R"(","name":"<1025>","kind":"Named"})", "", "", "",
     kElementLimit},
    {"zoom 0.3", "", "", SJT_TAB(R"("title":"t","zoom":0.3)"), "", nullptr},
    {"zoom 3.0", "", "", SJT_TAB(R"("title":"t","zoom":3.0)"), "", nullptr},
    {"zoom as the integer 1", "", "", SJT_TAB(R"("title":"t","zoom":1)"), "", nullptr},
    {"zoom 0.29", "", "", SJT_TAB(R"("title":"t","zoom":0.29)"), "", kElementLimit},
    {"zoom 3.01", "", "", SJT_TAB(R"("title":"t","zoom":3.01)"), "", kElementLimit},
    {"zoom null", "", "", SJT_TAB(R"("title":"t","zoom":null)"), "", "invalid type: null, expected f64"},
    {"title of 2,048 bytes", "", "", SJT_TAB(R"("title":"<2048>","zoom":1.0)"), "", nullptr},
    {"title of 2,049 bytes", "", "", SJT_TAB(R"("title":"<2049>","zoom":1.0)"), "", kElementLimit},
    {"folder name of 1,025 bytes", "", "", SJT_ITEM(R"({"Folder":{"name":"<1025>"}})"), "", kElementLimit},
    {"browser page of any kind", "", "", SJT_ITEM(R"({"BrowserTab":{"page":"source"}})"), "", nullptr},
    {"browser page in capitals", "", "", SJT_ITEM(R"({"BrowserTab":{"page":"Settings"}})"), "",
     "unknown variant `Settings`, expected one of `settings`, `extensions`, `source`"},
    {"bare Tab kind", "", "", SJT_ITEM(R"("Tab")"), "", "invalid type: unit variant, expected struct variant"},
    {"Tab as an array of three", "", "", SJT_ITEM(R"({"Tab":["https://a.example/","t",1]})"), "", nullptr},
    {"Tab as an array of two", "", "", SJT_ITEM(R"({"Tab":["https://a.example/","t"]})"), "",
     "invalid length 2, expected struct variant BoundedKind::Tab with 4 elements"},
    {"Folder as an empty array", "", "", SJT_ITEM(R"({"Folder":[]})"), "",
     "invalid length 0, expected struct variant BoundedKind::Folder with 1 element"},
    {"Space placement as an array of one", "", "",
     R"({"id":")" SJT_I R"(","placement":{"Space":[")" SJT_S R"("]},"kind":{"Folder":{"name":"f"}}})", "",
     "invalid length 1, expected struct variant BoundedPlacement::Space with 2 elements"},
    {"look as an empty object", "", SJT_SPACE("{}"), "", "", nullptr},
    {"profile as an empty array", "[]", "", "", "", "invalid length 0, expected struct BoundedProfile with 3 elements"},
    {"space as an empty array", "", "[]", "", "", "invalid length 0, expected struct BoundedSpace with 4 elements"},
    {"item as an empty array", "", "", "[]", "", "invalid length 0, expected struct BoundedItem with 4 elements"},
    {"closed tab as an empty array", "", "", "", "[]",
     "invalid length 0, expected struct BoundedClosedTab with 7 elements"},
    {"BrowserTab as an empty array", "", "", SJT_ITEM(R"({"BrowserTab":[]})"), "",
     "invalid length 0, expected struct variant BoundedKind::BrowserTab with 1 element"},
    {"emoji of 32 bytes", "", SJT_SPACE(R"({"icon":{"emoji":"<32>"}})"), "", "", nullptr},
    {"emoji of 33 bytes", "", SJT_SPACE(R"({"icon":{"emoji":"<33>"}})"), "", "", kElementLimit},
    {"bare emoji icon", "", SJT_SPACE(R"({"icon":"emoji"})"), "", "", "invalid type: unit variant, expected newtype variant"},
    {"preset theme of 65 bytes", "", SJT_SPACE(R"({"theme":{"preset":"<65>"}})"), "", "", kElementLimit},
    {"custom theme of 320 bytes", "", SJT_SPACE(R"({"theme":{"custom":"<320>"}})"), "", "", nullptr},
    {"custom theme of 321 bytes", "", SJT_SPACE(R"({"theme":{"custom":"<321>"}})"), "", "", kElementLimit},
    {"colour 256", "", SJT_SPACE(R"({"color":256})"), "", "", "invalid value: integer `256`, expected u8"},
    {"look as an empty array", "", SJT_SPACE("[]"), "", "", nullptr},
    {"look null", "", SJT_SPACE("null"), "", "", "invalid type: null, expected struct SpaceLook"},
    {"closed tab with id and time", "", "", "", SJT_CLOSED(R"("title":"t","zoom":1.0,"session_id":")" SJT_C
                                                         R"(","closed_at_ms":1000)"),
     nullptr},
    {"closed tab with neither", "", "", "", SJT_CLOSED(R"("title":"t","zoom":1.0)"), nullptr},
    {"closed tab with a time but no id", "", "", "", SJT_CLOSED(R"("title":"t","zoom":1.0,"closed_at_ms":5000)"),
     kElementLimit},
    {"closed tab with an id but no time", "", "", "",
     SJT_CLOSED(R"("title":"t","zoom":1.0,"session_id":")" SJT_C R"(")"), kElementLimit},
    {"closed tab closed at 999", "", "", "",
     SJT_CLOSED(R"("title":"t","zoom":1.0,"session_id":")" SJT_C R"(","closed_at_ms":999)"), kElementLimit},
    {"closed tab closed at 2^53 - 1", "", "", "",
     SJT_CLOSED(R"("title":"t","zoom":1.0,"session_id":")" SJT_C R"(","closed_at_ms":9007199254740991)"), nullptr},
    {"closed tab closed at 2^53", "", "", "",
     SJT_CLOSED(R"("title":"t","zoom":1.0,"session_id":")" SJT_C R"(","closed_at_ms":9007199254740992)"),
     kElementLimit},
    {"closed tab zoom 3.01", "", "", "", SJT_CLOSED(R"("title":"t","zoom":3.01)"), kElementLimit},
    {"invalid ProfileId", R"({"id":"0000000000000000000000000I","name":"Me","kind":"Named"})", "", "", "",
     "invalid ProfileId"},
    {"invalid SpaceId", "", R"({"id":"short","profile":")" SJT_P R"(","name":"Home"})", "", "", "invalid SpaceId"},
    {"invalid ItemId", "", "", R"({"id":"","placement":{"Favorites":{}},"kind":{"Folder":{"name":"f"}}})", "",
     "invalid ItemId"},
    {"invalid ClosedSessionId", "", "", "",
     SJT_CLOSED(R"("title":"t","zoom":1.0,"session_id":"u0000000000000000000000000","closed_at_ms":5000)"),
     "invalid ClosedSessionId"},
    {"lower-case ids read", R"({"id":"0000000000000000000000000a","name":"Me","kind":"Default"})", "", "", "",
     nullptr},
};

TEST(SessionJson, ElementChecksRefuseTheElementAndTheWholeSnapshot) {
  for (const auto& c : kElements) {
    SCOPED_TRACE(c.name);
    // Expansion is applied to the lists separately; a row without brackets passes through
    // unchanged.
    const std::string text =
        snapshot(expand(c.profiles), expand(c.spaces), expand(c.items), ",\"recently_closed\":[" + expand(c.closed) + "]");
    // One bad element makes the whole read fail; it is not dropped from its list.
    EXPECT_EQ(read_refusal(text), c.refusal ? c.refusal : "(read)");
  }
}

// The shorter forms read to the values the full forms would give.
TEST(SessionJson, ShortVariantFormsReadToTheirValues) {
  // Two spaces and three items in their shortest forms: a look as {} and as [], a tab as an array,
  // an empty favourites placement in both forms, and a page written as an object with null.
  const auto read = read_browser_session_json(
      snapshot("", SJT_SPACE("{}") "," SJT_SPACE("[]"),
               SJT_ITEM(R"({"Tab":["https://a.example/","t",1]})") R"(,{"id":")" SJT_I
               R"(","placement":{"Favorites":{}},"kind":{"Folder":["f"]}},{"id":")" SJT_I
               R"(","parent":null,"placement":{"Favorites":[]},"kind":{"BrowserTab":{"page":{"extensions":null}}}})"));
  ASSERT_TRUE(read) << read.error().to_string();
  // Also guards the indexes 0 to 2 used below.
  ASSERT_EQ(read->items.size(), 3u);
  const auto& tab = std::get<core::BoundedTab>(read->items[0].kind);
  // The integer 1 in the array is read as the real 1.0.
  EXPECT_EQ(tab.zoom, 1.0);
  EXPECT_EQ(tab.last_active_ms, std::nullopt);
  // Items 1 and 2 carry {} and [] as their placement; both mean favourites tied to neither a space
  // nor a profile.
  for (std::size_t i : {1u, 2u}) {
    const auto& favorite = std::get<core::BoundedFavorites>(read->items[i].placement);
    EXPECT_FALSE(favorite.space || favorite.profile) << i;
  }
  EXPECT_EQ(std::get<core::BoundedBrowserTab>(read->items[2].kind).page, core::InternalPage::Extensions);
  for (const auto& space : read->spaces) EXPECT_TRUE(space.look == core::SpaceLook{});

  // A tab without a last-active time is written without the key, and reads back the same.
  const std::string text = write_session_state_json(*read).value();
  EXPECT_EQ(text.find("last_active_ms"), std::string::npos) << text;
  const auto again = read_browser_session_json(text);
  ASSERT_TRUE(again);
  // Equality after writing and reading shows that the short forms leave no trace in the value.
  EXPECT_TRUE(*again == *read);
}

// The older stored form keeps kinds and sections as text, so it limits their length instead of
// matching them against known names.
TEST(SessionJson, StoredSessionChecksItsTextLengths) {
  // Seven bytes is the longest kind accepted here, and no known kind is needed for it to read.
  constexpr std::string_view kStored = R"({"v":2,"profiles":[{"id":"p","name":"Me","kind":"<7>"}],"spaces":[],"items":[]})";
  ASSERT_TRUE(read_stored_session_json(expand(kStored)));
  std::string eight = expand(kStored);
  // Swaps the seven expanded bytes for eight, which is one over the limit.
  eight.replace(eight.find("xxxxxxx"), 7, "xxxxxxxx");
  EXPECT_EQ(refusal(read_stored_session_json(eight)), kElementLimit);
  // "Pinned!" also has seven bytes but is refused, so a section has a lower limit than a profile
  // kind.
  EXPECT_EQ(refusal(read_stored_session_json(R"({"v":2,"profiles":[],"spaces":[],"items":[{"id":"i","section":"Pinned!"}]})")),
            kElementLimit);
  // The same members that the version 1 reader accepts at the end of this test are unknown to this
  // one: the readers do not fall back to each other's form.
  EXPECT_EQ(refusal(read_stored_session_json(R"({"tabs":[],"active":0})")),
            "unknown field `tabs`, expected one of `v`, `profiles`, `spaces`, `items`, `active_space`, `active_item`, "
            "`splits`");
  // As an array, four values are too few, even though they cover the version and the three lists.
  EXPECT_EQ(refusal(read_stored_session_json(R"([2,[],[],[]])")),
            "invalid length 4, expected struct StoredSession with 7 elements");
  const auto v1 = read_v1_session_json(R"({"tabs":[{"url":"https://a.example/","title":"A"}],"active":0})");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->tabs.size(), 1u);
}

// --- absent members and keys ------------------------------------------------------------------------------------

TEST(SessionJson, AbsentMembersAndUnknownKeys) {
  // Only the three lists are needed; the optional members come out empty.
  const auto bare = read_browser_session_json(snapshot("", "", ""));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->recently_closed.empty());
  EXPECT_FALSE(bare->splits || bare->active_space || bare->active_item);

  // The array form gives the members in their declared order. Six values are enough, as the
  // seventh, recently_closed, may be left off, and null means the same as an absent member.
  const auto nulls = read_browser_session_json(R"([[],[],[],null,null,null])");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(*nulls == *bare);

  struct Case {
    const char* text;
    const char* refusal;
  };
  // Covers a missing, an unknown and a repeated member, an array that ends before the optional
  // members, text after the document and a placement without its section. The array of three fails
  // although an object with the same three members reads.
  constexpr Case kCases[] = {
      {R"({"profiles":[],"spaces":[]})", "missing field `items`"},
      {R"({"profiles":[],"spaces":[],"items":[],"tabs":[]})",
       "unknown field `tabs`, expected one of `profiles`, `spaces`, `items`, `active_space`, `active_item`, `splits`, "
       "`recently_closed`"},
      {R"({"profiles":[],"spaces":[],"items":[],"items":[]})", "duplicate field `items`"},
      {R"([[],[],[]])", "invalid length 3, expected struct BoundedSessionState with 7 elements"},
      {R"({"profiles":[],"spaces":[],"items":[]} x)", "trailing characters"},
      {R"({"profiles":[],"spaces":[],"items":[{"id":")" SJT_I R"(","placement":{"Space":{"space":")" SJT_S
       R"("}},"kind":{"Folder":{"name":"f"}}}]})",
       "missing field `section`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_refusal(c.text), c.refusal);
  }
}

// --- writer forms ---------------------------------------------------------------------------------------------------

core::ids::ProfileId profile_id() { return *core::ids::ProfileId::read_text(SJT_P); }
// These helpers dereference the parsed identifier unchecked, which holds because the macros are
// valid identifiers.
core::ids::SpaceId space_id() { return *core::ids::SpaceId::read_text(SJT_S); }
core::ids::ItemId item_id() { return *core::ids::ItemId::read_text(SJT_I); }

// Compares whole texts, so a change in member order, spacing or the treatment of absent values
// fails here even if the reader would still accept it.
TEST(SessionJson, WriterFormsAreExact) {
  core::BoundedSessionState state;
  state.profiles.push_back({profile_id(), "Me", core::ProfileKind::Named});
  // This space has the default look, so its "look" key is left out of the text below.
  state.spaces.push_back({space_id(), profile_id(), "Home", {}});
  core::SpaceLook coloured;
  // Only the colour is set, and only the colour is written: {"color":4}.
  coloured.color = 4;
  state.spaces.push_back({space_id(), profile_id(), "Work", coloured});
  state.items.push_back({item_id(), std::nullopt, core::BoundedFavorites{space_id(), std::nullopt},
                         core::BoundedTab{"https://a.example/", "A", 1.0, 1700000000000}});
  // Absent members are not all treated alike: "parent", "active_space", "active_item" and "splits"
  // are written as null, an empty recently_closed as [], while a default look and an unset
  // favourites profile have no key.
  EXPECT_EQ(write_session_state_json(state).value(),
            R"({"profiles":[{"id":")" SJT_P R"(","name":"Me","kind":"Named"}],"spaces":[{"id":")" SJT_S
            R"(","profile":")" SJT_P R"(","name":"Home"},{"id":")" SJT_S R"(","profile":")" SJT_P
            R"(","name":"Work","look":{"color":4}}],"items":[{"id":")" SJT_I R"(","parent":null,"placement":)"
            R"({"Favorites":{"space":")" SJT_S R"("}},"kind":{"Tab":{"url":"https://a.example/","title":"A",)"
            R"("zoom":1.0,"last_active_ms":1700000000000}}}],"active_space":null,"active_item":null,"splits":null,)"
            R"("recently_closed":[]})");

  // The worked example of a recently closed tab: inner quotes escaped, zoom 1 as 1.0, id and time last.
  const core::BoundedClosedTab closed{profile_id(), space_id(), "https://a.example/", "say \"hi\"", 1.0,
                                      *core::ids::ClosedSessionId::read_text(SJT_C), 1700000000000};
  EXPECT_EQ(json::write_checked(closed).value(), R"({"profile":")" SJT_P R"(","space":")" SJT_S
                                 R"(","url":"https://a.example/","title":"say \"hi\"","zoom":1.0,"session_id":")" SJT_C
                                 R"(","closed_at_ms":1700000000000})");
  core::BoundedClosedTab open = closed;
  // The id and the time are cleared together, because the reader refuses a closed tab that has
  // just one of them.
  open.session_id.reset();
  open.closed_at_ms.reset();
  EXPECT_EQ(json::write_checked(open).value(), R"({"profile":")" SJT_P R"(","space":")" SJT_S
                               R"(","url":"https://a.example/","title":"say \"hi\"","zoom":1.0})");

  // A written snapshot reads back to itself, a title with a tab and a quote included.
  state.items.push_back({*core::ids::ItemId::read_text("00000000000000000000000009"), item_id(),
                         core::BoundedSpaceSection{space_id(), core::ItemSection::Pinned},
                         core::BoundedTab{"https://b.example/", "a\tb\"c", 2.5, std::nullopt}});
  // The result of branch is dereferenced, so the ratio has to be one it accepts; 0.25 lies within
  // the limits of 0.05 to 0.95.
  state.splits = *core::SplitTree::branch(core::SplitAxis::Stacked, 0.25, core::SplitTree::leaf(item_id()),
                                         core::SplitTree::leaf(item_id()));
  state.recently_closed.push_back(closed);
  const std::string text = write_session_state_json(state).value();
  EXPECT_NE(text.find(R"("title":"a\tb\"c")"), std::string::npos);
  // The stacked axis is written as "Col", the name the reader expects back.
  EXPECT_NE(text.find(R"("splits":{"Branch":{"axis":"Col","ratio":0.25,"a":{"Leaf":")" SJT_I), std::string::npos);
  const auto back = read_browser_session_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(*back == state);
  // Writing the value read back gives the same bytes, so repeated saves and loads do not drift.
  EXPECT_EQ(write_session_state_json(*back).value(), text);
}

// A zoom or ratio that is not finite has no form the reader takes back: writing it is refused, naming its field,
// and the bounds a save checks refuse such a session too. Every finite form is written so that it reads back the same.
struct RealRow {
  const char* name;
  // Put into each field in turn, so a row may be fine for one field and out of bounds for another.
  double value;
};
// Includes both ends of the finite range of a double, whose text form needs an exponent, and the
// three values that are not finite.
constexpr RealRow kRealRows[] = {
    {"one", 1.0},
    {"a quarter", 0.25},
    {"three tenths", 0.3},
    {"the largest", 1.7976931348623157e308},
    {"the smallest below one", 5e-324},
    {"minus zero", -0.0},
    {"NaN", std::numeric_limits<double>::quiet_NaN()},
    {"infinity", std::numeric_limits<double>::infinity()},
    {"minus infinity", -std::numeric_limits<double>::infinity()},
};

// Where a session carries a real: a tab's zoom, a recently closed tab's zoom and a split ratio.
struct RealField {
  // The key as it appears in the writer's refusal. Two entries share "zoom", one for open tabs and
  // one for recently closed ones.
  const char* key;
  // Places the value in an otherwise empty state; get reads it from the same place. Both are plain
  // function pointers, so the lambdas below cannot capture anything.
  void (*put)(core::BoundedSessionState&, double);
  double (*get)(const core::BoundedSessionState&);
  bool (*within_limits)(double);
  const char* beyond_limits;  // the reader's refusal of a finite value outside them
};
// Both comparisons are false for NaN, so it counts as outside the limits.
bool zoom_within_limits(double zoom) { return zoom >= core::kSessionMinZoom && zoom <= core::kSessionMaxZoom; }
// The state is filled directly and not through bound_session, which would change the very values
// under test.
const RealField kRealFields[] = {
    {"zoom",
     [](core::BoundedSessionState& s, double v) {
       s.items.push_back({item_id(), std::nullopt, core::BoundedFavorites{space_id(), std::nullopt},
                          core::BoundedTab{"https://a.example/", "A", v, std::nullopt}});
     },
     [](const core::BoundedSessionState& s) { return std::get<core::BoundedTab>(s.items.at(0).kind).zoom; },
     zoom_within_limits, "array element exceeds persistence limit"},
    {"zoom",
     [](core::BoundedSessionState& s, double v) {
       s.recently_closed.push_back(
           {profile_id(), space_id(), "https://a.example/", "A", v, std::nullopt, std::nullopt});
     },
     [](const core::BoundedSessionState& s) { return s.recently_closed.at(0).zoom; }, zoom_within_limits,
     "array element exceeds persistence limit"},
    {"ratio",
     [](core::BoundedSessionState& s, double v) {
       // Each call creates a separate leaf and hands it to a SplitTreePtr, so the two children are
       // distinct nodes.
       auto leaf = [] { return core::SplitTreePtr(new core::SplitTree(core::SplitTree::leaf(item_id()))); };
       // The branch is put together by hand so that a ratio beyond the limits, or one that is not
       // finite, can get into the tree.
       s.splits = core::SplitTree{core::SplitBranch{core::SplitAxis::SideBySide, v, leaf(), leaf()}};
     },
     [](const core::BoundedSessionState& s) { return std::get<core::SplitBranch>(s.splits->node).ratio; },
     core::split_ratio_within_limits, "split ratio is outside persistence limits"},
};

// There are three outcomes: a value that is not finite is refused by the writer, a finite one
// beyond the field's limits is written but refused by the reader, and one within them comes back
// unchanged.
TEST(SessionJson, EveryRealReadsBackOrIsNotWritten) {
  for (const auto& field : kRealFields) {
    for (const auto& row : kRealRows) {
      SCOPED_TRACE(std::string(field.key) + ": " + row.name);
      core::BoundedSessionState state;
      field.put(state, row.value);
      const auto text = write_session_state_json(state);
      if (!std::isfinite(row.value)) {
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().message, std::string("non-finite real in field `") + field.key + "`");
        // The bounds check has to agree with the writer, so such a state is stopped there as well.
        EXPECT_FALSE(check_session_state_bounds(state));
        continue;
      }
      ASSERT_TRUE(text.has_value()) << text.error().message;
      // The reader keeps each field's limits: a finite value outside them is refused as out of bounds, not as a type.
      const auto back = read_browser_session_json(*text);
      // The same row can go either way: 0.25 is a valid ratio but too small for a zoom, and 1.0 is
      // a valid zoom but too large for a ratio.
      if (!field.within_limits(row.value)) {
        ASSERT_FALSE(back.has_value());
        EXPECT_EQ(back.error().message, field.beyond_limits);
        continue;
      }
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      // Compared bit by bit, which is stricter than ==: 0.3 has to come back as exactly the same
      // double.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(field.get(*back)), std::bit_cast<std::uint64_t>(row.value));
    }
  }
}

// The session's owner makes every zoom finite and drops a split tree whose ratio is not before a save, so what it
// hands over is always written.
TEST(SessionJson, TheCanonicalFormIsAlwaysWritten) {
  for (const auto& field : kRealFields) {
    // A tab's zoom, a closed tab's zoom and a ratio are each tried with NaN and with infinity,
    // values the writer refuses when the state is not bounded first.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
      SCOPED_TRACE(field.key);
      core::BoundedSessionState state;
      // The tabs that put() adds refer to this profile and this space, so both are present before
      // the session is bounded.
      state.profiles.push_back({profile_id(), "Me", core::ProfileKind::Named});
      state.spaces.push_back({space_id(), profile_id(), "Home", {}});
      field.put(state, bad);
      const auto text = write_session_state_json(core::bound_session(state));
      ASSERT_TRUE(text.has_value()) << text.error().message;
      // Being written is not enough; the reader, which also checks the limits, has to accept the
      // text.
      EXPECT_TRUE(read_browser_session_json(*text).has_value());
    }
  }
}

// --- split trees --------------------------------------------------------------------------------------------------

#define SJT_LEAF R"({"Leaf":")" SJT_I R"("})"

// A chain of `branches` branches whose second children are leaves and whose first child at the bottom is a leaf.
std::string chain(std::size_t branches) {
  std::string text;
  // Opens all branches first, each inside the "a" of the one before it, then places a single leaf
  // at the bottom.
  for (std::size_t i = 0; i < branches; ++i) text += R"({"Branch":{"axis":"Row","ratio":0.5,"a":)";
  text += SJT_LEAF;
  // Closes them from the inside out. The two braces end the branch's members and the object around
  // "Branch". A chain of 64 branches holds 65 leaves, far from the leaf limit, so only depth can
  // refuse it.
  for (std::size_t i = 0; i < branches; ++i) text += ",\"b\":" SJT_LEAF "}}";
  return text;
}

// A tree of `leaves` leaves, built as a right comb under a balanced top so it stays within the depth limit.
std::string tree_of(std::size_t leaves) {
  // The count has to be at least 1, since halving 0 would never reach this end.
  if (leaves == 1) return SJT_LEAF;
  // An odd count gives the extra leaf to the right side: 1,025 splits into 512 and 513. 1,024
  // leaves are ten levels deep and 1,025 are eleven, so only the leaf limit can refuse them.
  const std::size_t left = leaves / 2;
  return R"({"Branch":{"axis":"Col","ratio":0.5,"a":)" + tree_of(left) + ",\"b\":" + tree_of(leaves - left) + "}}";
}

// Wraps a tree in a snapshot with empty lists; the items its leaves name do not exist there, which
// the reader does not object to.
std::string with_splits(std::string_view tree) { return snapshot("", "", "", ",\"splits\":" + std::string(tree)); }

struct SplitCase {
  const char* name;
  const char* tree;
  // Null means that the tree reads.
  const char* refusal;
};

// Some rows show the order of the checks. A ratio is judged as soon as it is read, so a ratio of 2
// is reported before the missing axis, and when both are missing the ratio is named first. 1e400
// does not fit a double and is reported as outside the limits, not as a malformed number. An axis
// may be written as an object with null, but its name has to match in case.
constexpr SplitCase kSplits[] = {
    {"ratio 0.05", R"({"Branch":{"axis":"Row","ratio":0.05,"a":)" SJT_LEAF R"(,"b":)" SJT_LEAF "}}", nullptr},
    {"ratio 0.95", R"({"Branch":{"axis":"Row","ratio":0.95,"a":)" SJT_LEAF R"(,"b":)" SJT_LEAF "}}", nullptr},
    {"ratio 0.049", R"({"Branch":{"axis":"Row","ratio":0.049,"a":)" SJT_LEAF R"(,"b":)" SJT_LEAF "}}",
     "split ratio is outside persistence limits"},
    {"ratio 0.0499", R"({"Branch":{"axis":"Row","ratio":0.0499,"a":)" SJT_LEAF R"(,"b":)" SJT_LEAF "}}",
     "split ratio is outside persistence limits"},
    {"ratio 0.9501", R"({"Branch":{"axis":"Row","ratio":0.9501,"a":)" SJT_LEAF R"(,"b":)" SJT_LEAF "}}",
     "split ratio is outside persistence limits"},
    {"lower-case axis of the legacy form", R"({"Branch":{"axis":"row","ratio":0.5,"a":)" SJT_LEAF R"(,"b":)" SJT_LEAF
                                           "}}",
     "unknown variant `row`, expected `Row` or `Col`"},
    {"ratio too large for a double", R"({"Branch":{"axis":"Row","ratio":1e400,"a":)" SJT_LEAF R"(,"b":)" SJT_LEAF
                                     "}}",
     "split ratio is outside persistence limits"},
    {"axis in the object form", R"({"Branch":{"axis":{"Col":null},"ratio":0.5,"a":)" SJT_LEAF R"(,"b":)" SJT_LEAF
                                "}}",
     nullptr},
    {"no ratio and no axis", R"({"Branch":{"a":)" SJT_LEAF R"(,"b":)" SJT_LEAF "}}", "missing field `ratio`"},
    {"ratio 2 and no axis", R"({"Branch":{"ratio":2,"a":)" SJT_LEAF R"(,"b":)" SJT_LEAF "}}",
     "split ratio is outside persistence limits"},
    {"no b", R"({"Branch":{"axis":"Row","ratio":0.5,"a":)" SJT_LEAF "}}", "missing field `b`"},
    {"unknown node", R"({"Twig":")" SJT_I R"("})", "unknown field `Twig`, expected `Leaf` or `Branch`"},
    {"lower-case leaf", R"({"leaf":")" SJT_I R"("})", "unknown field `leaf`, expected `Leaf` or `Branch`"},
    {"bare Leaf", R"("Leaf")", "invalid type: unit variant, expected newtype variant"},
    {"bare Branch", R"("Branch")", "invalid type: unit variant, expected struct variant"},
    {"branch as an array", R"({"Branch":["Row",0.5]})", "invalid type: sequence, expected a bounded split branch"},
    {"two members", R"({"Leaf":")" SJT_I R"(","Branch":{}})", "expected value"},
    {"unknown branch key", R"({"Branch":{"axis":"Row","size":1}})",
     "unknown field `size`, expected one of `axis`, `ratio`, `a`, `b`"},
    {"repeated branch key", R"({"Branch":{"axis":"Row","axis":"Col"}})", "duplicate field `axis`"},
    {"leaf that is no item id", R"({"Leaf":"nope"})", "invalid ItemId"},
};

TEST(SessionJson, SplitTreeLimitsAndForms) {
  for (const auto& c : kSplits) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_refusal(with_splits(c.tree)), c.refusal ? c.refusal : "(read)");
  }
  // The leaf limit on both sides: 1,024 leaves read, one more is refused.
  EXPECT_EQ(read_refusal(with_splits(tree_of(1024))), "(read)");
  EXPECT_EQ(read_refusal(with_splits(tree_of(1025))), "split tree exceeds leaf limit");
  EXPECT_EQ(read_refusal(with_splits(chain(64))), "(read)");  // leaves at depth 64
  // The chain of 65 would put its lowest leaves at depth 65.
  EXPECT_EQ(read_refusal(with_splits(chain(65))), "split tree exceeds depth limit");
  // A bare "Leaf" once the tree holds 1,024 leaves is refused for the leaf limit before its shape.
  const std::string beside_full = R"({"Branch":{"axis":"Row","ratio":0.5,"a":)" + tree_of(1024) + R"(,"b":"Leaf"}})";
  EXPECT_EQ(read_refusal(with_splits(beside_full)), "split tree exceeds leaf limit");
  // The same bare "Leaf" beside a single leaf, where the leaf limit is not reached and the shape
  // is what is reported.
  const std::string beside_one = R"({"Branch":{"axis":"Row","ratio":0.5,"a":)" SJT_LEAF R"(,"b":"Leaf"}})";
  EXPECT_EQ(read_refusal(with_splits(beside_one)), "invalid type: unit variant, expected newtype variant");
}

// The session family reads with the nesting budget off: a tree at its depth limit nests 130 levels in a snapshot.
// Read as any other record, with the budget on, the same nesting is refused.
TEST(SessionJson, NestingBudgetIsOffForTheSessionFamilyOnly) {
  // The 130 levels are two objects for each of the 64 branches, 128, plus the lowest leaf's object
  // and the snapshot's own.
  const std::string text = with_splits(chain(64));
  // The bounded check passes first, so the refusals below come from the reader and its options.
  ASSERT_TRUE(check_bounded_json(text, kRecordJsonStringLimit));
  EXPECT_EQ(read_refusal(text), "(read)");
  EXPECT_EQ(refusal(json::read<core::BoundedSessionState>(text, json::persisted)), "recursion limit exceeded");
  // Without the snapshot around it the tree still nests 129 levels, which is also too deep for the
  // ordinary options.
  EXPECT_EQ(refusal(json::read<core::SplitTree>(chain(64), json::persisted)), "recursion limit exceeded");
}

// With the budget off, only the stored text's own check bounds the depth: 144 levels read, the 145th is refused
// before any reading.
struct SjtLoose {
  // A record outside the session family with a single known field, used to nest deeply without any
  // split tree limit getting in the way.
  std::uint8_t a = 0;
};
NOMVEL_JSON_TYPE(SjtLoose) {
  // Unknown keys are ignored, so the "deep" member is skipped without a field for it, but its
  // nesting still counts. The declaration is built once, on first use.
  static const auto& decl =
      json::record<SjtLoose>("test", "SjtLoose").field("a", &SjtLoose::a, json::required).ignore_unknown_keys().build();
  return decl;
}

TEST(SessionJson, WithTheBudgetOffTheBoundedCheckStopsTheDepth) {
  // The outer object adds one level, so 143 arrays make 144 levels and 144 arrays make 145.
  const auto nested = [](std::size_t arrays) {
    return R"({"a":1,"deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  ASSERT_TRUE(check_bounded_json(nested(143), kRecordJsonStringLimit));
  EXPECT_TRUE(json::read<SjtLoose>(nested(143), kSessionReadOptions));
  // The same text fails with the ordinary options, which shows that it is kSessionReadOptions that
  // lifts the budget.
  EXPECT_EQ(refusal(json::read<SjtLoose>(nested(143), json::persisted)), "recursion limit exceeded");
  // kSessionReadOptions would not stop the reader here, so the bounded check has to run before any
  // read that uses them.
  EXPECT_EQ(check_bounded_json(nested(144), kRecordJsonStringLimit).error(), BoundedJsonError::StructureExceedsLimit);
}

// --- legacy split panes ---------------------------------------------------------------------------------------------

std::string legacy_chain(std::size_t splits) {
  // A legacy branch is a single object with its axis, ratio and children side by side, so it nests
  // one level where the current form nests two.
  std::string text;
  for (std::size_t i = 0; i < splits; ++i) text += R"({"axis":"row","ratio":0.5,"a":)";
  text += R"({"leaf":"i"})";
  // The first brace ends the leaf "j" and the second the split around it.
  for (std::size_t i = 0; i < splits; ++i) text += R"(,"b":{"leaf":"j"}})";
  return text;
}

std::string legacy_tree_of(std::size_t leaves) {
  // The same halving as tree_of, in the legacy form and with the same need for at least one leaf.
  if (leaves == 1) return R"({"leaf":"i"})";
  const std::size_t left = leaves / 2;
  return R"({"axis":"col","ratio":0.5,"a":)" + legacy_tree_of(left) + ",\"b\":" + legacy_tree_of(leaves - left) + "}";
}

TEST(SessionJson, LegacySplitPanes) {
  // A node is either a leaf alone or a complete split; any mixture is malformed. The members may
  // come in any order, as the first row shows with "b" in front. Leaf names are plain texts of at
  // most 26 bytes and need not be identifiers. The axis names are lower case here, while the
  // current form accepts only "Row" and "Col".
  constexpr SplitCase kLegacy[] = {
      {"a split", R"({"b":{"leaf":"j"},"axis":{"col":null},"ratio":0.5,"a":{"leaf":"i"}})", nullptr},
      {"leaf with ratio", R"({"leaf":"i","ratio":0.5})", "malformed legacy split pane"},
      {"leaf with axis", R"({"leaf":"i","axis":"row"})", "malformed legacy split pane"},
      {"split without b", R"({"axis":"row","ratio":0.5,"a":{"leaf":"i"}})", "malformed legacy split pane"},
      {"leaf of 26 bytes", R"({"leaf":"<26>"})", nullptr},
      {"leaf of 27 bytes", R"({"leaf":"<27>"})", "legacy split leaf exceeds limit"},
      {"ratio 0.96", R"({"axis":"row","ratio":0.96,"a":{"leaf":"i"},"b":{"leaf":"j"}})",
       "legacy split ratio is outside persistence limits"},
      {"axis in capitals", R"({"axis":"Row","ratio":0.5,"a":{"leaf":"i"},"b":{"leaf":"j"}})",
       "unknown variant `Row`, expected `row` or `col`"},
      {"unknown key", R"({"Leaf":"i"})", "unknown field `Leaf`, expected one of `leaf`, `axis`, `ratio`, `a`, `b`"},
      {"repeated key", R"({"leaf":"i","leaf":"j"})", "duplicate field `leaf`"},
      {"a string", R"("i")", "invalid type: string \"i\", expected a bounded legacy split pane"},
  };
  for (const auto& c : kLegacy) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(read_legacy_split_pane_json(expand(c.tree))), c.refusal ? c.refusal : "(read)");
  }
  EXPECT_EQ(refusal(read_legacy_split_pane_json(legacy_chain(64))), "(read)");
  // The depth limit is the same as in the current form, 64, but the message is its own.
  EXPECT_EQ(refusal(read_legacy_split_pane_json(legacy_chain(65))), "legacy split tree exceeds depth limit");
  EXPECT_EQ(refusal(read_legacy_split_pane_json(legacy_tree_of(1024))), "(read)");
  // Too many leaves give the same message as a leaf name that is too long, so the message alone
  // does not tell which limit was hit.
  EXPECT_EQ(refusal(read_legacy_split_pane_json(legacy_tree_of(1025))), "legacy split leaf exceeds limit");

  // The ratio and the leaf names differ from one another, so a swapped member would show in the
  // checks below.
  const auto split = read_legacy_split_pane_json(R"({"axis":{"col":null},"ratio":0.25,"a":{"leaf":"i"},"b":{"leaf":"j"}})");
  ASSERT_TRUE(split);
  const auto& node = std::get<core::LegacySplitPane::Split>(split->node);
  // The object form {"col":null} is reduced to the plain text "col".
  EXPECT_EQ(node.axis, "col");
  EXPECT_EQ(node.ratio, 0.25);
  EXPECT_EQ(std::get<core::LegacySplitPane::Leaf>(node.b->node).item, "j");

  // Inside the older stored form, where the leaf counter spans the whole tree.
  const auto stored = read_stored_session_json(
      R"({"v":2,"profiles":[],"spaces":[],"items":[],"active_space":null,"active_item":"x","splits":{"leaf":"i"}})");
  ASSERT_TRUE(stored);
  // "x" is not a valid identifier, yet it is kept: this form stores identifiers as text and
  // reading it does not check them.
  EXPECT_EQ(stored->active_item, "x");
  EXPECT_TRUE(stored->splits.has_value());
}

}  // namespace session_json_test
}  // namespace nomvel::store
