#pragma once
// The call records that the browser's surfaces send to the native side (module "nomvel_ipc"): one tagged record per
// surface, its tag naming the request and its other members the request's fields. Each is read only from the
// front-end; its field and variant tables are the names below, in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// How far back from now a history page reaches, or a history clear removes.
enum class HistoryRange : std::uint8_t { Hour, Day, Week, Everything };
NOMVEL_JSON_TYPE(HistoryRange);

// Why a history call got no answer: the body of the time and zoom calls' failures under its own name.
enum class HistoryError : std::uint8_t { Invalid, Unavailable, Capacity };
NOMVEL_JSON_TYPE(HistoryError);

// How far back a clearing of browsing data reaches.
enum class BrowsingDataRange : std::uint8_t { Hour, Day, Week, FourWeeks, Everything };
NOMVEL_JSON_TYPE(BrowsingDataRange);

// The destinations the launcher can hand to the browser.
enum class ToolKind : std::uint8_t { Notes, Tasks, Ai, History, Downloads, Bookmarks, Time };
NOMVEL_JSON_TYPE(ToolKind);

// HistoryCall (tag "kind").
namespace history_call {
struct Page {
  std::string query;
  HistoryRange range = HistoryRange::Hour;
  std::optional<std::string> before;
  std::uint16_t limit = 0;
  friend bool operator==(const Page&, const Page&) = default;
};
struct Forget {
  std::vector<std::string> urls;
  friend bool operator==(const Forget&, const Forget&) = default;
};
struct Clear {
  HistoryRange range = HistoryRange::Hour;
  friend bool operator==(const Clear&, const Clear&) = default;
};
// Made only by the shell, for a browsing-data clear over a bounded range: removes the visits at or after `since`
// (Unix seconds). Never written, and refused when read.
struct ClearSince {
  std::int64_t since = 0;
  friend bool operator==(const ClearSince&, const ClearSince&) = default;
};
struct ClosedTabs {
  friend bool operator==(const ClosedTabs&, const ClosedTabs&) = default;
};
struct ReopenClosed {
  std::string id;
  friend bool operator==(const ReopenClosed&, const ReopenClosed&) = default;
};
using HistoryCall = std::variant<history_call::Page, history_call::Forget, history_call::Clear,
                                 history_call::ClearSince, history_call::ClosedTabs, history_call::ReopenClosed>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(HistoryCall);
}  // namespace history_call
using history_call::HistoryCall;

