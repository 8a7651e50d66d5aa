/*
 * Describes the tab switcher and launcher panel records as JSON and holds the small rules that
 * decide whether their messages count. A switcher action first has its session text and tab id
 * checked by tab_switcher_action_check, which yields the session number that SwitcherSession::take
 * compares with its own. For the panel, revisions and session ids are texts made by
 * panel_counter_text, and an idle intent is matched against the current revision text. Tool kinds
 * map to command names, and a requested panel height is brought into its range.
 */
#include "nomvel/ipc/launcher.hpp"

#include <algorithm>
#include <type_traits>

#include "module_paths.hpp"
#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/json/declare.hpp"
#include "rect_record.hpp"

namespace nomvel::ipc {

using json::required;

NOMVEL_JSON_TYPE(TabSwitcherEntry) {
  using T = TabSwitcherEntry;
  static const auto& decl = json::record<T>(modules::kLib, "TabSwitcherEntry")
                                .field("tab_id", &T::tab_id, required)
                                .field("title", &T::title, required)
                                .field("url_host", &T::url_host, required)
                                .field("favicon", &T::favicon, required)
                                .field("preview_url", &T::preview_url, required)
                                .field("active", &T::active, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(TabSwitcherState) {
  using T = TabSwitcherState;
  static const auto& decl = json::record<T>(modules::kLib, "TabSwitcherState")
                                .field("session_id", &T::session_id, required)
                                .field("window_id", &T::window_id, required)
                                .field("entries", &T::entries, required)
                                .field("selected", &T::selected, required)
                                .field("keyboard", &T::keyboard, required)
                                .build();
  return decl;
}

std::expected<std::uint64_t, TabSwitcherActionRefusal> tab_switcher_action_check(std::string_view session_id,
                                                                                 const TabSwitcherAction& action) {
  // The length is tested before the text is read, so an overlong id is refused without being
  // parsed. Both failures end as SessionIdNotCanonical.
  const auto number =
      session_id.size() <= kMaxSwitcherSessionDigits ? core::read_canonical_decimal(session_id) : std::nullopt;
  if (!number) return std::unexpected(TabSwitcherActionRefusal::SessionIdNotCanonical);
  // Stays null for an action other than Activate or CloseTab, and the length rule is then skipped.
  const std::string* tab_id = nullptr;
  if (const auto* a = std::get_if<tab_switcher_action::Activate>(&action)) tab_id = &a->tab_id;
  if (const auto* c = std::get_if<tab_switcher_action::CloseTab>(&action)) tab_id = &c->tab_id;
  if (tab_id != nullptr && tab_id->size() > kMaxSwitcherTabIdBytes) {
    return std::unexpected(TabSwitcherActionRefusal::TabIdTooLong);
  }
  return *number;
}

// CloseTab is left out on purpose of the rule: after it, the session stays open and can take
// further actions.
bool tab_switcher_action_ends_session(const TabSwitcherAction& action) {
  return std::holds_alternative<tab_switcher_action::Commit>(action) ||
         std::holds_alternative<tab_switcher_action::Cancel>(action) ||
         std::holds_alternative<tab_switcher_action::NewTab>(action) ||
         std::holds_alternative<tab_switcher_action::Activate>(action);
}

// True means the caller may act on the action. The session closes with the first ending action: if
// session 7 takes Commit, a following Cancel for 7 returns false, so one session cannot end twice.
bool SwitcherSession::take(std::uint64_t session, const TabSwitcherAction& action) {
  // An action that names another session is refused without changing open_, so a late message
  // cannot close the current session.
  if (!open_ || session != id_) return false;
  if (tab_switcher_action_ends_session(action)) open_ = false;
  return true;
}

// The views point at string literals and stay valid for the whole run.
std::string_view tool_menu_command(ToolKind tool) {
  switch (tool) {
    case ToolKind::Notes:
      return "browser.notes";
    case ToolKind::Tasks:
      return "browser.tasks";
    case ToolKind::Ai:
      return "tool.ai";
    case ToolKind::History:
      return "browser.history";
    case ToolKind::Downloads:
      return "browser.downloads";
    case ToolKind::Bookmarks:
      return "tool.bookmarks";
    // Leaves the switch for the return below it, which also gives a value outside the listed kinds
    // a defined answer.
    case ToolKind::Time:
      break;
  }
  return "browser.time";
}

// Both counters begin as the text for 0 from the same function that formats later values, so even
// the first comparison is between texts of one form.
PanelState::PanelState() : revision(panel_counter_text(0)), session_id(panel_counter_text(0)) {}
PanelState::~PanelState() = default;
PanelState::PanelState(const PanelState&) = default;
PanelState::PanelState(PanelState&&) noexcept = default;
PanelState& PanelState::operator=(const PanelState&) = default;
PanelState& PanelState::operator=(PanelState&&) noexcept = default;
bool operator==(const PanelState&, const PanelState&) = default;

NOMVEL_JSON_TYPE(PanelState) {
  using T = PanelState;
  static const auto& decl = json::record<T>(modules::kLib, "PanelState")
                                .field("switcher", &T::switcher, required)
                                .field("window_id", &T::window_id, required)
                                .field("revision", &T::revision, required)
                                .field("session_id", &T::session_id, required)
                                .field("visible", &T::visible, required)
                                .field("profile_id", &T::profile_id, required)
                                .field("profile_name", &T::profile_name, required)
                                .field("space_id", &T::space_id, required)
                                .field("error", &T::error, required)
                                .field("corner_radius", &T::corner_radius, required)
                                .field("seed", &T::seed, required)
                                .field("seed_tab", &T::seed_tab, required)
                                .build();
  return decl;
}

std::string panel_counter_text(std::uint64_t value) { return core::fixed_hex_lower(value, kPanelCounterDigits); }

// An idle intent counts only for a hidden panel that has not moved on. If the intent names one
// revision and the panel has since taken another, the texts differ and it is ignored.
bool panel_idle_applies(const panel_intent::Idle& idle, const PanelState& current) {
  return !current.visible && idle.revision == current.revision;
}

NOMVEL_JSON_TYPE(PanelRect) {
  using T = PanelRect;
  static const auto& decl = detail::rect_record<T>(modules::kLib, "PanelRect");
  return decl;
}

NOMVEL_JSON_TYPE(PanelLayout) {
  using T = PanelLayout;
  // Unlike PanelState, this record is declared to ignore unknown keys, so an extra key beside
  // these three does not matter.
  static const auto& decl = json::record<T>(modules::kLib, "PanelLayout")
                                .field("height", &T::height, required)
                                .field("field", &T::field, required)
                                .field("sheet", &T::sheet, required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// The result lies between the two limits. A height at or below the minimum gives the minimum, and
// positive infinity gives the maximum.
double panel_height_applied(double height) {
  // Written so that a NaN, which the check refuses before this, could not reach the window as its height.
  if (!(height > kMinPanelHeight)) return kMinPanelHeight;
  return std::min(height, kMaxPanelHeight);
}

}  // namespace nomvel::ipc
