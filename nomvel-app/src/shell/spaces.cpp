/*
 * Carries out the commands on spaces and answers two requests for lists of tabs.
 * answer_spaces_call checks the window and the spaces named, then hands each command to its
 * handler, which changes the tables in the shell state. Changing the shown space goes through
 * switch_window_space, and finish_switch must follow it to commit the change and close a blank tab
 * left behind. space_memory ties these together: it holds the last space of each profile and the
 * last active tab of each space, and a switch reads it to choose the tab to show. The list
 * requests reply with JSON text.
 */
#include "nomvel/app/shell/spaces.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/favicon_warm_up.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/app/shell/work_pane.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

namespace {
namespace spaces_call {

core::ItemPlacement section_of(SpaceId space, core::ItemSection section) {
  return core::ItemPlacement::in_space(space, section);
}

// An unknown space gives false just as one of another profile does, so callers need no separate
// check that it exists.
bool space_of_profile(const ShellState& state, SpaceId space, ProfileId profile) {
  const core::Space* found = core::space_list_get(state.tables.spaces, space);
  return found != nullptr && found->profile == profile;
}

// Every tab under the placement, depth first through folders, whichever window holds it.
std::vector<ItemId> all_tabs_under(const ShellState& state, const core::ItemPlacement& placement) {
  std::vector<ItemId> out;
  const auto& items = state.tables.items;
  // An id that is not a tab is taken as a folder and its children are walked. The lambda gets
  // itself as an argument because it has no name to call inside its own body.
  const auto walk = [&](const auto& self, std::span<const ItemId> list) -> void {
    for (const ItemId id : list) {
      if (core::items_tab(items, id) != nullptr) {
        out.push_back(id);
      } else {
        self(self, core::items_children(items, id));
      }
    }
  };
  walk(walk, core::items_root_children(items, placement));
  return out;
}

// The first of the focused window's Pinned, then Today tabs of the space, through folders.
std::optional<ItemId> first_tab_of(const ShellState& state, SpaceId space) {
  const auto tabs = tabs_of_space(state, space);
  if (tabs.empty()) return std::nullopt;
  return tabs.front();
}

// While a tool view covers the window (and no replay runs), the command waits for the browser to show again.
std::optional<OperationAnswer> park_for_tool_view(ShellState& state, TabLifecycle& life, ParkedTabCommand command) {
  // A replay has to pass even while the tool view still counts as shown, or the parked command
  // would be parked again instead of carried out.
  const ToolViewFacts facts = life.model.tool_view(state);
  if (!facts.shown || facts.replaying) return std::nullopt;
  return life.model.park_and_return_to_browsing(state, std::move(command));
}

// Commits the switch and closes the blank tab it left: the native flags of both.
std::uint8_t finish_switch(ShellState& state, TabLifecycle& life, const SpaceSwitch& done) {
  std::uint8_t flags = life.model.commit_shell_changes(state);
  // By now the window's active item is no longer this tab, so closing it does not take away what
  // the window shows.
  if (done.close_previous && done.previous) flags |= close_any_tab(state, life, *done.previous);
  return flags;
}

OperationAnswer create_space(ShellState& state, TabLifecycle& life, const RegularWindow& window,
                             const space_command::Create& call) {
  if (!core::space_look_is_valid(call.look)) return answers::kInvalidInput;
  const std::size_t count = core::space_list_of_profile(state.tables.spaces, window.profile).size();
  if (count >= core::kMaxSpacesPerProfile) return answers::kItemLimit;
  // A name that normalizes to nothing is replaced by the default prefix and the next count: with
  // two spaces in the profile, the new one gets the number 3.
  const std::string name = core::normalize_space_name(call.name)
                               .value_or(std::string(kDefaultSpaceNamePrefix) + std::to_string(count + 1));
  const auto id = create_space_with_fresh_id(state.tables.spaces, name, window.profile, call.look);
  // The space is in the table before the switch begins, so it stays there even if the switch is
  // parked behind a tool view.
  return id ? switch_space(state, life, *id) : answers::kItemLimit;
}

OperationAnswer update_space(ShellState& state, const space_command::Update& call) {
  const auto name = core::normalize_space_name(call.name);
  // Unlike in create_space, a name that normalizes to nothing is refused here, and the space keeps
  // the one it has.
  if (!core::space_look_is_valid(call.look) || !name) return answers::kInvalidInput;
  if (!core::space_list_update(state.tables.spaces, call.space, *name, call.look)) return answers::kUnchanged;
  advance_layout_revision(state);
  return answers::kApplied;
}

OperationAnswer reorder_space(ShellState& state, const space_command::Reorder& call) {
  if (!core::space_list_reorder(state.tables.spaces, call.space, call.before)) return answers::kUnchanged;
  advance_layout_revision(state);
  return answers::kApplied;
}

// Only the sign of the step counts: 3 moves to the next space just as 1 does. There is no
// wrapping, so a step past the first or last space changes nothing.
OperationAnswer step_space(ShellState& state, TabLifecycle& life, const RegularWindow& window, std::int8_t step) {
  if (step == 0) return answers::kUnchanged;
  const auto spaces = core::space_list_of_profile(state.tables.spaces, window.profile);
  const auto at = std::ranges::find(spaces, window.active_space);
  if (at == spaces.end()) return answers::kUnchanged;
  if (step > 0 && std::next(at) == spaces.end()) return answers::kUnchanged;
  if (step < 0 && at == spaces.begin()) return answers::kUnchanged;
  return switch_space(state, life, step > 0 ? *std::next(at) : *std::prev(at));
}

// Refused while another window shows the space, and for the last space of the profile. If the
// focused window shows it, that window moves away first; then the contents, the space itself and
// what is remembered about it go, in that order. The space must belong to the window's profile,
// which answer_spaces_call has checked.
OperationAnswer delete_space(ShellState& state, TabLifecycle& life, const RegularWindow& window, SpaceId space) {
  for (const auto& [number, record] : state.tables.windows.records) {
    if (number != state.tables.focused_window && record.active_space == space) return answers::kInvalidScope;
  }
  const auto spaces = core::space_list_of_profile(state.tables.spaces, window.profile);
  if (spaces.size() <= 1) return answers::kInvalidInput;
  std::uint8_t flags = 0;
  if (window.active_space == space) {
    if (focused_tool_surface(state) == ToolView::Work) return answers::kInvalidScope;
    const auto at = std::ranges::find(spaces, space);
    // Takes the following space, or the one before when the last is deleted: of A, B and C,
    // deleting B leads to C and deleting C leads to B. The size check above guarantees such a
    // neighbour.
    const SpaceId next = std::next(at) != spaces.end() ? *std::next(at) : *std::prev(at);
    const SpaceSwitch done = switch_window_space(state, life, next);
    flags |= finish_switch(state, life, done);
  }
  // Favorites entries first (a folder goes with its contents), then every tab of the two sections, then whatever
  // folders are left there.
  const auto favorites = core::items_root_children(state.tables.items, core::ItemPlacement::favorites(space));
  // The loop runs over a copy, because closing an entry changes the list of root children it came
  // from.
  for (const ItemId entry : std::vector<ItemId>(favorites.begin(), favorites.end())) {
    flags |= close_any_tab(state, life, entry);
  }
  for (const auto section : {core::ItemSection::Pinned, core::ItemSection::Today}) {
    for (const ItemId tab : all_tabs_under(state, section_of(space, section))) flags |= close_any_tab(state, life, tab);
    const auto rest = core::items_root_children(state.tables.items, section_of(space, section));
    for (const ItemId entry : std::vector<ItemId>(rest.begin(), rest.end())) {
      static_cast<void>(core::items_remove_subtree(state.tables.items, entry));
    }
  }
  // Closed tabs that remember this space are dropped with it, as there would be no space to bring
  // them back to.
  std::erase_if(state.tables.recently_closed, [&](const core::BoundedClosedTab& tab) { return tab.space == space; });
  static_cast<void>(core::space_list_delete(state.tables.spaces, space));
  auto& memory = state.space_memory;
  // Without this, a later lookup in the memory could lead to a space or an active tab that no
  // longer exists.
  std::erase_if(memory.last_space, [&](const auto& entry) { return entry.second == space; });
  memory.last_active.erase(space);
  flags |= life.model.commit_shell_changes(state);
  advance_layout_revision(state);
  return outcome_from_native_flags(flags);
}

// The space a variant names must be the window's profile's.
bool names_foreign_space(const ShellState& state, const RegularWindow& window, const SpaceCommand& call) {
  // A space that does not exist counts as foreign too. Create and Step name no space, Reorder may
  // name two, and any other alternative must have a member called space, or the last branch does
  // not compile.
  const auto foreign = [&](SpaceId space) { return !space_of_profile(state, space, window.profile); };
  return std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, space_command::Create> || std::is_same_v<V, space_command::Step>) {
          return false;
        } else if constexpr (std::is_same_v<V, space_command::Reorder>) {
          return foreign(variant.space) || (variant.before && foreign(*variant.before));
        } else {
          return foreign(variant.space);
        }
      },
      call);
}

}  // namespace spaces_call
}  // namespace