// BookmarkCall (tag "kind").
namespace bookmark_call {
struct List {
  std::optional<std::string> folder;
  friend bool operator==(const List&, const List&) = default;
};
struct Reveal {
  std::string id;
  friend bool operator==(const Reveal&, const Reveal&) = default;
};
struct Search {
  std::string query;
  friend bool operator==(const Search&, const Search&) = default;
};
struct AddFolder {
  std::optional<std::string> parent;
  std::string title;
  friend bool operator==(const AddFolder&, const AddFolder&) = default;
};
struct AddLink {
  std::optional<std::string> parent;
  std::string title;
  std::string url;
  friend bool operator==(const AddLink&, const AddLink&) = default;
};
struct Rename {
  std::string id;
  std::string title;
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct Move {
  std::string id;
  std::optional<std::string> parent;
  std::uint32_t index = 0;
  friend bool operator==(const Move&, const Move&) = default;
};
struct Remove {
  std::string id;
  friend bool operator==(const Remove&, const Remove&) = default;
};
using BookmarkCall =
    std::variant<bookmark_call::List, bookmark_call::Reveal, bookmark_call::Search, bookmark_call::AddFolder,
                 bookmark_call::AddLink, bookmark_call::Rename, bookmark_call::Move, bookmark_call::Remove>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(BookmarkCall);
}  // namespace bookmark_call
using bookmark_call::BookmarkCall;

// BrowsingDataCall (tag "kind").
namespace browsing_data_call {
struct Clear {
  BrowsingDataRange range = BrowsingDataRange::Hour;
  bool history = false;
  bool cookies = false;
  bool cache = false;
  bool downloads = false;
  friend bool operator==(const Clear&, const Clear&) = default;
};
struct Sites {
  friend bool operator==(const Sites&, const Sites&) = default;
};
struct ForgetSite {
  std::string site;
  friend bool operator==(const ForgetSite&, const ForgetSite&) = default;
};
struct ForgetPage {
  std::string origin;
  friend bool operator==(const ForgetPage&, const ForgetPage&) = default;
};
using BrowsingDataCall = std::variant<browsing_data_call::Clear, browsing_data_call::Sites,
                                      browsing_data_call::ForgetSite, browsing_data_call::ForgetPage>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(BrowsingDataCall);
}  // namespace browsing_data_call
using browsing_data_call::BrowsingDataCall;

// PanelIntent (tag "type").
namespace panel_intent {
struct Idle {
  std::string revision;
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Search {
  friend bool operator==(const Search&, const Search&) = default;
};
struct Dismiss {
  friend bool operator==(const Dismiss&, const Dismiss&) = default;
};
struct Open {
  ToolKind tool = ToolKind::Notes;
  friend bool operator==(const Open&, const Open&) = default;
};
using PanelIntent = std::variant<panel_intent::Idle, panel_intent::Search, panel_intent::Dismiss, panel_intent::Open>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(PanelIntent);
}  // namespace panel_intent
using panel_intent::PanelIntent;

// SearchAction (tag "type").
namespace search_action {
struct OpenNote {
  std::string id;
  friend bool operator==(const OpenNote&, const OpenNote&) = default;
};
struct ActivateTab {
  std::string id;
  friend bool operator==(const ActivateTab&, const ActivateTab&) = default;
};
struct OpenUrl {
  std::string url;
  friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
struct RunCommand {
  std::string id;
  friend bool operator==(const RunCommand&, const RunCommand&) = default;
};
using SearchAction = std::variant<search_action::OpenNote, search_action::ActivateTab, search_action::OpenUrl,
                                  search_action::RunCommand>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(SearchAction);
}  // namespace search_action
using search_action::SearchAction;

// TabSwitcherAction (tag "type").
namespace tab_switcher_action {
struct Step {
  bool reverse = false;
  friend bool operator==(const Step&, const Step&) = default;
};
struct Select {
  std::uint32_t index = 0;
  friend bool operator==(const Select&, const Select&) = default;
};
struct Commit {
  friend bool operator==(const Commit&, const Commit&) = default;
};
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
struct NewTab {
  friend bool operator==(const NewTab&, const NewTab&) = default;
};
struct Activate {
  std::string tab_id;
  friend bool operator==(const Activate&, const Activate&) = default;
};
struct CloseTab {
  std::string tab_id;
  friend bool operator==(const CloseTab&, const CloseTab&) = default;
};
using TabSwitcherAction =
    std::variant<tab_switcher_action::Step, tab_switcher_action::Select, tab_switcher_action::Commit,
                 tab_switcher_action::Cancel, tab_switcher_action::Close, tab_switcher_action::NewTab,
                 tab_switcher_action::Activate, tab_switcher_action::CloseTab>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(TabSwitcherAction);
}  // namespace tab_switcher_action
using tab_switcher_action::TabSwitcherAction;

// MediaPlayerAction (tag "kind").
namespace media_player_action {
struct Play {
  friend bool operator==(const Play&, const Play&) = default;
};
struct Pause {
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct Seek {
  double seconds = 0.0;
  friend bool operator==(const Seek&, const Seek&) = default;
};
struct PictureInPicture {
  friend bool operator==(const PictureInPicture&, const PictureInPicture&) = default;
};
struct VideoWindow {
  friend bool operator==(const VideoWindow&, const VideoWindow&) = default;
};
struct Show {
  friend bool operator==(const Show&, const Show&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
using MediaPlayerAction = std::variant<media_player_action::Play, media_player_action::Pause, media_player_action::Seek,
                                       media_player_action::PictureInPicture, media_player_action::VideoWindow,
                                       media_player_action::Show, media_player_action::Close>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(MediaPlayerAction);
NOMVEL_JSON_HOLDS_REALS(MediaPlayerAction);
}  // namespace media_player_action
using media_player_action::MediaPlayerAction;

// VideoWindowAction (tag "kind").
namespace video_window_action {
struct Play {
  friend bool operator==(const Play&, const Play&) = default;
};
struct Pause {
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct Seek {
  double seconds = 0.0;
  friend bool operator==(const Seek&, const Seek&) = default;
};
struct Mute {
  bool muted = false;
  friend bool operator==(const Mute&, const Mute&) = default;
};
struct Back {
  friend bool operator==(const Back&, const Back&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
using VideoWindowAction =
    std::variant<video_window_action::Play, video_window_action::Pause, video_window_action::Seek,
                 video_window_action::Mute, video_window_action::Back, video_window_action::Close>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(VideoWindowAction);
NOMVEL_JSON_HOLDS_REALS(VideoWindowAction);
}  // namespace video_window_action
using video_window_action::VideoWindowAction;

// BlockerSiteAction (tag "kind").
namespace blocker_site_action {
struct SaveSelection {
  std::string session;
  std::string selection;
  friend bool operator==(const SaveSelection&, const SaveSelection&) = default;
};
struct Retry {
  friend bool operator==(const Retry&, const Retry&) = default;
};
struct Pause {
  bool paused = false;
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct SetHideEnabled {
  std::string id;
  bool enabled = false;
  friend bool operator==(const SetHideEnabled&, const SetHideEnabled&) = default;
};
struct RemoveHide {
  std::string id;
  friend bool operator==(const RemoveHide&, const RemoveHide&) = default;
};
using BlockerSiteAction =
    std::variant<blocker_site_action::SaveSelection, blocker_site_action::Retry, blocker_site_action::Pause,
                 blocker_site_action::SetHideEnabled, blocker_site_action::RemoveHide>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(BlockerSiteAction);
}  // namespace blocker_site_action
using blocker_site_action::BlockerSiteAction;

// BlockerPickerAction (tag "kind").
namespace blocker_picker_action {
struct Start {
  friend bool operator==(const Start&, const Start&) = default;
};
struct Read {
  std::string session;
  friend bool operator==(const Read&, const Read&) = default;
};
struct Preview {
  std::string session;
  bool enabled = false;
  friend bool operator==(const Preview&, const Preview&) = default;
};
struct Stop {
  std::string session;
  friend bool operator==(const Stop&, const Stop&) = default;
};
using BlockerPickerAction = std::variant<blocker_picker_action::Start, blocker_picker_action::Read,
                                         blocker_picker_action::Preview, blocker_picker_action::Stop>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(BlockerPickerAction);
}  // namespace blocker_picker_action
using blocker_picker_action::BlockerPickerAction;

// WorkPaneTarget (tag "kind").
namespace work_pane_target {
struct Tab {
  std::string id;
  friend bool operator==(const Tab&, const Tab&) = default;
};
struct Url {
  std::string url;
  friend bool operator==(const Url&, const Url&) = default;
};
using WorkPaneTarget = std::variant<work_pane_target::Tab, work_pane_target::Url>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(WorkPaneTarget);
}  // namespace work_pane_target
using work_pane_target::WorkPaneTarget;

// SpaceIconView (tag "kind").
namespace space_icon_view {
struct Symbol {
  std::uint8_t index = 0;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};
struct Emoji {
  std::string text;
  friend bool operator==(const Emoji&, const Emoji&) = default;
};
using SpaceIconView = std::variant<space_icon_view::Symbol, space_icon_view::Emoji>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(SpaceIconView);
}  // namespace space_icon_view
using space_icon_view::SpaceIconView;

// SpaceThemeView (tag "kind").
namespace space_theme_view {
struct Preset {
  std::string id;
  friend bool operator==(const Preset&, const Preset&) = default;
};
struct Custom {
  std::string seeds;
  friend bool operator==(const Custom&, const Custom&) = default;
};
using SpaceThemeView = std::variant<space_theme_view::Preset, space_theme_view::Custom>;
// Declared beside the alternatives, where argument-dependent lookup finds it.
NOMVEL_JSON_TYPE(SpaceThemeView);
}  // namespace space_theme_view
using space_theme_view::SpaceThemeView;

}  // namespace nomvel::ipc
