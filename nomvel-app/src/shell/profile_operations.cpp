/*
 * Creates, renames, restyles and switches profiles, and builds the profile list that the front-end
 * receives. An operation checks its input against the shared ShellState, changes the tables there,
 * sends the profile list and answers with an OperationAnswer. Creation runs in a fixed order of
 * record, runtime and first space, and a failed step undoes the ones before it. Stepping to a
 * neighbour ends in the ordinary switch, which parks itself while a tool view covers the window
 * and otherwise remembers the place being left before it rewrites the window's scope. Avatars are
 * kept in a table in the state and handed to the store port for saving.
 */
#include "nomvel/app/shell/profile_operations.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;
using ipc::OperationOutcome;
using ipc::OperationReason;

ProfileShellState::ProfileShellState() = default;
ProfileShellState::~ProfileShellState() = default;

namespace {

// The invalid marker, and any other style code above the photo's, reads as never saved.
bool saved(ProfileAvatar avatar) { return avatar.style() <= kAvatarStylePhoto; }

// A new profile of the kind under a fresh time-ordered id; none when every attempt was refused.
std::optional<ProfileId> add_profile(ShellState& state, ToolViewHooks& tools, std::string name,
                                     core::ProfileKind kind) {
  // The number of attempts is bounded, so a table that refuses each insert ends in an empty result
  // instead of an endless loop.
  for (std::size_t attempt = 0; attempt < kProfileIdAttempts; ++attempt) {
    const ProfileId id(core::new_ulid());
    // An id still under deletion must not be taken: is_open_profile asks the same hook, so the new
    // profile would at once read as closed.
    if (tools.profile_being_deleted(state, id)) continue;
    if (core::profiles_insert(state.tables.profiles, core::ProfileRecord{id, name, kind})) return id;
  }
  return std::nullopt;
}

std::optional<SpaceId> add_first_space(ShellState& state, ProfileId profile, std::string_view name = kFirstSpaceName) {
  return insert_space_with_fresh_id(state.tables.spaces, core::Space{{}, profile, std::string(name), {}});
}

// Undoes a half-made profile whose runtime was registered. The runtime is unregistered and the
// rest resynchronised while the record is still in the table; the record goes last. Where
// registration itself failed, callers remove just the record instead.
void drop_new_profile(ShellState& state, ProfileHooks& hooks, ProfileId profile) {
  hooks.unregister_profile_runtime(state, profile);
  hooks.resync_profile_runtimes(state);
  static_cast<void>(core::profiles_remove(state.tables.profiles, profile));
}

std::vector<ProfileId> open_profiles(const ShellState& state, ToolViewHooks& tools) {
  std::vector<ProfileId> open;
  for (const ProfileId id : state.tables.profiles.order) {
    if (is_open_profile(state, tools, id)) open.push_back(id);
  }
  return open;
}

// The profile's last space while it still belongs to the profile, else its first.
std::optional<SpaceId> target_space(const ShellState& state, ProfileId profile) {
  const auto& places = state.profiles.remembered_places.space_by_profile;
  if (const auto last = places.find(profile); last != places.end()) {
    const core::Space* space = core::space_list_get(state.tables.spaces, last->second);
    // The remembered id can be stale, because the space may be gone or belong to another profile
    // by now, so it is looked up again before use. The fallback is empty for a profile without
    // spaces, which switch_profile answers with kInvalidScope.
    if (space != nullptr && space->profile == profile) return last->second;
  }
  return core::space_list_first_of_profile(state.tables.spaces, profile);
}

// The item of the window's new scope to show: the profile's last one while it still fits, else the space's first.
std::optional<ItemId> item_to_show(ShellState& state, ProfileId profile, SpaceId space) {
  const auto& places = state.profiles.remembered_places.item_by_profile;
  if (const auto last = places.find(profile); last != places.end()) {
    const core::Item* item = core::items_get(state.tables.items, last->second);
    // The remembered item must still exist, lie in the space about to be shown and belong to the
    // profile. If the last item was in space A but target_space fell back to B, the item is
    // refused and the first tab of B is taken.
    if (item != nullptr && item->placement.space() == space && item_profile(state.tables, last->second) == profile) {
      return last->second;
    }
  }
  const auto tabs = tabs_of_space(state, space, true);
  // Nothing to show in this space; move_window_to_profile then opens a new tab.
  if (tabs.empty()) return std::nullopt;
  return tabs.front();
}

std::vector<ItemId> shown_items(const ShellWindowRecord& window) {
  std::vector<ItemId> shown;
  if (window.split) shown = core::split_tree_leaves(*window.split);
  // The active item is added only when it is not already a leaf of the split, so its view is not
  // hidden twice.
  if (window.active_item && std::ranges::find(shown, *window.active_item) == shown.end()) {
    shown.push_back(*window.active_item);
  }
  return shown;
}

// The rest of a switch once the window is known to leave its profile for `profile`.
OperationAnswer move_window_to_profile(ShellState& state, ProfileContext& context, ShellWindowRecord& window,
                                       ProfileId profile, SpaceId space) {
  ProfileHooks& hooks = context.profiles;
  static_cast<void>(hooks.end_transient_tab(state));
  // Kept because window.profile is overwritten below, while the places and the hiding loop need
  // the profile being left.
  const ProfileId old_profile = window.profile;
  auto& places = state.profiles.remembered_places;
  if (window.active_item) places.item_by_profile.insert_or_assign(old_profile, *window.active_item);
  // This must run before the window's profile and space change. It files the space and item under
  // whatever the window holds now, so a later call would record the new profile's place instead of
  // the old one.
  remember_focused_place(state);
  if (state.ports.engine) state.ports.engine->reevaluate_automatic_pip();
  for (const ItemId item : shown_items(window)) {
    const core::Tab* tab = core::items_tab(state.tables.items, item);
    // Only open views of the profile being left are hidden; items that are no tabs or have no open
    // view are passed over.
    if (tab != nullptr && tab->view_open && item_profile(state.tables, item) == old_profile) {
      hooks.hide_item_view(state, item);
    }
  }
  window.profile = profile;
  window.active_space = space;
  // The active item and the split belong to the old scope. They are cleared before a new item is
  // chosen, so the hooks called below do not meet the new profile paired with old items.
  window.active_item.reset();
  window.split.reset();
  // A refused policy is only logged; the switch carries on.
  if (!hooks.apply_profile_content_policy(state, profile)) base::write_log_line(kPolicyNotAdmittedLine);
  std::optional<ItemId> shown = item_to_show(state, profile, space);
  // The last resort after the remembered item and the first tab of the space. If no tab can be
  // opened either, the window stays without an active item from here, and the favicon refresh is
  // told so by the empty value.
  if (!shown) shown = hooks.open_new_tab_item(state);
  if (shown) context.views.activate_item(state, *shown);
  hooks.refresh_scope_favicons(state, profile, space, shown);
  const std::uint8_t flags = context.views.commit_shell_changes(state, {});
  emit_profiles_view(state, context);
  return outcome_from_native_flags(flags);
}

}  // namespace