// Writes the focused window's space and active tab into the memory. A window without an active tab
// erases the space's entry, so that coming back does not bring up a tab remembered from earlier.
void remember_window_focus(ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return;
  auto& memory = state.space_memory;
  memory.last_space.insert_or_assign(window->profile, window->active_space);
  if (window->active_item) {
    memory.last_active.insert_or_assign(window->active_space, *window->active_item);
  } else {
    memory.last_active.erase(window->active_space);
  }
}

// Before the shell is bootstrapped only the layout is projected; the session is neither advanced
// nor marked for saving.
void advance_layout_revision(ShellState& state) {
  if (state.dispatch.bootstrapped) {
    advance_session_revision(state.session_save);
    mark_session_dirty(state);
  }
  static_cast<void>(project_window_layout(state));
}

// Gives nothing without a focused window, for a profile being deleted and for an incognito one.
// The result holds copied ids, not a pointer to the record, so it keeps the space that was active
// at the start of a command even after a switch.
std::optional<RegularWindow> current_regular_window(const ShellState& state, TabLifecycleHooks& hooks) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || hooks.profile_being_deleted(state, window->profile)) return std::nullopt;
  const core::ProfileRecord* profile = core::profiles_get(state.tables.profiles, window->profile);
  if (profile != nullptr && profile->kind == core::ProfileKind::Incognito) return std::nullopt;
  return RegularWindow{window->profile, window->active_space};
}

