// The four commands of the settings page that edits the keyboard shortcuts.

#include <array>
#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::desktop {

namespace keymap_commands {

// Indexed by the group number, so the order must follow the numbering of the groups and a new
// group needs its name at the matching place.
constexpr std::array<std::string_view, 11> kGroups = {"app",       "file",   "edit", "view", "history", "bookmarks",
                                                      "window",    "help",   "keys", "global", "work"};

bool admitted(const CommandCall& call) {
  return admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name);
}

namespace outcome = keymap::keymap_outcome;

void answer_outcome(const CommandCall& call, const keymap::KeymapOutcome& answer) { answer_command(call, answer); }

// Turns the core's refusal into the page's answer. Only the unbindable and reserved checks have
// outcomes of their own; other failed checks, and kinds not listed, become Invalid.
keymap::KeymapOutcome refusal_outcome(const core::KeymapRefusal& refusal) {
  switch (refusal.kind) {
    case core::KeymapRefusal::Kind::NotRebindable: return outcome::Fixed{};
    case core::KeymapRefusal::Kind::Conflict: return outcome::Conflict{std::string(refusal.conflict_with)};
    case core::KeymapRefusal::Kind::Refused:
      if (refusal.check == core::AcceleratorCheck::Unbindable) return outcome::Unbindable{};
      if (refusal.check == core::AcceleratorCheck::Reserved) return outcome::Reserved{};
      return outcome::Invalid{};
    default: return outcome::Invalid{};
  }
}

// Steps 7 and 8 of a change, the overrides' write lock still held by the caller for the save.
void save_overrides(const CommandCall& call, const core::KeymapOverrides& overrides) {
  // A missing store or a failed write is only logged. The change stays in force in memory, but the
  // next start reads the older text.
  const auto store = installed_state<app::AppStorePort>(call);
  if (!store || !store->write_application_setting(kKeymapSetting, keymap_setting_text(overrides))) {
    base::write_log_line(std::string(kKeymapNotSaved));
  }
}
void announce_change(const CommandCall& call, const Keymap& keymap) {
  // Called after change has returned, since the hook may read the overrides that change keeps
  // locked. The shell gets its new keys before the event goes out; the event carries no rows, so
  // the page has to ask for them again.
  keymap.apply_shortcut_policy();
  const auto manager = call.context.app().manager;
  if (!manager) return;
  ManagedStateProjectionHost host(manager->state);
  static_cast<void>(
      project_keymap_changed(host, kMainWebviewLabel, kKeymapChangedEvent, ipc::desktop::keymap::KeymapChanged{}));
}

void keymap_entries_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admitted(call)) return answer_empty(call);
  const auto state = installed_state<Keymap>(call);
  if (!state) return answer_empty(call);
  answer_command(call, keymap_entries(*state));
}