// Returns the avatar unchanged or the invalid marker, which callers detect through saved(). Photo
// and photo style must come together: the photo style without bytes is refused, and so are bytes
// with any other style. A photo of exactly kMaxAvatarPhotoBytes passes, one byte more does not.
// The symbol is not checked here.
ProfileAvatar check_profile_avatar(ProfileAvatar avatar, const ProfilePhoto& photo) {
  const bool photo_style = avatar.style() == kAvatarStylePhoto;
  // A style above 2 would be stored as a picture that reads back as never saved, or reach the front-end as a
  // style it does not know.
  if (avatar.color() >= kAvatarColorCount || avatar.spare_bits() != 0 || avatar.style() > kAvatarStylePhoto ||
      photo_style != (photo != nullptr) || (photo && (photo->empty() || photo->size() > kMaxAvatarPhotoBytes))) {
    return kInvalidProfileAvatar;
  }
  return avatar;
}

// Derives the colour from the id alone, so a profile without a stored avatar keeps the same colour
// without anything being saved. Revision 0 marks such a default.
ProfileAvatar default_profile_avatar(ProfileId profile) {
  const core::Ulid id = profile.value();
  std::uint32_t h = 0;
  for (const std::uint64_t half : {id.hi, id.lo}) {
    // Takes the 16 bytes of the id from the most significant down, and the unsigned arithmetic
    // wraps at 32 bits. For an id whose last two bytes are 1 and 2 and the rest zero, h goes 0, 1,
    // 1 * 31 + 2 = 33, and the colour is 33 % kAvatarColorCount.
    for (int shift = 56; shift >= 0; shift -= 8) h = h * 31 + static_cast<std::uint8_t>(half >> shift);
  }
  return ProfileAvatar::make(0, static_cast<std::uint8_t>(h % kAvatarColorCount), 0, kAvatarStyleInitials);
}