// Moves the focused window to the target and finds a tab to show there: the remembered one, else
// the first of the space, else a new blank tab. Nothing is committed here; the result tells the
// caller whether the tab left behind is to be closed. The target's profile is not checked, so
// callers must do that.
SpaceSwitch switch_window_space(ShellState& state, TabLifecycle& life, SpaceId target) {
  SpaceSwitch done;
  if (focused_window_record(state) == nullptr) return done;
  if (focused_work_pane(state) != nullptr) static_cast<void>(work_pane_hide(state, life));
  remember_window_focus(state);
  // The record is looked up again because hiding the work pane works on the same state and may
  // have changed it.
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return done;
  const SpaceId left = window->active_space;
  const std::optional<ItemId> previous = window->active_item;
  if (previous) {
    const core::Item* item = core::items_get(state.tables.items, *previous);
    // Only a tab lying directly in a section of the space being left can be closed as blank; one
    // in a folder or among the Favorites is kept.
    const bool in_section = item != nullptr && !item->parent && item->placement.space() == left &&
                            item->placement.kind() == core::ItemPlacement::Kind::Space;
    if (in_section && is_blank_new_tab(state, *previous)) {
      done = {true, previous};
      // Takes back what remember_window_focus has just written, since this tab is about to be
      // closed.
      state.space_memory.last_active.erase(left);
    }
  }
  window->active_space = target;
  window->split.reset();
  state.space_memory.last_space.insert_or_assign(window->profile, target);
  warm_favicons(state, window->profile, target);

  bool shown = false;
  // When the blank tab is to be closed, it must not be chosen again here. Otherwise done.previous
  // is empty and no remembered tab is ruled out.
  if (const auto remembered = state.space_memory.last_active.find(target);
      remembered != state.space_memory.last_active.end() && remembered->second != done.previous) {
    // The remembered tab may have been moved or closed since, so it is shown only if it still fits
    // this window and the target space.
    const WindowSpaceFit fit = tab_in_window_space(state, life.hooks, remembered->second, window->profile, target);
    shown = fit.visible && fit.in_space && activate_shell_tab(state, life, remembered->second);
  }
  if (!shown) {
    if (const auto first = spaces_call::first_tab_of(state, target)) shown = activate_shell_tab(state, life, *first);
  }
  if (!shown) shown = open_blank_tab(state, life, state.settings.tabs.new_position).has_value();
  window = focused_window_record(state);
  // An activation can succeed and still leave the old tab as the active item. The window must not
  // stand in the target space with that tab, so the item is cleared and the tab is marked for a
  // pending activation.
  if (window != nullptr && (!shown || window->active_item == previous)) {
    window->active_item.reset();
    if (previous) static_cast<void>(core::items_set_pending_activation(state.tables.items, *previous, true));
  }
  return done;
}

