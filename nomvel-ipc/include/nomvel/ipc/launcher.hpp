#pragma once
// The launcher (module "nomvel_ipc"): a small window of its own whose web view has the label "panel". Its state as
// native sends it, the layout its content reports, and the tab switcher it shows, with the rules that decide which
// of the content's requests native acts on. `PanelIntent`, `ToolKind` and `TabSwitcherAction` are call records.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// ---- The tab switcher -----------------------------------------------------------------------------------------------

struct TabSwitcherEntry {
  std::string tab_id;
  std::string title;
  std::string url_host;
  std::optional<IconRef> favicon;
  std::optional<std::string> preview_url;  // the address of the tab's preview picture
  bool active = false;                     // the tab is its window's active tab
  friend bool operator==(const TabSwitcherEntry&, const TabSwitcherEntry&) = default;
};
NOMVEL_JSON_TYPE(TabSwitcherEntry);

struct TabSwitcherState {
  std::string session_id;  // the decimal text of the session's number; every action names it
  std::string window_id;
  std::vector<TabSwitcherEntry> entries;
  std::uint32_t selected = 0;  // an index into `entries`
  bool keyboard = false;
  friend bool operator==(const TabSwitcherState&, const TabSwitcherState&) = default;
};
NOMVEL_JSON_TYPE(TabSwitcherState);

// A session number's text is at most the 20 digits of 2^64 - 1.
inline constexpr std::size_t kMaxSwitcherSessionDigits = 20;
inline constexpr std::size_t kMaxSwitcherTabIdBytes = 64;

enum class TabSwitcherActionRefusal : std::uint8_t {
  // `sessionId` is not the canonical decimal text of an unsigned 64-bit number: empty, a sign, a leading zero, a
  // character that is not a digit, or a value past 2^64 - 1.
  SessionIdNotCanonical,
  // The `tab_id` of `activate` or `close_tab` is longer than 64 bytes.
  TabIdTooLong,
};

// The session number that `session_id` names, when the action may be taken up at all.
std::expected<std::uint64_t, TabSwitcherActionRefusal> tab_switcher_action_check(std::string_view session_id,
                                                                                 const TabSwitcherAction& action);

// `commit`, `cancel`, `new_tab` and `activate` leave the switcher; the other actions keep it open.
bool tab_switcher_action_ends_session(const TabSwitcherAction& action);

// One presentation of the switcher. An action is acted on only while its session is current and open: an action
// naming another session, and every action after a session-ending one, has no effect.
class SwitcherSession {
 public:
  explicit SwitcherSession(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const { return id_; }
  bool open() const { return open_; }
  // Whether `action` is to be acted on; a session-ending action that is acted on ends the session.
  bool take(std::uint64_t session, const TabSwitcherAction& action);

 private:
  std::uint64_t id_;
  bool open_ = true;
};

// ---- The launcher ---------------------------------------------------------------------------------------------------

// The menu command that an `open` intent runs in the browser window the launcher serves: "browser.notes",
// "browser.tasks", "tool.ai", "browser.history", "browser.downloads", "tool.bookmarks" or "browser.time".
std::string_view tool_menu_command(ToolKind tool);

inline constexpr std::uint16_t kPanelCornerRadius = 8;
// The launcher's height when it is presented afresh for a search from the switcher.
inline constexpr double kPanelSearchHeight = 250.0;
// Native sizes the launcher window to the height its content asks for, held within these.
inline constexpr double kMinPanelHeight = 56.0;
inline constexpr double kMaxPanelHeight = 600.0;

// The launcher's state as native sends it to its content.
struct PanelState {
  std::optional<TabSwitcherState> switcher;  // while the launcher shows the switcher
  std::optional<std::string> window_id;      // the browser window the launcher serves
  std::string revision;                      // `panel_counter_text` of the state's revision
  std::string session_id;                    // `panel_counter_text` of the presentation session
  bool visible = false;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_name;
  std::optional<std::string> space_id;
  // Set, with `visible` false, when the session or revision counter stands at its maximum and cannot advance.
  bool error = false;
  std::uint16_t corner_radius = kPanelCornerRadius;
  std::optional<std::string> seed;      // the address the launcher opens on when it edits the current page's
  std::optional<std::string> seed_tab;  // the tab whose address is being edited: no destination of its own

  PanelState();
  ~PanelState();
  PanelState(const PanelState&);
  PanelState(PanelState&&) noexcept;
  PanelState& operator=(const PanelState&);
  PanelState& operator=(PanelState&&) noexcept;
  friend bool operator==(const PanelState&, const PanelState&);
};
NOMVEL_JSON_TYPE(PanelState);

// A launcher counter (its revision or its presentation session): a 64-bit value as 16 lower-case hexadecimal digits,
// zero-padded, as the launcher's content echoes it back.
inline constexpr std::size_t kPanelCounterDigits = 16;
std::string panel_counter_text(std::uint64_t value);

// Whether native acts on the content's `idle`: only while the launcher is not visible, and only when it names the
// revision of the current state; any other `idle` is ignored.
bool panel_idle_applies(const panel_intent::Idle& idle, const PanelState& current);

// A rectangle in the launcher's own coordinates: CSS pixels from the top-left of its window.
struct PanelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const PanelRect&, const PanelRect&) = default;
};
NOMVEL_JSON_TYPE(PanelRect);
NOMVEL_JSON_HOLDS_REALS(PanelRect);

// What the launcher's content shows: the height it needs, the search field and the results sheet, if any.
struct PanelLayout {
  double height = 0;
  PanelRect field;
  std::optional<PanelRect> sheet;
  friend bool operator==(const PanelLayout&, const PanelLayout&) = default;
};
NOMVEL_JSON_TYPE(PanelLayout);
NOMVEL_JSON_HOLDS_REALS(PanelLayout);

// The window height native applies for a layout's `height`, which the layout check has already bounded: held within
// 56 and 600.
double panel_height_applied(double height);

namespace events {
inline constexpr std::string_view kPanelStatePage = "nomvel:panel-state";
}  // namespace events

}  // namespace nomvel::ipc