ProfileAvatar profile_avatar_of(const ShellState& state, ProfileId profile) {
  const auto& table = state.profiles.avatar_table;
  if (const auto found = table.find(profile); found != table.end() && saved(found->second)) return found->second;
  return default_profile_avatar(profile);
}

// The caller's revision is ignored and the next one is counted from the current avatar: a profile
// still on its default, at 0, gets 1. Input is not checked here, so callers run
// check_profile_avatar first.
void store_profile_avatar(ShellState& state, ProfileId profile, ProfileAvatar avatar, ProfilePhoto photo) {
  const std::uint32_t current = profile_avatar_of(state, profile).revision();
  // Stops at the maximum instead of wrapping to 0, which set_profile_avatar reads as never stored.
  const std::uint32_t revision = current == std::numeric_limits<std::uint32_t>::max() ? current : current + 1;
  const ProfileAvatar next = ProfileAvatar::make(revision, avatar.color(), avatar.symbol(), avatar.style());
  // The table changes before the store is asked, so a failed save still shows the new avatar while
  // this state lives and leaves only a log line.
  state.profiles.avatar_table.insert_or_assign(profile, next);
  auto done = [](bool stored) {
    if (!stored) base::write_log_line(kAvatarNotSavedLine);
  };
  if (state.ports.store) {
    state.ports.store->save_profile_avatar(profile, next, std::move(photo), std::move(done));
  } else {
    done(false);
  }
}

// Replaces the whole table, and empties it when there is no store. The profiles must be loaded
// first, since avatars of profiles unknown at this moment are dropped.
void load_profile_avatars(ShellState& state) {
  std::map<ProfileId, ProfileAvatar> table;
  if (state.ports.store) {
    for (const auto& [profile, avatar] : state.ports.store->list_profile_avatars()) {
      if (core::profiles_get(state.tables.profiles, profile) != nullptr) table.insert_or_assign(profile, avatar);
    }
  }
  state.profiles.avatar_table = std::move(table);
}

// The gate for renaming, restyling, switching and serving photos. Private profiles and those being
// deleted do not pass even though their records are still in the table.
bool is_open_profile(const ShellState& state, ToolViewHooks& tools, ProfileId profile) {
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  return record != nullptr && record->kind != core::ProfileKind::Incognito &&
         !tools.profile_being_deleted(state, profile);
}

void remember_focused_place(ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return;
  auto& places = state.profiles.remembered_places;
  places.space_by_profile.insert_or_assign(window->profile, window->active_space);
  if (window->active_item) {
    places.item_by_space.insert_or_assign(window->active_space, *window->active_item);
  } else {
    // Without an active item the older entry is erased, or the space would later bring back an
    // item that was no longer shown there.
    places.item_by_space.erase(window->active_space);
  }
}

OperationAnswer create_profile(ShellState& state, ProfileContext& context, std::string_view name, ProfileAvatar avatar,
                               ProfilePhoto photo, bool and_switch) {
  if (!state.session_save.tracking) return answers::kNoFocusedWindow;  // the session is not restored yet
  const auto display_name = core::normalize_display_name(name);
  // Name and avatar are both checked before the first insert, so bad input leaves nothing to undo.
  if (!display_name || !saved(check_profile_avatar(avatar, photo))) return answers::kInvalidInput;
  const auto profile = add_profile(state, context.tools, *display_name, core::ProfileKind::Named);
  if (!profile) return answers::kItemLimit;
  if (!context.profiles.register_profile_runtime(state, *profile)) {
    // The runtime was never registered, so only the record is taken back.
    static_cast<void>(core::profiles_remove(state.tables.profiles, *profile));
    return answers::kInvalidScope;
  }
  if (!add_first_space(state, *profile)) {
    drop_new_profile(state, context.profiles, *profile);
    return answers::kItemLimit;
  }
  // The session holding the new profile is saved before its avatar is stored, because
  // load_profile_avatars drops an avatar whose profile it does not know.
  save_session_now(state);
  store_profile_avatar(state, *profile, avatar, std::move(photo));
  emit_profiles_view(state, context);
  // The answer of the switch is passed on as it is. The profile exists by then, even when the
  // answer is, say, kNoFocusedWindow.
  return and_switch ? switch_profile(state, context, *profile) : answers::kApplied;
}