OperationAnswer switch_space(ShellState& state, TabLifecycle& life, SpaceId space) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (!spaces_call::space_of_profile(state, space, window->profile)) return answers::kInvalidScope;
  ParkedTabCommand parked;
  parked.kind = kSpaceCommandKind;
  parked.space = space;
  if (auto deferred = spaces_call::park_for_tool_view(state, life, std::move(parked))) return *deferred;
  // This is checked only after the parking, so choosing the space already active while a tool view
  // covers the window still leads back to browsing.
  if (window->active_space == space) {
    advance_layout_revision(state);
    return answers::kUnchanged;
  }
  const SpaceSwitch done = switch_window_space(state, life, space);
  return outcome_from_native_flags(spaces_call::finish_switch(state, life, done));
}

// Moves a tab of the focused window's active space to the root of the same section in another
// space, or to its Favorites if it has no section. The window stays where it is; if the tab was
// active, another one of the old space is chosen.
OperationAnswer move_tab_to_space(ShellState& state, TabLifecycle& life, ProfileId profile, ItemId tab,
                                  SpaceId space) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !spaces_call::space_of_profile(state, space, profile) ||
      !in_active_space(state, life.hooks, tab)) {
    return answers::kInvalidScope;
  }
  const core::Item* item = core::items_get(state.tables.items, tab);
  if (item == nullptr) return answers::kInvalidScope;
  const core::ItemPlacement from = item->placement;
  if (from.space() == space) return answers::kUnchanged;
  const core::ItemPlacement to = from.section() ? core::ItemPlacement::in_space(space, *from.section())
                                                : core::ItemPlacement::favorites(space);
  const SpaceId old_space = from.space();
  // The candidates are taken before the move, while the tab is still among them. With a, b and c
  // and b moving away, index 1 tells choose_tab_after_close where the gap is; if the tab is not
  // listed, found is false.
  const auto candidates = after_close_candidates(state, window->profile, old_space);
  const auto at = std::ranges::find(candidates, tab);
  const bool found = at != candidates.end();
  const auto index = static_cast<std::size_t>(std::distance(candidates.begin(), at));
  if (!core::items_move_to_root(state.tables.items, tab, to, std::nullopt)) return answers::kInvalidInput;
  const bool was_active = window->active_item == tab;
  if (was_active) {
    if (window->split) window->split = core::split_tree_remove(std::move(*window->split), tab);
    window->active_item.reset();
  }
  if (const WorkPaneState* pane = focused_work_pane(state); pane != nullptr && pane->item == tab) {
    release_work_pane(state);
  }
  if (was_active) {
    static_cast<void>(core::items_set_pending_activation(state.tables.items, tab, true));
    // The moved tab becomes the one remembered for its new space, so the next switch there tries
    // it first.
    state.space_memory.last_active.insert_or_assign(space, tab);
    choose_tab_after_close(state, life, window->profile, old_space, found, index);
  }
  return outcome_from_native_flags(life.model.commit_shell_changes(state));
}

