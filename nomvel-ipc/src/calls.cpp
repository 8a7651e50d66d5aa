/*
 * Describes to the JSON layer how the enums and tagged unions of the calls and actions cross
 * between C++ and JSON. Each NOMVEL_JSON_TYPE body gets its declaration on the first call, keeps
 * it in a function-local static and returns the same one afterwards. A union names its tag key,
 * then lists its variants and the member behind each key. Only the shape is settled here; limits
 * on values, such as a history page's size, are tested in call_checks.cpp. Tags and keys are the
 * contract with the other side, so changing one here changes what that side must send.
 */
#include "nomvel/ipc/calls.hpp"

#include "call_errors.hpp"
#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

// The JSON strings come from the quoted names after snake case is applied: hour, day, week and
// everything. Renaming only the C++ enumerator leaves them as they are, while editing the quoted
// name changes the contract.
NOMVEL_JSON_TYPE(HistoryRange) {
  using E = HistoryRange;
  // C++ initializes a function-local static once, even when several threads arrive together, so
  // the chain runs a single time and later calls only return the reference.
  static const auto& decl = json::enumeration<E>(modules::kLib, "HistoryRange")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Hour, "Hour")
                                .value(E::Day, "Day")
                                .value(E::Week, "Week")
                                .value(E::Everything, "Everything")
                                .build();
  return decl;
}

// The values invalid, unavailable and capacity come from the shared template, and only the type
// name is given here. An enumerator added to HistoryError alone would have no JSON string; adding
// it to the template requires the same enumerator in each enum declared through it.
NOMVEL_JSON_TYPE(HistoryError) {
  static const auto& decl = call_errors::declare<HistoryError>(modules::kLib, "HistoryError");
  return decl;
}

// Separate from HistoryRange and one value longer: FourWeeks crosses as four_weeks, a string
// HistoryRange does not have. A range added to one enum does not appear in the other.
NOMVEL_JSON_TYPE(BrowsingDataRange) {
  using E = BrowsingDataRange;
  static const auto& decl = json::enumeration<E>(modules::kLib, "BrowsingDataRange")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Hour, "Hour")
                                .value(E::Day, "Day")
                                .value(E::Week, "Week")
                                .value(E::FourWeeks, "FourWeeks")
                                .value(E::Everything, "Everything")
                                .build();
  return decl;
}

// A tool added to the C++ enum needs its own value line here, because the list is written by hand
// and does not follow the enum.
NOMVEL_JSON_TYPE(ToolKind) {
  using E = ToolKind;
  static const auto& decl = json::enumeration<E>(modules::kLib, "ToolKind")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Notes, "Notes")
                                .value(E::Tasks, "Tasks")
                                .value(E::Ai, "Ai")
                                .value(E::History, "History")
                                .value(E::Downloads, "Downloads")
                                .value(E::Bookmarks, "Bookmarks")
                                .value(E::Time, "Time")
                                .build();
  return decl;
}