OperationAnswer rename_profile(ShellState& state, ProfileContext& context, ProfileId profile, std::string_view name) {
  // The rename is attempted only for an open profile, and a name the table refuses gives the same
  // answer as a closed profile.
  if (!is_open_profile(state, context.tools, profile) || !core::profiles_rename(state.tables.profiles, profile, name)) {
    return answers::kInvalidInput;
  }
  project_shell_views(state, context.views.favicon_cache());
  emit_profiles_view(state, context);
  // Before the session is tracked the new name is shown but not marked for saving.
  if (state.session_save.tracking) {
    advance_session_revision(state.session_save);
    mark_session_dirty(state);
  }
  return answers::kApplied;
}

OperationAnswer set_profile_avatar(ShellState& state, ProfileContext& context, ProfileId profile, ProfileAvatar avatar,
                                   ProfilePhoto photo) {
  if (!is_open_profile(state, context.tools, profile)) return answers::kInvalidScope;
  if (!saved(check_profile_avatar(avatar, photo))) return answers::kInvalidInput;
  const ProfileAvatar current = profile_avatar_of(state, profile);
  // A photo always counts as a change, since its bytes are not compared with the stored ones.
  // Revision 0 does too: a user who picks exactly the default colour and style still gets it
  // stored, as revision 1.
  const bool changes = avatar.color() != current.color() || avatar.symbol() != current.symbol() || photo ||
                       current.revision() == 0 || avatar.style() != current.style();
  if (!changes) return answers::kUnchanged;
  store_profile_avatar(state, profile, avatar, std::move(photo));
  emit_profiles_view(state, context);
  return answers::kApplied;
}

OperationAnswer switch_profile(ShellState& state, ProfileContext& context, ProfileId profile) {
  if (!is_open_profile(state, context.tools, profile)) return answers::kInvalidScope;
  const ShellWindowRecord* focused = focused_window_record(state);
  // While a tool view covers the window the switch is parked, with the profile id as text, and
  // runs later. The replaying flag lets that later run through; without it the command would be
  // parked again.
  if (focused != nullptr && window_shows_tool_view(state, *focused) && !state.tool_views.replaying) {
    return park_and_return(state, context.views, context.tools,
                           ParkedTabCommand{kProfilesSwitchKind, std::nullopt, profile.to_string(), false, {}});
  }
  const PrivateScopeFacts private_scope = context.profiles.private_scope(state);
  bool changed = false;
  if (private_scope.exists && private_scope.shown) changed = context.profiles.set_aside_private_scope(state);
  // Looked up again because setting the private scope aside may change which window is focused;
  // the earlier pointer is not reused.
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (window->profile == profile) {
    // The window already shows the profile, so the only possible change is that the private scope
    // was set aside. Only then is there something to commit.
    if (!changed) return answers::kUnchanged;
    const std::uint8_t flags = context.views.commit_shell_changes(state, {});
    emit_profiles_view(state, context);
    return outcome_from_native_flags(flags);
  }
  const auto space = target_space(state, profile);
  if (!space) return answers::kInvalidScope;
  return move_window_to_profile(state, context, *window, profile, *space);
}

OperationAnswer step_profile(ShellState& state, ProfileContext& context, bool forward) {
  std::optional<ProfileId> current;
  // A parked switch counts as already made. With A, B and C open, the window on A and a switch to
  // B parked, another step forward goes to C and not to B again.
  const auto& parked = state.tool_views.parked_command;
  if (parked && parked->kind == kProfilesSwitchKind) {
    if (const auto target = ProfileId::parse_canonical(parked->text)) current = *target;
  }
  if (!current) {
    const PrivateScopeFacts private_scope = context.profiles.private_scope(state);
    if (private_scope.shown && private_scope.profile) {
      current = private_scope.profile;
    } else if (const ShellWindowRecord* window = focused_window_record(state)) {
      current = window->profile;
    }
  }
  if (!current) return answers::kNoFocusedWindow;
  const std::vector<ProfileId> open = open_profiles(state, context.tools);
  const auto at = std::ranges::find(open, *current);
  if (at == open.end()) return answers::kInvalidScope;
  if (open.size() == 1) return answers::kUnchanged;
  const std::size_t k = static_cast<std::size_t>(at - open.begin());
  const std::size_t n = open.size();
  // Wraps at both ends. With three profiles, forward from index 2 gives 3 % 3 = 0 and back from 0
  // gives (0 + 3 - 1) % 3 = 2; adding n first keeps the unsigned index from going below zero.
  return switch_profile(state, context, open[forward ? (k + 1) % n : (k + n - 1) % n]);
}