// A tab in the active space is simply activated. For a tab elsewhere in the profile the window
// switches to its space, behind a parked command if a tool view covers it.
OperationAnswer bring_tab_forward(ShellState& state, TabLifecycle& life, ItemId tab) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (in_active_space(state, life.hooks, tab)) return activate_tab(state, life.model, tab);
  const core::Item* item = core::items_get(state.tables.items, tab);
  if (item == nullptr || core::items_tab(state.tables.items, tab) == nullptr ||
      !spaces_call::space_of_profile(state, item->placement.space(), window->profile)) {
    return answers::kInvalidScope;
  }
  ParkedTabCommand parked;
  parked.kind = shell_kind::kMediaPlayerAction;
  parked.item = tab;
  if (auto deferred = spaces_call::park_for_tool_view(state, life, std::move(parked))) return *deferred;
  const SpaceId space = item->placement.space();
  // This is how the tab gets chosen: switch_window_space reads the entry back and tries that tab
  // before any other.
  state.space_memory.last_active.insert_or_assign(space, tab);
  const SpaceSwitch done = switch_window_space(state, life, space);
  return outcome_from_native_flags(spaces_call::finish_switch(state, life, done));
}

OperationAnswer answer_spaces_call(ShellState& state, TabLifecycle& life, const SpaceCommand& call) {
  using namespace space_command;
  if (!state.dispatch.bootstrapped) return answers::kNoFocusedWindow;
  const auto window = current_regular_window(state, life.hooks);
  if (!window) return answers::kInvalidScope;
  // Checked once for every command, ahead of the handlers; delete_space, update_space and
  // reorder_space rely on it and do not look at the profile of the space again.
  if (spaces_call::names_foreign_space(state, *window, call)) return answers::kInvalidScope;
  if (const auto* create = std::get_if<Create>(&call)) return spaces_call::create_space(state, life, *window, *create);
  if (const auto* update = std::get_if<Update>(&call)) return spaces_call::update_space(state, *update);
  if (const auto* reorder = std::get_if<Reorder>(&call)) return spaces_call::reorder_space(state, *reorder);
  if (const auto* to = std::get_if<Switch>(&call)) return switch_space(state, life, to->space);
  if (const auto* step = std::get_if<Step>(&call)) return spaces_call::step_space(state, life, *window, step->step);
  if (const auto* move = std::get_if<MoveTab>(&call)) {
    return move_tab_to_space(state, life, window->profile, move->tab, move->space);
  }
  if (const auto* move = std::get_if<MoveActiveTab>(&call)) {
    const ShellWindowRecord* record = focused_window_record(state);
    // The record cannot be null here, because current_regular_window found it above and nothing
    // has changed the state since.
    if (!record->active_item) return answers::kUnchanged;
    return move_tab_to_space(state, life, window->profile, *record->active_item, move->space);
  }
  // Delete is what remains after the checks above. A new alternative needs its own branch before
  // this line, or std::get throws std::bad_variant_access.
  return spaces_call::delete_space(state, life, *window, std::get<Delete>(call).space);
}

// Lists only tabs directly under Today; unlike all_tabs_under, it does not look into folders.
std::vector<ItemId> today_tabs(const ShellState& state, SpaceId space) {
  std::vector<ItemId> out;
  for (const ItemId id :
       core::items_root_children(state.tables.items, spaces_call::section_of(space, core::ItemSection::Today))) {
    if (core::items_tab(state.tables.items, id) != nullptr) out.push_back(id);
  }
  return out;
}