namespace history_call {
// The cursor before is null when there is none, and otherwise text such as "42", whose number is
// checked by history_call_is_valid. An empty query still has to be sent, since its key is
// required. ClearSince stays declared because the C++ variant holds it, but its options keep it
// out of both reading and writing; dropping never_read would let a caller send a clear with a
// start of its own.
NOMVEL_JSON_TYPE(HistoryCall) {
  namespace c = history_call;
  // With an internal tag the variant's name sits in the same object as its fields: closed tabs
  // cross as an object whose kind is closed_tabs, and a reopen adds id beside kind. No field of a
  // variant may therefore itself be called kind.
  static const auto& decl =
      json::tagged_union<HistoryCall>(modules::kLib, "HistoryCall", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::Page>("Page", {},
                            json::fields<c::Page>()
                                .field("query", &c::Page::query, json::required)
                                .field("range", &c::Page::range, json::required)
                                .field("before", &c::Page::before, json::null_when_none)
                                .field("limit", &c::Page::limit, json::required))
          .variant<c::Forget>("Forget", {}, json::fields<c::Forget>().field("urls", &c::Forget::urls, json::required))
          .variant<c::Clear>("Clear", {}, json::fields<c::Clear>().field("range", &c::Clear::range, json::required))
          // The shell's own: the front-end bindings leave it out, and the reader does not know its tag.
          .variant<c::ClearSince>("ClearSince", {},
                                  json::fields<c::ClearSince>().field("since", &c::ClearSince::since, json::required),
                                  {.json_name = {}, .never_written = true, .never_read = true, .skip = true})
          .unit<c::ClosedTabs>("ClosedTabs")
          .variant<c::ReopenClosed>("ReopenClosed", {},
                                    json::fields<c::ReopenClosed>().field("id", &c::ReopenClosed::id, json::required))
          .build();
  return decl;
}
}  // namespace history_call

namespace bookmark_call {
// Null and an empty string differ for folder and parent: null means no folder is named and passes
// bookmark_call_is_valid, while "" fails there as a malformed row id. AddLink must send its title
// key even though the title may be empty. Ids cross as text, not as JSON numbers, and are parsed
// by the checks.
NOMVEL_JSON_TYPE(BookmarkCall) {
  namespace c = bookmark_call;
  static const auto& decl =
      json::tagged_union<BookmarkCall>(modules::kLib, "BookmarkCall", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::List>("List", {}, json::fields<c::List>().field("folder", &c::List::folder, json::null_when_none))
          .variant<c::Reveal>("Reveal", {}, json::fields<c::Reveal>().field("id", &c::Reveal::id, json::required))
          .variant<c::Search>("Search", {}, json::fields<c::Search>().field("query", &c::Search::query, json::required))
          .variant<c::AddFolder>("AddFolder", {},
                                 json::fields<c::AddFolder>()
                                     .field("parent", &c::AddFolder::parent, json::null_when_none)
                                     .field("title", &c::AddFolder::title, json::required))
          .variant<c::AddLink>("AddLink", {},
                               json::fields<c::AddLink>()
                                   .field("parent", &c::AddLink::parent, json::null_when_none)
                                   .field("title", &c::AddLink::title, json::required)
                                   .field("url", &c::AddLink::url, json::required))
          .variant<c::Rename>("Rename", {},
                              json::fields<c::Rename>()
                                  .field("id", &c::Rename::id, json::required)
                                  .field("title", &c::Rename::title, json::required))
          .variant<c::Move>("Move", {},
                            json::fields<c::Move>()
                                .field("id", &c::Move::id, json::required)
                                .field("parent", &c::Move::parent, json::null_when_none)
                                .field("index", &c::Move::index, json::required))
          .variant<c::Remove>("Remove", {}, json::fields<c::Remove>().field("id", &c::Remove::id, json::required))
          .build();
  return decl;
}
}  // namespace bookmark_call

namespace browsing_data_call {
// Each of the four flags of Clear is required, so a caller states what is kept as well as what
// goes. An object with all four false fits this shape and is refused later by
// browsing_data_call_is_valid. ForgetSite sends a bare host, ForgetPage an origin from which the
// host is taken.
NOMVEL_JSON_TYPE(BrowsingDataCall) {
  namespace c = browsing_data_call;
  static const auto& decl =
      json::tagged_union<BrowsingDataCall>(modules::kLib, "BrowsingDataCall", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::Clear>("Clear", {},
                             json::fields<c::Clear>()
                                 .field("range", &c::Clear::range, json::required)
                                 .field("history", &c::Clear::history, json::required)
                                 .field("cookies", &c::Clear::cookies, json::required)
                                 .field("cache", &c::Clear::cache, json::required)
                                 .field("downloads", &c::Clear::downloads, json::required))
          .unit<c::Sites>("Sites")
          .variant<c::ForgetSite>("ForgetSite", {},
                                  json::fields<c::ForgetSite>().field("site", &c::ForgetSite::site, json::required))
          .variant<c::ForgetPage>("ForgetPage", {},
                                  json::fields<c::ForgetPage>().field("origin", &c::ForgetPage::origin, json::required))
          .build();
  return decl;
}
}  // namespace browsing_data_call

namespace panel_intent {
// The tag key here is type, not kind, so an open intent carries type open and its tool. The
// variants with fields ignore unknown keys, so an extra key beside revision or tool does not fail
// the read.
NOMVEL_JSON_TYPE(PanelIntent) {
  namespace c = panel_intent;
  static const auto& decl =
      json::tagged_union<PanelIntent>(modules::kLib, "PanelIntent", {}, json::Tagging::internal("type"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::Idle>(
              "Idle", {},
              json::fields<c::Idle>().field("revision", &c::Idle::revision, json::required).ignore_unknown_keys())
          .unit<c::Search>("Search")
          .unit<c::Dismiss>("Dismiss")
          .variant<c::Open>("Open", {},
                            json::fields<c::Open>().field("tool", &c::Open::tool, json::required).ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace panel_intent

namespace search_action {
// No rename_all is applied, so the tags keep their capitals: type is OpenNote, ActivateTab,
// OpenUrl or RunCommand. Adding the snake case line used by the other unions would change all four
// and break a sender that uses the present ones. OpenNote, ActivateTab and RunCommand share the
// key id, so the tag alone tells what the id names.
NOMVEL_JSON_TYPE(SearchAction) {
  namespace c = search_action;
  static const auto& decl =
      json::tagged_union<SearchAction>(modules::kLib, "SearchAction", {}, json::Tagging::internal("type"))
          .variant<c::OpenNote>("OpenNote", {},
                                json::fields<c::OpenNote>().field("id", &c::OpenNote::id, json::required))
          .variant<c::ActivateTab>("ActivateTab", {},
                                   json::fields<c::ActivateTab>().field("id", &c::ActivateTab::id, json::required))
          .variant<c::OpenUrl>("OpenUrl", {}, json::fields<c::OpenUrl>().field("url", &c::OpenUrl::url, json::required))
          .variant<c::RunCommand>("RunCommand", {},
                                  json::fields<c::RunCommand>().field("id", &c::RunCommand::id, json::required))
          .build();
  return decl;
}
}  // namespace search_action

namespace tab_switcher_action {
// Select names its tab by index, while Activate and CloseTab use tab_id. Close and CloseTab are
// different actions with the tags close and close_tab, and only the second carries a tab. The key
// tab_id is already written in its JSON form; the tags get theirs from rename_all.
NOMVEL_JSON_TYPE(TabSwitcherAction) {
  namespace c = tab_switcher_action;
  static const auto& decl =
      json::tagged_union<TabSwitcherAction>(modules::kLib, "TabSwitcherAction", {}, json::Tagging::internal("type"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::Step>(
              "Step", {},
              json::fields<c::Step>().field("reverse", &c::Step::reverse, json::required).ignore_unknown_keys())
          .variant<c::Select>(
              "Select", {},
              json::fields<c::Select>().field("index", &c::Select::index, json::required).ignore_unknown_keys())
          .unit<c::Commit>("Commit")
          .unit<c::Cancel>("Cancel")
          .unit<c::Close>("Close")
          .unit<c::NewTab>("NewTab")
          .variant<c::Activate>(
              "Activate", {},
              json::fields<c::Activate>().field("tab_id", &c::Activate::tab_id, json::required).ignore_unknown_keys())
          .variant<c::CloseTab>(
              "CloseTab", {},
              json::fields<c::CloseTab>().field("tab_id", &c::CloseTab::tab_id, json::required).ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace tab_switcher_action

namespace media_player_action {
// Seek is the one action with a value; the rest cross as a bare tag, such as picture_in_picture
// for PictureInPicture. The number in seconds gets no range test from this declaration.
NOMVEL_JSON_TYPE(MediaPlayerAction) {
  namespace c = media_player_action;
  static const auto& decl =
      json::tagged_union<MediaPlayerAction>(modules::kLib, "MediaPlayerAction", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<c::Play>("Play")
          .unit<c::Pause>("Pause")
          .variant<c::Seek>(
              "Seek", {},
              json::fields<c::Seek>().field("seconds", &c::Seek::seconds, json::required).ignore_unknown_keys())
          .unit<c::PictureInPicture>("PictureInPicture")
          .unit<c::VideoWindow>("VideoWindow")
          .unit<c::Show>("Show")
          .unit<c::Close>("Close")
          .build();
  return decl;
}
}  // namespace media_player_action

namespace video_window_action {
// Mute carries the wanted state in muted, so one variant covers both directions, while Play and
// Pause are two separate tags. The alias c picks this union's own Play, Pause, Seek and Close,
// which are other types than those of MediaPlayerAction.
NOMVEL_JSON_TYPE(VideoWindowAction) {
  namespace c = video_window_action;
  static const auto& decl =
      json::tagged_union<VideoWindowAction>(modules::kLib, "VideoWindowAction", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<c::Play>("Play")
          .unit<c::Pause>("Pause")
          .variant<c::Seek>(
              "Seek", {},
              json::fields<c::Seek>().field("seconds", &c::Seek::seconds, json::required).ignore_unknown_keys())
          .variant<c::Mute>(
              "Mute", {}, json::fields<c::Mute>().field("muted", &c::Mute::muted, json::required).ignore_unknown_keys())
          .unit<c::Back>("Back")
          .unit<c::Close>("Close")
          .build();
  return decl;
}
}  // namespace video_window_action

namespace blocker_site_action {
// Pause and SetHideEnabled state the wanted result in paused and enabled instead of asking for a
// toggle, so sending the same action twice asks for the same state. SetHideEnabled and RemoveHide
// address one entry by id, and SaveSelection needs both its session and its selection.
NOMVEL_JSON_TYPE(BlockerSiteAction) {
  namespace c = blocker_site_action;
  static const auto& decl =
      json::tagged_union<BlockerSiteAction>(modules::kLib, "BlockerSiteAction", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::SaveSelection>("SaveSelection", {},
                                     json::fields<c::SaveSelection>()
                                         .field("session", &c::SaveSelection::session, json::required)
                                         .field("selection", &c::SaveSelection::selection, json::required))
          .unit<c::Retry>("Retry")
          .variant<c::Pause>("Pause", {}, json::fields<c::Pause>().field("paused", &c::Pause::paused, json::required))
          .variant<c::SetHideEnabled>("SetHideEnabled", {},
                                      json::fields<c::SetHideEnabled>()
                                          .field("id", &c::SetHideEnabled::id, json::required)
                                          .field("enabled", &c::SetHideEnabled::enabled, json::required))
          .variant<c::RemoveHide>("RemoveHide", {},
                                  json::fields<c::RemoveHide>().field("id", &c::RemoveHide::id, json::required))
          .build();
  return decl;
}
}  // namespace blocker_site_action

namespace blocker_picker_action {
// Start is the one action without a session; Read, Preview and Stop must each say which session
// they mean, and a missing key does not fit the shape.
NOMVEL_JSON_TYPE(BlockerPickerAction) {
  namespace c = blocker_picker_action;
  static const auto& decl =
      json::tagged_union<BlockerPickerAction>(modules::kLib, "BlockerPickerAction", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<c::Start>("Start")
          .variant<c::Read>("Read", {}, json::fields<c::Read>().field("session", &c::Read::session, json::required))
          .variant<c::Preview>("Preview", {},
                               json::fields<c::Preview>()
                                   .field("session", &c::Preview::session, json::required)
                                   .field("enabled", &c::Preview::enabled, json::required))
          .variant<c::Stop>("Stop", {}, json::fields<c::Stop>().field("session", &c::Stop::session, json::required))
          .build();
  return decl;
}
}  // namespace blocker_picker_action

namespace work_pane_target {
// The tag decides whether the target is a tab, given by id, or an address, given by url. In the
// second case url is both the value of kind and a key of its own, which does not clash because the
// tag key is kind.
NOMVEL_JSON_TYPE(WorkPaneTarget) {
  namespace c = work_pane_target;
  static const auto& decl =
      json::tagged_union<WorkPaneTarget>(modules::kLib, "WorkPaneTarget", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::Tab>("Tab", {},
                           json::fields<c::Tab>().field("id", &c::Tab::id, json::required).ignore_unknown_keys())
          .variant<c::Url>("Url", {},
                           json::fields<c::Url>().field("url", &c::Url::url, json::required).ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace work_pane_target

namespace space_icon_view {
// An icon is either an index or a text, never both: kind symbol is read with index and kind emoji
// with text. Since unknown keys are ignored, a stray text beside a symbol's index is passed over.
NOMVEL_JSON_TYPE(SpaceIconView) {
  namespace c = space_icon_view;
  static const auto& decl =
      json::tagged_union<SpaceIconView>(modules::kLib, "SpaceIconView", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::Symbol>(
              "Symbol", {},
              json::fields<c::Symbol>().field("index", &c::Symbol::index, json::required).ignore_unknown_keys())
          .variant<c::Emoji>(
              "Emoji", {},
              json::fields<c::Emoji>().field("text", &c::Emoji::text, json::required).ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace space_icon_view

namespace space_theme_view {
// Preset sends only an id, while Custom sends the seeds themselves. How many seeds there may be is
// not limited by this declaration.
NOMVEL_JSON_TYPE(SpaceThemeView) {
  namespace c = space_theme_view;
  static const auto& decl =
      json::tagged_union<SpaceThemeView>(modules::kLib, "SpaceThemeView", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<c::Preset>(
              "Preset", {}, json::fields<c::Preset>().field("id", &c::Preset::id, json::required).ignore_unknown_keys())
          .variant<c::Custom>(
              "Custom", {},
              json::fields<c::Custom>().field("seeds", &c::Custom::seeds, json::required).ignore_unknown_keys())
          .build();
  return decl;
}
}  // namespace space_theme_view

}  // namespace nomvel::ipc