std::optional<ipc::ProfilesView> build_profiles_view(const ShellState& state, ProfileContext& context) {
  if (!state.session_save.tracking) return std::nullopt;
  ipc::ProfilesView view;
  for (const ProfileId id : open_profiles(state, context.tools)) {
    // The dereference relies on open_profiles, which keeps only ids that have a record.
    const core::ProfileRecord& record = *core::profiles_get(state.tables.profiles, id);
    const ProfileAvatar avatar = profile_avatar_of(state, id);
    // Kind and style are cast by number, so the view enums must number their cases as the core
    // values do.
    view.profiles.push_back(ipc::ProfileEntryView{
        id.to_string(), record.name, static_cast<ipc::ProfileKindView>(record.kind),
        ipc::ProfileAvatarView{static_cast<ipc::ProfileAvatarStyleView>(avatar.style()), avatar.color(),
                               avatar.symbol(), avatar.revision()}});
  }
  const PrivateScopeFacts private_scope = context.profiles.private_scope(state);
  // A shown private scope takes precedence over the focused window when naming the current
  // profile.
  if (private_scope.shown && private_scope.profile) {
    view.current = private_scope.profile->to_string();
  } else if (const ShellWindowRecord* window = focused_window_record(state)) {
    view.current = window->profile.to_string();
  }
  view.is_private = private_scope.shown;
  // The count is set whenever a private scope exists, shown or not, and stays unset without one.
  // It is capped at the 32-bit maximum before the cast so that it cannot wrap.
  if (private_scope.exists) {
    view.private_tabs = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(private_scope.tabs, std::numeric_limits<std::uint32_t>::max()));
  }
  return view;
}

void emit_profiles_view(ShellState& state, ProfileContext& context) {
  if (const auto view = build_profiles_view(state, context); view && state.ports.events) {
    state.ports.events->profiles(shell_event_window(state), *view, std::nullopt);
    // What the list said of the private session, so that the end of an operation does not say it again.
    const PrivateScopeFacts scope = context.profiles.private_scope(state);
    state.recent_tabs.private_mark = PrivateStateMark{scope.shown, scope.exists, scope.tabs};
  }
}

// The responder is used on either path: answered with nothing here when there is no photo to read,
// or handed on to the store.
void serve_profile_photo(ShellState& state, ToolViewHooks& tools, ProfileId profile, ProfilePhotoResponder respond) {
  const auto& table = state.profiles.avatar_table;
  const auto found = table.find(profile);
  if (!is_open_profile(state, tools, profile) || found == table.end() || found->second.style() != kAvatarStylePhoto ||
      !state.ports.store) {
    respond(std::nullopt);
    return;
  }
  state.ports.store->read_profile_photo(profile, std::move(respond));
}

// Adds only the record. Runtime and space are separate steps, unlike in create_profile.
std::optional<ProfileId> create_private_profile(ShellState& state, ToolViewHooks& tools) {
  return add_profile(state, tools, std::string(kPrivateName), core::ProfileKind::Incognito);
}

std::optional<SpaceId> create_profile_space(ShellState& state, ProfileId profile) {
  return create_private_space(state.tables.spaces, profile);
}

std::optional<SpaceId> ensure_default_profile(ShellState& state, ProfileHooks& hooks, ToolViewHooks& tools) {
  std::optional<ProfileId> profile;
  bool made = false;
  // The first profile in order is reused if there is one. The made flag remembers the difference,
  // because a failure further down may remove only a profile added by this call.
  if (!state.tables.profiles.order.empty()) {
    profile = state.tables.profiles.order.front();
  } else {
    profile = add_profile(state, tools, std::string(kDefaultProfileName), core::ProfileKind::Default);
    made = profile.has_value();
  }
  if (!profile) return std::nullopt;
  // A refused registration does not stop the work; the result only decides which undo fits if the
  // space fails.
  const bool registered = hooks.register_profile_runtime(state, *profile);
  // A space is inserted for a reused profile as well, so each successful call adds one more.
  const auto space = add_first_space(state, *profile);
  if (!space && made) {
    if (registered) {
      drop_new_profile(state, hooks, *profile);
    } else {
      static_cast<void>(core::profiles_remove(state.tables.profiles, *profile));
    }
  }
  return space;
}

}  // namespace nomvel::app