// Tries the binding on a copy of the effective rows, so refusals up to that point leave the keymap
// untouched. Suppose A asks for Ctrl+K, held by B, with replace set: B is cleared in the copy, the
// second attempt succeeds, and one change stores B as empty and A as Ctrl+K.
void keymap_bind_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto id = command_argument<std::string>(call, 0);
  if (!id) return;
  // The outer optional tells whether the argument could be read, the inner one whether an
  // accelerator was given; none asks for the command to be unbound.
  const auto accelerator = optional_command_argument<std::string>(call, 1);
  if (!accelerator) return;
  const auto replace = command_argument<bool>(call, 2);
  if (!replace) return;
  if (!admitted(call) || id->size() > kMaxKeymapIdBytes ||
      (*accelerator && (*accelerator)->size() > kMaxKeymapAcceleratorBytes)) {
    return answer_outcome(call, outcome::Invalid{});
  }
  const auto keymap = installed_state<Keymap>(call);
  if (!keymap) return answer_outcome(call, outcome::Unavailable{});
  const std::optional<std::string_view> text =
      *accelerator ? std::optional<std::string_view>(**accelerator) : std::nullopt;

  std::vector<core::KeymapEntry> entries = keymap->effective_entries();
  auto resolved = core::resolve_keymap_binding(entries, *id, text);
  std::optional<std::string> replaced;
  if (!resolved && resolved.error().kind == core::KeymapRefusal::Kind::Conflict) {
    const std::string other(resolved.error().conflict_with);
    const core::KeyboardCommand* other_row = core::find_keyboard_command(other);
    // Without consent to replace, or when the holder may not be rebound, the conflict is the
    // answer.
    if (!*replace || other_row == nullptr || !core::is_rebindable_command(*other_row)) {
      return answer_outcome(call, outcome::Conflict{other});
    }
    for (core::KeymapEntry& entry : entries) {
      if (entry.id == other) entry.accelerator.reset();
    }
    resolved = core::resolve_keymap_binding(entries, *id, text);
    replaced = other;
  }
  if (!resolved) return answer_outcome(call, refusal_outcome(resolved.error()));
  const core::KeyboardCommand* row = core::find_keyboard_command(*id);
  const std::optional<std::string> fallback = row ? keyboard_default_accelerator(*row) : std::nullopt;
  const std::optional<std::string>& wanted = *resolved;
  keymap->change([&](core::KeymapOverrides& overrides) {
    // An empty text keeps the other command unbound; erasing its override would bring back its
    // default and with it the conflict.
    if (replaced) overrides.insert_or_assign(*replaced, std::string());
    // A wish equal to the default removes the override instead of storing a copy of it. This also
    // covers unbinding a command that has no default, where both sides are empty.
    if (wanted == fallback) {
      overrides.erase(*id);
    } else {
      overrides.insert_or_assign(*id, wanted.value_or(std::string()));
    }
    // Saved inside the change, so two concurrent changes reach the store in the order in which
    // they were made.
    save_overrides(call, overrides);
  });
  announce_change(call, *keymap);
  answer_outcome(call, outcome::Applied{});
}

// With an id only that override goes, without one all of them do. An unknown id is refused, while
// a known one without an override still answers true.
void keymap_reset_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto id = optional_command_argument<std::string>(call, 0);
  if (!id) return;
  if (!admitted(call)) return answer_command(call, false);
  const auto keymap = installed_state<Keymap>(call);
  if (!keymap) return answer_command(call, false);
  if (*id && ((*id)->size() > kMaxKeymapIdBytes || core::find_keyboard_command(**id) == nullptr)) {
    return answer_command(call, false);
  }
  keymap->change([&](core::KeymapOverrides& overrides) {
    if (*id) {
      overrides.erase(**id);
    } else {
      overrides.clear();
    }
    save_overrides(call, overrides);
  });
  announce_change(call, *keymap);
  answer_command(call, true);
}

void keymap_record_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto active = command_argument<bool>(call, 0);
  if (!active) return;
  if (!admitted(call)) return answer_command(call, false);
  const auto keymap = installed_state<Keymap>(call);
  if (!keymap) return answer_command(call, false);
  // The exchange returns the previous state, so the policy is applied only when recording really
  // starts or stops: the shell's keys are withdrawn at the start and restored at the end.
  if (keymap->exchange_recording(*active) != *active) keymap->apply_shortcut_policy();
  answer_command(call, true);
}

}  // namespace keymap_commands

std::optional<std::string_view> keymap_group_name(std::uint8_t group) {
  if (group >= keymap_commands::kGroups.size()) return std::nullopt;
  return keymap_commands::kGroups[group];
}

// Names must match exactly; null means that the name is none of these commands.
CommandWrapper keymap_command_wrapper(std::string_view name) {
  using namespace keymap_commands;
  if (name == "keymap_entries") return &keymap_entries_command;
  if (name == "keymap_bind") return &keymap_bind_command;
  if (name == "keymap_reset") return &keymap_reset_command;
  if (name == "keymap_record") return &keymap_record_command;
  return nullptr;
}

}  // namespace nomvel::desktop