std::vector<ItemId> first_space_tabs(const ShellState& state, SpaceId space) {
  auto tabs = tabs_of_space(state, space);
  if (tabs.size() > kSpaceSwitcherTabs) tabs.resize(kSpaceSwitcherTabs);
  return tabs;
}

namespace {
OpenTabRecord open_tab_record(ItemId id, const core::Tab& tab) {
  OpenTabRecord record{id, tab.title, std::nullopt};
  // A tab without a URL keeps an empty address, and the JSON then leaves the key out.
  if (tab.url) record.address = std::string(tab.url->href());
  return record;
}
}  // namespace

// The list is empty, with no error, if the profile asking is not that of the focused window.
std::vector<OpenTabRecord> answer_active_space_tabs(const ShellState& state, ProfileId profile) {
  std::vector<OpenTabRecord> out;
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != profile ||
      !spaces_call::space_of_profile(state, window->active_space, profile)) {
    return out;
  }
  for (const ItemId id : today_tabs(state, window->active_space)) {
    // The space's list covers the tabs of every window, so those held by another one are filtered
    // out here.
    if (!item_in_focused_window(state, id)) continue;
    out.push_back(open_tab_record(id, *core::items_tab(state.tables.items, id)));
  }
  return out;
}

std::vector<OpenTabRecord> answer_tabs_by_item(const ShellState& state, ProfileId profile,
                                               const std::vector<ItemId>& items) {
  std::vector<OpenTabRecord> out;
  std::set<ItemId> seen;
  for (const ItemId id : items) {
    const core::Tab* tab = core::items_tab(state.tables.items, id);
    // Ids that are not tabs, belong to another profile or came up before are skipped, and the rest
    // keep the order asked for: a, b, a gives the records of a and b.
    if (tab == nullptr || item_profile(state.tables, id) != profile || !seen.insert(id).second) continue;
    out.push_back(open_tab_record(id, *tab));
  }
  return out;
}

// Writes one array for both requests, with an object per tab; no tabs give an empty array, not
// empty text.
std::string active_space_tabs_json(const std::vector<OpenTabRecord>& tabs) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const OpenTabRecord& tab : tabs) {
    writer.begin_object();
    writer.key("tab");
    writer.string(tab.tab.to_string());
    writer.key("title");
    writer.string(tab.title);
    if (tab.address) {
      writer.key("address");
      writer.string(*tab.address);
    }
    writer.end_object();
  }
  writer.end_array();
  return out;
}

void take_active_space_tabs_request(ShellState& state, ShellMessage& message) {
  auto reply = message.detach<base::ReplySender<ShellBytes>>(*shell_reply_at(kActiveSpaceTabsKind));
  if (!reply) return;
  // The profile id lies in the message as two words, the second 8 further on than the first.
  const ProfileId profile(
      core::Ulid{message.word(kActiveSpaceTabsProfileAt), message.word(kActiveSpaceTabsProfileAt + 8)});
  const std::string text = active_space_tabs_json(answer_active_space_tabs(state, profile));
  reply->send(ShellBytes(text.begin(), text.end()));
}

void take_tabs_by_item_request(ShellState& state, ShellMessage& message) {
  auto reply = message.detach<base::ReplySender<ShellBytes>>(*shell_reply_at(kTabsByItemKind));
  if (!reply) return;
  const ProfileId profile(core::Ulid{message.word(kTabsByItemProfileAt), message.word(kTabsByItemProfileAt + 8)});
  const auto* items = message.attached<std::vector<ItemId>>(kTabsByItemListAt);
  const std::string text =
      active_space_tabs_json(items != nullptr ? answer_tabs_by_item(state, profile, *items) : std::vector<OpenTabRecord>{});
  reply->send(ShellBytes(text.begin(), text.end()));
}

}  // namespace nomvel::app
