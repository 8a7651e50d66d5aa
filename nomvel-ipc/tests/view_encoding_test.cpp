// The written form of the browser's views and replies where the front-end relies on a key being present (a null, an
// empty list), on a text form of a number, or on the order of a closed vocabulary; and the browser call records as
// the commands read them.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/runtime_status.hpp"
#include "nomvel/ipc/search.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/json/declare.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::view_encoding_test {

using refusal_text::read_argument_back;
using refusal_text::Row;

// One expectation: the text a value was written as, and the exact text the front-end should get.
// The tests write their values while building the list, so a case carries finished strings and
// nothing of the value's type. That lets one list mix launcher, search and permission records.
struct Written {
  const char* name;
  std::string text;
  std::string expected;
};

// Compares whole strings, so a moved key, an extra space or a null turned into an absent key all
// show up. EXPECT rather than ASSERT lets the later cases run after a mismatch, and the name
// printed with it tells which case failed.
void expect_written(const std::vector<Written>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// The texts of an enumeration's declaration, in declared order.
template <class E>
std::vector<std::string_view> texts_of() {
  // The cast to a reference throws std::bad_cast when the type is not declared as an enumeration,
  // so a wrong E cannot pass for an empty vocabulary. The returned vector copies views and not
  // characters: the declaration's texts must outlive it. Begin and end come from two calls of
  // variant_texts, which therefore has to give the same range each time.
  const auto& decl = dynamic_cast<const json::EnumDecl&>(json_type(json::Tag<E>{}));
  return {decl.variant_texts().begin(), decl.variant_texts().end()};
}

// An optional without a value is written as null and an empty list as [], with the key kept in
// both cases. The panel's revision and session_id are 16 hexadecimal digits in quotes, so 10
// becomes "000000000000000a". The tag of a search action keeps its capitals: "OpenUrl", not
// "open_url".
TEST(LauncherSearchAndFind, NullsEmptyListsAndTheCapitalisedAction) {
  PanelState panel;
  panel.revision = panel_counter_text(10);
  SearchResults collecting;
  collecting.pending = true;
  collecting.query = "wea";
  expect_written({
      {"a launcher without switcher or window", json::write(panel),
       R"({"switcher":null,"window_id":null,"revision":"000000000000000a","session_id":"0000000000000000",)"
       R"("visible":false,"profile_id":null,"profile_name":null,"space_id":null,"error":false,"corner_radius":8,)"
       R"("seed":null,"seed_tab":null})"},
      {"results still collecting", json::write(collecting),
       R"({"shortcut":null,"pending":true,"context":null,"query":"wea","completion":null,"results":[]})"},
      {"a result that opens an address",
       json::write(SearchResult{"history", "Weather", "weather.example", std::nullopt,
                                search_action::OpenUrl{"https://weather.example/"}}),
       R"({"kind":"history","title":"Weather","detail":"weather.example","icon":null,)"
       R"("action":{"type":"OpenUrl","url":"https://weather.example/"}})"},
      {"a find at an unknown position", json::write(FindResultView{"cat", 3, std::nullopt}),
       R"({"query":"cat","matches":3,"active":null})"},
      {"the context", json::write(SearchContext{"w", "newtab:1", "r", "p", "s"}),
       R"({"window_id":"w","session_id":"newtab:1","request_id":"r","profile_id":"p","space_id":"s"})"},
  });
  // The reverse direction for the same action: the text written above must read back to an equal
  // value, so writer and reader agree on the tag and on the name of its payload key.
  const auto action = json::read<SearchAction>(R"({"type":"OpenUrl","url":"https://weather.example/"})",
                                               json::front_end);
  // Stops the test on a refusal, since the next line dereferences the result and a refused one
  // holds no action. The message then says what the reader objected to.
  ASSERT_TRUE(action.has_value()) << action.error().message;
  EXPECT_EQ(*action, SearchAction(search_action::OpenUrl{"https://weather.example/"}));
}

TEST(BrowserCalls, ReadAsTheCommandsReadThem) {
  // The integer rows sit just outside their types: 65536 is one more than a u16 holds (65535), 256
  // one more than a u8 holds (255), and -1 is below a u32. They are refused, not wrapped or
  // clamped. In the array form the first element is the tag, so ["page","","day"] leaves 2
  // elements for the 4 fields of Page, and that is the length the message reports.
  static constexpr Row rows[] = {
      {&read_argument_back<HistoryCall>, R"({"kind":"page","query":"","range":"day","limit":50})",
       R"({"kind":"page","query":"","range":"day","before":null,"limit":50})"},
      {&read_argument_back<HistoryCall>, R"({"kind":"page","query":"","range":"day"})",
       "refused: missing field `limit`"},
      {&read_argument_back<HistoryCall>, R"({"kind":"page","query":"","range":"day","limit":65536})",
       "refused: invalid value: integer `65536`, expected u16"},
      {&read_argument_back<HistoryCall>, R"({"kind":"clear_since","since":"1700000000"})",
       "refused: unknown variant `clear_since`, expected one of `page`, `forget`, `clear`, `closed_tabs`, "
       "`reopen_closed`"},
      {&read_argument_back<HistoryCall>, R"(["page","","day"])",
       "refused: invalid length 2, expected struct variant HistoryCall::Page with 4 elements"},
      {&read_argument_back<HistoryCall>, R"({"kind":"closed_tabs","x":1})", R"({"kind":"closed_tabs"})"},
      {&read_argument_back<BookmarkCall>, R"({"kind":"add_link","parent":null,"title":"","url":"https://a.example/"})",
       R"({"kind":"add_link","parent":null,"title":"","url":"https://a.example/"})"},
      {&read_argument_back<BrowsingDataCall>,
       R"({"kind":"clear","range":"four_weeks","history":true,"cookies":true,"cache":false})",
       "refused: missing field `downloads`"},
      {&read_argument_back<TabSwitcherAction>, R"({"type":"select","index":-1})",
       "refused: invalid value: integer `-1`, expected u32"},
      {&read_argument_back<MediaPlayerAction>, R"({"kind":"seek","seconds":12})", R"({"kind":"seek","seconds":12.0})"},
      {&read_argument_back<VideoWindowAction>, R"({"kind":"mute","muted":true})", R"({"kind":"mute","muted":true})"},
      {&read_argument_back<SpaceIconView>, R"({"kind":"symbol","index":256})",
       "refused: invalid value: integer `256`, expected u8"},
      {&read_argument_back<WorkPaneTarget>, R"({"url":"https://a.example/"})",
       "refused: missing field `kind`"},
  };
  refusal_text::expect_rows(rows);
}

// The status is checked in two ways. Its head is compared as a prefix, which also fixes the order
// of those keys. The later keys are searched for one by one, so their order may change without
// failing here.
TEST(BlockerViews, DefaultsCountersAndTheSevenDays) {
  const std::string empty = json::write(empty_blocker_status());
  EXPECT_TRUE(empty.starts_with(R"({"site":null,"projection_revision":"00000000000000000000000000000000",)"
                                R"("protection":"unavailable","phase":"unavailable","preference":"unavailable",)"
                                R"("config_revision":null,"desired_enabled":null,)"))
      << empty;
  // These keys have to be present even when there is nothing to tell, as null, zero, false or a
  // named phase. The comma after `"retries_remaining":0` ends the number, so a longer number such
  // as 0.5 would not match.
  for (const char* key : {R"("applied_coverage":null)", R"("runtime_diagnostics":null)",
                          R"("source_identities":null)", R"("source_phase":"not_configured")",
                          R"("retries_remaining":0,)", R"("source_material_repair_pending":false)"}) {
    EXPECT_NE(empty.find(key), std::string::npos) << key;
  }
  // Starts again from the empty status and fills in the diagnostics alone, so the null seen above
  // turns into a nested record.
  BlockerStatusView counted = empty_blocker_status();
  BlockerRuntimeDiagnostics diagnostics;
  // The largest 64-bit count, 18446744073709551615, is far above 2^53, where a JavaScript number
  // stops being exact. It must therefore cross as text in quotes. Written as a bare number it
  // would reach the front-end rounded.
  diagnostics.total_decisions = std::numeric_limits<std::uint64_t>::max();
  counted.runtime_diagnostics = std::make_shared<const BlockerRuntimeDiagnostics>(diagnostics);
  // The searched text runs from the key through the opening brace to the first member, so it also
  // fixes total_decisions as the first key of the diagnostics.
  EXPECT_NE(json::write(counted).find(R"("runtime_diagnostics":{"total_decisions":"18446744073709551615",)"),
            std::string::npos);

  // Days without a blocked item keep their zero, which keeps the list at seven entries so that a
  // position stands for a day. The sample agrees with itself: the last entry, 4, is today's count,
  // and 5 + 4 gives the 9 of last7Days. Calling value() on a refused write throws, which fails the
  // test.
  expect_written({
      {"seven days, zeros included", json::write_checked(BlockerStatsView{4, 9, {0, 0, 5, 0, 0, 0, 4}}).value(),
       R"({"today":4,"last7Days":9,"days":[0,0,5,0,0,0,4]})"},
      {"a picker without a selection", json::write(BlockerPickerView{"00000000000000a1", true, std::nullopt}),
       R"({"session":"00000000000000a1","active":true,"selection":null})"},
  });
}

// Outside private browsing `private_tabs` is null and not 0, so the front-end can tell "does not
// apply" from "none open". The favicon reply with nothing to deliver still names its surface and
// profile beside an empty list.
TEST(ProfilesAndIcons, NullsAndEmptyLists) {
  ProfilesView profiles;
  profiles.current = "P";
  profiles.profiles.push_back({"P", "Ana", ProfileKindView::Default, {ProfileAvatarStyleView::Initials, 3, 0, 0}});
  expect_written({
      {"no private window", json::write(profiles),
       R"({"current":"P","private":false,"private_tabs":null,"profiles":[{"id":"P","name":"Ana","kind":"default",)"
       R"("avatar":{"style":"initials","color":3,"symbol":0,"revision":0}}]})"},
      {"nothing to deliver", json::write(FaviconsView{IconSurface::Panel, "P", {}}),
       R"({"surface":"panel","profile_id":"P","entries":[]})"},
  });
}

// Most values here are built by position, so reordering a struct's members can shift a value into
// a neighbour of the same type. The three lists of the access request and the four flags of the
// prompt entry are such places. The mixed values, with one filled list of three and flags true,
// false, true, false, make many such shifts visible.
TEST(ExtensionAndPermissionViews, EmptyListsNullsAndTheClosedNames) {
  ExtensionActionView action;
  // Sets the identity and the revision only, so the rest of the expected text shows the defaults:
  // empty label and badge, a null icon and three false flags.
  action.runtime = {"I", "00000000000000ff"};
  action.revision = "0000000000000001";
  expect_written({
      {"no actions", json::write(ExtensionActionsView{std::string(kNoProjectionRevision), "P", std::nullopt, {}}),
       R"({"projection_revision":"00000000000000000000000000000000","profile_id":"P","tab_id":null,"actions":[]})"},
      {"an action without an icon", json::write(action),
       R"({"runtime":{"install_id":"I","generation":"00000000000000ff"},"revision":"0000000000000001",)"
       R"("label":"","badge":"","icon_rgba_base64":null,"enabled":false,"presents_popup":false,)"
       R"("unread_badge":false})"},
      {"an access request without warnings", json::write(WebExtensionAccessRequestView{"P", "R", "E", {}, {"tabs"}, {}}),
       R"({"profile_id":"P","request":"R","extension_id":"E","warnings":[],"permissions":["tabs"],"patterns":[]})"},
      {"a private profile's decisions",
       json::write(private_site_permissions({SitePermissionKindView::Camera, SitePermissionKindView::Popups})),
       R"({"private":true,"complete":true,"kinds":["camera","popups"],"entries":[]})"},
      {"no pending request", json::write(PagePermissionPromptView{std::string(kNoProjectionRevision), std::nullopt}),
       R"({"projection_revision":"00000000000000000000000000000000","prompt":null})"},
      {"camera and microphone together",
       json::write(PagePermissionPromptEntryView{
           "P", "T", "R", "https://a.example", {PagePermissionKindView::Camera, PagePermissionKindView::Microphone},
           true, false, true, false}),
       R"({"profile_id":"P","item_id":"T","request_id":"R","origin":"https://a.example",)"
       R"("kinds":["camera","microphone"],"rememberable":true,"processing":false,"in_sidebar":true,)"
       R"("blocked_by_system":false})"},
  });
  // Compares the complete vocabulary in declared order, so adding, removing, renaming or moving a
  // name fails here. A change to the enumeration has to be matched by this list and by whatever
  // the front-end does with these names.
  EXPECT_EQ(texts_of<ExtensionActionFailure>(),
            (std::vector<std::string_view>{"invalid_request", "runtime_unavailable", "runtime_superseded",
                                           "tab_unavailable", "tab_discarded", "action_unavailable", "action_disabled",
                                           "capacity_exceeded", "popup_unavailable", "popup_capacity_exceeded",
                                           "native_admission_failed", "shutting_down", "unsupported_platform"}));
  EXPECT_EQ(texts_of<SitePermissionKindView>(),
            (std::vector<std::string_view>{"camera", "microphone", "geolocation", "notifications", "clipboard_read",
                                           "midi", "sensors", "local_fonts", "automatic_downloads", "popups",
                                           "downloads", "app_links"}));
}

// Empty outcomes keep their keys: a last page has "next":null, a removal that found nothing counts
// 0, and a save that made no new entry has a null id. Variants without data are written as their
// `kind` alone.
TEST(DataResponses, EveryKeyOfEachVariant) {
  // A folder has no url but a count of children. The null parent puts it at the top level, like
  // the null `folder` and empty `path` of the listing that holds it.
  BookmarkView folder{"4", "Reading", std::nullopt, std::nullopt, 3, std::nullopt};
  expect_written({
      {"the last page", json::write(HistoryResponse(history_response::Page{})),
       R"({"kind":"page","visits":[],"next":null})"},
      {"nothing removed", json::write(HistoryResponse(history_response::Removed{0})), R"({"kind":"removed","count":0})"},
      {"reopened", json::write(HistoryResponse(history_response::Reopened{})), R"({"kind":"reopened"})"},
      {"a top-level listing", json::write(BookmarkResponse(bookmark_response::Listing{std::nullopt, {}, {folder}})),
       R"({"kind":"listing","folder":null,"path":[],"items":[{"id":"4","title":"Reading","url":null,"icon":null,)"
       R"("children":3,"parent":null}]})"},
      {"saved nothing new", json::write(BookmarkResponse(bookmark_response::Saved{})), R"({"kind":"saved","id":null})"},
      {"partly cleared", json::write(BrowsingDataResponse(browsing_data_response::PartlyCleared{})),
       R"({"kind":"partly_cleared"})"},
  });
}

TEST(MediaAdmissionAndRuntime, NumbersNullsAndNestedRecords) {
  MediaPlayerView live;
  live.tab_id = "T";
  live.position = 12;
  // A copy that differs from the live player in the rate alone, so the refusal checked further
  // down can only come from that field.
  MediaPlayerView odd = live;
  odd.rate = std::numeric_limits<double>::quiet_NaN();
  core::resources::ResourceRecord record;
  record.id = "R";
  // This is 2^53 + 1, the first whole number a double cannot hold. Carried as text it arrives
  // unchanged, where a JavaScript number would turn it into 9007199254740992.
  record.revision = "9007199254740993";
  record.created_at = "1";
  record.updated_at = "2";
  const std::string imported = json::write(MediaImportV1(media_import::Imported{record}));
  // Compares the head of the record and stops inside `draft`, so later members of the draft can
  // change without touching this test.
  EXPECT_TRUE(imported.starts_with(R"({"kind":"imported","record":{"id":"R","revision":"9007199254740993",)"
                                   R"("created_at":"1","updated_at":"2","trashed":false,"draft":{"title":"",)"))
      << imported;
  // The stream sets no duration, which gives null, while its position of 12 is written as 12.0
  // like the other reals. The player goes through write_checked, the form that can refuse a real;
  // the records after it use the plain write.
  expect_written({
      {"a live stream", json::write_checked(live).value(),
       R"({"tab_id":"T","title":"","artist":"","icon":null,"duration":null,"position":12.0,"rate":1.0,)"
       R"("playing":false,"waiting":false,"can_pip":false,"in_pip":false,"muted":false,"can_mute":false})"},
      {"a cancelled import", json::write(MediaImportV1(media_import::Cancelled{})), R"({"kind":"cancelled"})"},
      {"a file where a folder was wanted", json::write(WorkFolderAdmitV1(work_folder_admit::Refused{true})),
       R"({"kind":"refused","not_a_folder":true})"},
      {"a folder", json::write(WorkFolderAdmitV1(work_folder_admit::Admitted{"/home/a/src", "src"})),
       R"({"kind":"admitted","path":"/home/a/src","name":"src"})"},
      {"no advisories", json::write(RuntimeStatus{}),
       R"({"restart_required":false,"restart_reason":null,"session_set_aside":false,)"
       R"("user_content_degraded_scope_count":0,"security_advisories":[]})"},
  });
  // A NaN rate has no JSON text: the player is refused, never written with a null its reader would refuse.
  EXPECT_EQ(json::write_checked(odd).error().message, "non-finite real in field `rate`");
  // The names stand in the numeric order of ResourceError, starting at 0, because the loop turns
  // each index into an enumerator. Moving an enumerator breaks the match. The loop runs as far as
  // this list, so an enumerator added at the end needs its name added here too.
  constexpr std::array<std::string_view, 6> kStoreFailures{"invalid",  "not_found",   "conflict",
                                                           "capacity", "unavailable", "outcome_unknown"};
  for (std::size_t i = 0; i < kStoreFailures.size(); ++i) {
    const auto error = static_cast<core::resources::ResourceError>(i);
    // The import and the admission replies refuse with the same text for the same error, so the
    // front-end can treat both alike. For i = 1 both must give
    // {"kind":"refused","error":"not_found"}.
    EXPECT_EQ(json::write(MediaImportV1(media_import::Refused{error})),
              std::string(R"({"kind":"refused","error":")") + std::string(kStoreFailures[i]) + "\"}");
    EXPECT_EQ(json::write(MediaAdmitV1(media_admit::Refused{error})),
              std::string(R"({"kind":"refused","error":")") + std::string(kStoreFailures[i]) + "\"}");
  }
}

}  // namespace nomvel::ipc::view_encoding_test
