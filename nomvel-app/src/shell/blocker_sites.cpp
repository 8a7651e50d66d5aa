/*
 * Changes a profile's per-site blocker preferences, one change at a time, and serves the site view
 * and the element picker. Each change has a serial and an entry in a table shared with the store's
 * and engine's callbacks. A callback fills the entry and wakes the shell, and
 * settle_blocker_site_changes takes it out and starts the next step: save or load, adopt, compile
 * and install, then answer the token. An entry must be registered before its request is made, or
 * the reply has nowhere to go. Shell state changes only on the settling side; callbacks touch just
 * the table.
 */
#include "nomvel/app/shell/blocker_sites.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/browsing_data.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {
namespace {

using core::blocker::SiteBlockerEdit;
using core::blocker::SitePreferencesWire;
using core::ids::ItemId;
using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;
namespace result = blocker_site_result;

constexpr OperationAnswer kSiteBusy{OperationOutcome::Rejected, OperationReason::StoreWorkPending};
constexpr OperationAnswer kSiteLoadFailed{OperationOutcome::Deferred, OperationReason::StoreReconciliationFailed};
constexpr OperationAnswer kSiteNotApplied{OperationOutcome::NativeAdmissionFailed,
                                          OperationReason::ContentPolicyApplyFailed};

constexpr std::size_t kHideIdDigits = 16;

// Revision 26 becomes 000000000000001a. The text is part of the view's context, so an action
// prepared against an older revision no longer matches in change_blocker_site.
std::string revision_text(std::int64_t revision) {
  return core::fixed_hex_lower(static_cast<std::uint64_t>(revision), kHideIdDigits);
}

// Serials rise across all profiles and are not reused: at the largest value the change is refused,
// since wrapping could make an old reply match a new change.
std::optional<std::uint64_t> take_change_serial(ShellBlockerSites& blocker) {
  if (blocker.last_serial == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return ++blocker.last_serial;
}

BlockerSiteRuntime* find_runtime(ShellState& state, ProfileId profile) {
  const auto found = state.blocker.runtimes.find(profile);
  return found == state.blocker.runtimes.end() ? nullptr : &found->second;
}

const core::ProfileRecord* site_profile(const ShellState& state, ProfileId profile) {
  return core::profiles_get(state.tables.profiles, profile);
}

// A profile with no record counts as not incognito, and its preferences are then asked of the
// store.
bool is_incognito(const ShellState& state, ProfileId profile) {
  const core::ProfileRecord* record = site_profile(state, profile);
  return record != nullptr && record->kind == core::ProfileKind::Incognito;
}

// The token is cleared whether or not there is an event port, so each token is answered at most
// once.
void report_site_token(ShellState& state, std::optional<std::string>& token, OperationAnswer answer) {
  if (!token) return;
  if (state.ports.events) {
    state.ports.events->operation_processed(shell_event_window(state), {*token, answer.outcome, answer.reason});
  }
  token.reset();
}

// The held picker settlement's token first, then the change's.
void report_blocker_site_outcome(ShellState& state, BlockerSiteRuntime& runtime, OperationAnswer answer) {
  if (runtime.picker) {
    // The token is moved out before the picker is reset, since the reset destroys the held
    // settlement.
    std::optional<std::string> token = std::move(runtime.picker->token);
    runtime.picker.reset();
    report_site_token(state, token, answer);
  }
  report_site_token(state, runtime.token, answer);
}

// Ends the change and frees the runtime for the next. It leaves `ready`, `failed` and `reload`
// alone: callers set those first, because the status refresh at the end may read them.
void end_site_change(ShellState& state, BlockerSiteHooks& hooks, BlockerSiteRuntime& runtime,
                     std::optional<OperationAnswer> answer) {
  if (answer) report_blocker_site_outcome(state, runtime, *answer);
  runtime.picker.reset();
  runtime.token.reset();
  runtime.in_flight = false;
  runtime.sent.reset();
  runtime.diverged = false;
  hooks.refresh_blocker_status(state);
}

// Fills the profile's entry with a reply and wakes the shell; callable from any thread.
struct SiteReplyFiller {
  std::shared_ptr<BlockerSiteTransactions> transactions;
  WeakShellActorHandle shell;
  ProfileId profile;
  std::uint64_t serial = 0;

  void operator()(BlockerSiteResult reply) const {
    // A reply that was not recorded wakes nobody. This covers an unknown entry, another serial and
    // a second reply to the same request.
    if (!record_site_change_result(*transactions, profile, serial, std::move(reply))) return;
    ShellMessage message(kBlockerSiteReplyKind);
    message.set_bytes(kBlockerSiteReplyProfileAt, timer_key_of(profile.value()));
    static_cast<void>(send_to_shell_actor_weak(shell, std::move(message)));
  }
};

SiteReplyFiller reply_filler(ShellState& state, ProfileId profile, std::uint64_t serial) {
  return {state.blocker.transactions, WeakShellActorHandle(state.actor_core), profile, serial};
}

// Null stands for both a refused compile and an absent policy service; callers treat the two
// alike.
CompiledSitePolicy compile_preferences(ShellState& state, const SitePreferencesWire& preferences) {
  return state.ports.content_policy ? state.ports.content_policy->compile_site_preferences(preferences) : nullptr;
}

// Compiles and hands the policy to the engine; the engine's reply, or a refusal now, fills the entry.
void install_site_policy(ShellState& state, ProfileId profile, std::uint64_t serial,
                         const SitePreferencesWire& preferences) {
  const SiteReplyFiller fill = reply_filler(state, profile, serial);
  // Returning with no entry does not leave the change hanging: settle_blocker_site_changes sees
  // that nothing is waiting and ends it.
  if (!register_site_transaction(*state.blocker.transactions, profile, serial)) return;
  CompiledSitePolicy policy = compile_preferences(state, preferences);
  if (!policy || !state.ports.engine) {
    // Filling the entry, instead of ending the change here, keeps one path for all outcomes; the
    // settle loop picks it up on its next pass.
    fill(result::ApplyFailed{});
    return;
  }
  state.ports.engine->install_site_cosmetic_policy(profile, std::move(policy), [fill](bool installed) {
    fill(installed ? BlockerSiteResult(result::Installed{}) : BlockerSiteResult(result::ApplyFailed{}));
  });
}

void load_saved_preferences(ShellState& state, ProfileId profile, std::uint64_t serial) {
  const SiteReplyFiller fill = reply_filler(state, profile, serial);
  if (!register_site_transaction(*state.blocker.transactions, profile, serial)) return;
  const bool taken = state.ports.store && state.ports.store->load_blocker_site_preferences(
                                              profile, [fill](SharedSitePreferences preferences) {
                                                if (preferences) {
                                                  fill(result::Loaded{std::move(preferences)});
                                                } else {
                                                  fill(result::LoadFailed{});
                                                }
                                              });
  // If the callback has run already, this second fill is ignored, because an entry keeps its first
  // result.
  if (!taken) fill(result::LoadFailed{});
}

// Sends the new preferences over the current ones; the store's answer, or its refusal now, fills the entry.
void save_site_preferences(ShellState& state, ProfileId profile, BlockerSiteRuntime& runtime,
                           SharedSitePreferences next) {
  const SiteReplyFiller fill = reply_filler(state, profile, runtime.serial);
  // Kept so adopt_preferences can compare what the store returns with what was asked for.
  runtime.sent = next;
  if (!register_site_transaction(*state.blocker.transactions, profile, runtime.serial)) {
    fill(result::SaveRefused{});
    return;
  }
  const bool taken =
      state.ports.store &&
      state.ports.store->save_blocker_site_preferences(
          profile, runtime.current->revision, std::move(next), [fill](BlockerSitesSaveAnswer answer) {
            switch (answer.result) {
              case BlockerSitesSaveResult::Stored:
              case BlockerSitesSaveResult::StoredOther:
                // StoredOther is handled like Stored: the preferences the store returns are
                // adopted, and a difference from those sent shows up later as a conflict. A stored
                // answer without preferences falls through to a refusal.
                if (answer.preferences) return fill(result::Stored{std::move(answer.preferences)});
                break;
              case BlockerSitesSaveResult::ReloadWanted:
                return fill(result::ReloadWanted{});
              case BlockerSitesSaveResult::Refused:
                break;
            }
            fill(result::SaveRefused{});
          });
  if (!taken) fill(result::SaveRefused{});
}

// The edited preferences, checked and compiled: the new value, or the answer that ends the change.
std::expected<SharedSitePreferences, OperationAnswer> edited_preferences(ShellState& state,
                                                                         const SitePreferencesWire& current,
                                                                         const SiteBlockerEdit& edit) {
  auto edited = core::blocker::apply_site_blocker_edit(current, edit);
  if (!edited) return std::unexpected(answers::kInvalidInput);
  // An edit without effect ends here, before a serial is taken or the store is asked.
  if (*edited == current) return std::unexpected(answers::kUnchanged);
  // The compiled policy is thrown away; this only proves that the engine could be given one.
  // install_site_policy compiles again from what the store returns, which may differ.
  if (!compile_preferences(state, *edited)) return std::unexpected(answers::kInvalidInput);
  return std::make_shared<const SitePreferencesWire>(std::move(*edited));
}

// nullopt means the change has started and the token is answered by event; a returned answer means
// nothing was started and the runtime is as before. The caller must have checked that no change is
// in flight, because this overwrites the serial and token.
std::optional<OperationAnswer> apply_blocker_site_preferences(ShellState& state, BlockerSiteHooks& hooks,
                                                              ProfileId profile, const std::string& token,
                                                              const SiteBlockerEdit& edit) {
  BlockerSiteRuntime* runtime = find_runtime(state, profile);
  if (runtime == nullptr || !runtime->current) return answers::kInvalidScope;
  auto next = edited_preferences(state, *runtime->current, edit);
  if (!next) return next.error();
  const auto serial = take_change_serial(state.blocker);
  if (!serial) return answers::kStoreRefused;
  // Set before saving: the settle loop drops an entry unless the runtime is in flight with the
  // same serial.
  runtime->in_flight = true;
  runtime->serial = *serial;
  runtime->token = token;
  runtime->diverged = false;
  save_site_preferences(state, profile, *runtime, std::move(*next));
  settle_blocker_site_changes(state, hooks, profile);
  hooks.refresh_blocker_status(state);
  return std::nullopt;
}

// The first half of saving a picked element. It asks the engine to read the selection again and
// holds the request meanwhile; continue_picker_save does the rest when the answer arrives. All
// input is checked before a serial is taken, so a bad request leaves the runtime untouched.
std::optional<OperationAnswer> save_picker_selection(ShellState& state, BlockerSiteHooks& hooks, ProfileId profile,
                                                     const std::string& token, const ipc::BlockerSiteContext& context,
                                                     const ipc::blocker_site_action::SaveSelection& action) {
  const auto selection = parse_hex_id16(action.session);
  if (!selection) return answers::kInvalidInput;
  const auto item = core::parse_canonical_ulid(context.tab);
  const auto origin = core::https_url_for_host(context.site);
  if (!item || !origin) return answers::kInvalidScope;
  if (!core::is_hex_digest(action.selection)) return answers::kInvalidInput;
  BlockerSiteRuntime* runtime = find_runtime(state, profile);
  if (runtime == nullptr) return answers::kInvalidScope;
  const auto serial = take_change_serial(state.blocker);
  if (!serial) return answers::kEngineRefused;

  const ItemId item_id(*item);
  // The tab's address and presented view are recorded as they are at the request, because both can
  // change before the engine answers.
  HeldPickerSettlement held{token, context, action.selection, std::nullopt, std::nullopt};
  if (const core::Item* found = core::items_get(state.tables.items, item_id)) {
    if (const auto* tab = std::get_if<core::Tab>(&found->kind); tab && tab->url) held.address = tab->url->href();
  }
  const auto& presented = state.chrome_presentation.presented_views;
  if (const auto view = presented.find(item_id); view != presented.end()) held.presented = view->second;
  runtime->in_flight = true;
  runtime->serial = *serial;
  runtime->diverged = false;
  // The token stays inside the held settlement until the read succeeds, and
  // report_blocker_site_outcome answers it from there if the read fails.
  runtime->picker = std::move(held);

  const SiteReplyFiller fill = reply_filler(state, profile, *serial);
  if (register_site_transaction(*state.blocker.transactions, profile, *serial)) {
    const ElementPickerRequest request{profile, item_id, *origin, kPickerRead, *selection, false};
    if (state.ports.engine) {
      state.ports.engine->drive_element_picker(request, [fill](ElementPickerAnswer answer) {
        fill(result::PickerRead{answer.done ? answer.selection : nullptr});
      });
    } else {
      fill(result::PickerRead{});
    }
  }
  settle_blocker_site_changes(state, hooks, profile);
  return std::nullopt;
}

// The engine read the picked element: a hide for it is added when it is the element the person confirmed.
void continue_picker_save(ShellState& state, BlockerSiteHooks& hooks, ProfileId profile, BlockerSiteRuntime& runtime,
                          const result::PickerRead& read) {
  if (!runtime.picker || !read.selection) return end_site_change(state, hooks, runtime, answers::kNativeRefused);
  const HeldPickerSettlement& held = *runtime.picker;
  // The requester confirmed a digest made by blocker_picker_view. Hashing the element just read
  // and comparing the two catches a selection that changed in between, so no hide is stored for an
  // element nobody confirmed.
  if (format_element_digest(core::blocker::hash_element_identity(*read.selection)) != held.digest) {
    return end_site_change(state, hooks, runtime, answers::kInvalidScope);
  }
  const auto selector = state.ports.content_policy
                            ? state.ports.content_policy->normalize_hide_selector(read.selection->selector)
                            : std::nullopt;
  if (!selector || !runtime.current) return end_site_change(state, hooks, runtime, answers::kInvalidInput);
  // Copies the site out of `held`, which refers into runtime.picker and must not be used after the
  // reset below.
  SiteBlockerEdit edit{SiteBlockerEdit::SaveSelection{
      core::blocker::PersonalHide{0, read.selection->label, *selector, held.context.site, true}}};
  auto next = edited_preferences(state, *runtime.current, edit);
  if (!next) return end_site_change(state, hooks, runtime, next.error());
  // From here the change is an ordinary save. The token moves to the runtime, where the save's
  // outcome is answered, while the serial and in_flight carry over, so read, save and install
  // remain one change.
  runtime.token = std::move(runtime.picker->token);
  runtime.picker.reset();
  save_site_preferences(state, profile, runtime, std::move(*next));
}

// The stored (or loaded) preferences become current, then go to the engine.
void adopt_preferences(ShellState& state, ProfileId profile, BlockerSiteRuntime& runtime,
                       SharedSitePreferences preferences) {
  // Only a change that someone requested can diverge: a plain load has no token. After a reload
  // was asked for, `sent` is still set, so loaded preferences that lack the edit are noticed here
  // too.
  if (runtime.token && runtime.sent && *preferences != *runtime.sent) runtime.diverged = true;
  runtime.current = std::move(preferences);
  runtime.reload = false;
  // Registers under the same serial. The entry of the step before was erased when its reply was
  // taken.
  install_site_policy(state, profile, runtime.serial, *runtime.current);
}

// Performs one step of the change for the reply at hand. Each branch either starts the next
// request, which registers a new entry, or ends the change.
void settle_one(ShellState& state, BlockerSiteHooks& hooks, ProfileId profile, BlockerSiteRuntime& runtime,
                BlockerSiteResult& reply) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, result::Loaded> || std::is_same_v<R, result::Stored>) {
          adopt_preferences(state, profile, runtime, std::move(r.preferences));
        } else if constexpr (std::is_same_v<R, result::LoadFailed>) {
          runtime.failed = true;
          // Makes a later Retry ask the store again, even if older preferences are still held.
          runtime.reload = true;
          end_site_change(state, hooks, runtime, kSiteLoadFailed);
        } else if constexpr (std::is_same_v<R, result::ReloadWanted>) {
          // The change stays open: the load runs under the same serial, and its result is adopted
          // and installed as a stored one would be.
          runtime.reload = true;
          load_saved_preferences(state, profile, runtime.serial);
        } else if constexpr (std::is_same_v<R, result::SaveRefused>) {
          end_site_change(state, hooks, runtime, answers::kStoreRefused);
        } else if constexpr (std::is_same_v<R, result::Installed>) {
          runtime.ready = true;
          // The stored preferences are installed either way. On divergence the requester hears of
          // a conflict, because what took effect is not the edit as sent.
          end_site_change(state, hooks, runtime, runtime.diverged ? answers::kStoreConflict : answers::kApplied);
        } else if constexpr (std::is_same_v<R, result::ApplyFailed>) {
          // `current` already holds the new preferences and `reload` is false, so a Retry installs
          // them again without asking the store.
          runtime.failed = true;
          end_site_change(state, hooks, runtime, kSiteNotApplied);
        } else {
          continue_picker_save(state, hooks, profile, runtime, r);
        }
      },
      reply);
}

// Takes the entry only once it has a result; one still waiting stays in the table. The result is
// handled after the lock is released, which matters because settle_one registers the next entry in
// the same table.
std::optional<BlockerSiteTransaction> take_filled_entry(BlockerSiteTransactions& transactions, ProfileId profile) {
  return transactions
      .with([&](auto& entries) -> std::optional<BlockerSiteTransaction> {
        const auto found = entries.find(profile);
        if (found == entries.end() || !found->second.result) return std::nullopt;
        BlockerSiteTransaction taken = std::move(found->second);
        entries.erase(found);
        return taken;
      })
      .value_or(std::nullopt);
}

}  // namespace

// The table exists from the start and is shared with the reply callbacks, so an answer that comes
// after this object is gone still has a table to go to.
ShellBlockerSites::ShellBlockerSites() : transactions(std::make_shared<BlockerSiteTransactions>()) {}
ShellBlockerSites::~ShellBlockerSites() = default;

// Replaces an entry the profile already has; a reply to the replaced request then fails on its
// serial if it belonged to another change. The limit holds for new profiles only, so the next step
// of a running change is not turned away by a full table.
bool register_site_transaction(BlockerSiteTransactions& transactions, ProfileId profile, std::uint64_t serial) {
  return transactions
      .with([&](auto& entries) {
        if (!entries.contains(profile) && entries.size() >= kMaxBlockerSiteProfiles) return false;
        entries[profile] = BlockerSiteTransaction{serial, std::nullopt};
        return true;
      })
      .value_or(false);
}

bool record_site_change_result(BlockerSiteTransactions& transactions, ProfileId profile, std::uint64_t serial,
                               BlockerSiteResult reply) {
  return transactions
      .with([&](auto& entries) {
        const auto found = entries.find(profile);
        // The entry must exist, belong to this change and be empty. The first reply wins, which
        // lets callers report a refusal without knowing whether the callback has already run.
        if (found == entries.end() || found->second.serial != serial || found->second.result) return false;
        found->second.result = std::move(reply);
        return true;
      })
      .value_or(false);
}

// Takes exactly 16 lowercase hex digits, which fill 64 bits without overflow: 000000000000001f
// gives 1 * 16 + 15 = 31. Zero is refused, because requests use 0 for having no selection.
std::optional<std::uint64_t> parse_hex_id16(std::string_view text) {
  if (!core::is_fixed_lower_hex(text, kHideIdDigits)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  if (value == 0) return std::nullopt;
  return value;
}

std::string format_element_digest(const core::blocker::Digest& digest) { return core::blocker::digest_hex(digest); }

BlockerSiteRuntime* blocker_site_runtime(ShellState& state, ProfileId profile) {
  auto& runtimes = state.blocker.runtimes;
  // Creates the runtime on first use. Null means the limit is reached and the profile has none
  // yet.
  if (!runtimes.contains(profile) && runtimes.size() >= kMaxBlockerSiteProfiles) return nullptr;
  return &runtimes[profile];
}

// Describes the site in the focused window's active tab. There is no view while a tool surface has
// focus, for an item that is not a tab with an http address, or before preferences are held.
// change_blocker_site and the picker rebuild it to check that a request still fits what is shown.
std::optional<ipc::BlockerSiteView> build_blocker_site_view(const ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !window->active_item || focused_tool_surface(state) != ToolView::None) return std::nullopt;
  const core::Item* item = core::items_get(state.tables.items, *window->active_item);
  const auto* tab = item ? std::get_if<core::Tab>(&item->kind) : nullptr;
  if (tab == nullptr || !tab->url) return std::nullopt;
  auto site = core::blocker::parse_http_url_text(tab->url->href());
  const auto runtime = state.blocker.runtimes.find(window->profile);
  if (!site || runtime == state.blocker.runtimes.end() || !runtime->second.current ||
      site_profile(state, window->profile) == nullptr) {
    return std::nullopt;
  }
  const BlockerSiteRuntime& record = runtime->second;
  const SitePreferencesWire& preferences = *record.current;
  ipc::BlockerSiteView view;
  view.context = {window->profile.to_string(), window->active_item->to_string(), *site,
                  revision_text(preferences.revision)};
  for (const auto& hide : preferences.hides) {
    if (hide.site == *site) {
      view.hides.push_back({core::fixed_hex_lower(hide.id, kHideIdDigits), hide.label, hide.enabled});
    }
  }
  // The binary search depends on `paused` being sorted; an unsorted list could make a paused site
  // look active.
  view.paused = std::ranges::binary_search(preferences.paused, *site);
  view.private_session = is_incognito(state, window->profile);
  // Installed preferences are not enough: the tab itself must not be among the pending items.
  view.ready = record.ready && !record.failed && !state.blocker.pending_items.contains(*window->active_item);
  view.busy = record.in_flight;
  return view;
}

std::optional<OperationAnswer> change_blocker_site(ShellState& state, BlockerSiteHooks& hooks,
                                                   const std::string& token, const ipc::BlockerSiteContext& context,
                                                   const ipc::BlockerSiteAction& action) {
  namespace act = ipc::blocker_site_action;
  const auto view = build_blocker_site_view(state);
  // The context names profile, tab, site and revision, so a request made before a tab switch, a
  // navigation or another saved change is turned away.
  if (!view || view->context != context) return answers::kInvalidScope;
  // A view exists only with a focused window and a runtime for its profile, so neither this nor
  // the lookup below needs a null check.
  const ProfileId profile = focused_window_record(state)->profile;
  BlockerSiteRuntime* runtime = find_runtime(state, profile);
  if (std::holds_alternative<act::Retry>(action) && !view->busy) {
    // refresh_blocker_site_view does nothing for a runtime that is ready or failed, so both flags
    // are cleared first. The token is answered right away as pending, and the retry itself runs
    // without one.
    runtime->ready = false;
    runtime->failed = false;
    refresh_blocker_site_view(state, hooks, profile);
    return answers::kNativePending;
  }
  if (view->busy || !runtime->ready || runtime->failed) return kSiteBusy;
  if (!core::https_url_for_host(context.site) || !runtime->current) return answers::kInvalidScope;

  if (const auto* pause = std::get_if<act::Pause>(&action)) {
    return apply_blocker_site_preferences(state, hooks, profile, token,
                                          {SiteBlockerEdit::Pause{context.site, pause->paused}});
  }
  if (const auto* enable = std::get_if<act::SetHideEnabled>(&action)) {
    const auto id = parse_hex_id16(enable->id);
    if (!id) return answers::kInvalidScope;
    return apply_blocker_site_preferences(state, hooks, profile, token,
                                          {SiteBlockerEdit::SetHideEnabled{*id, enable->enabled}});
  }
  if (const auto* remove = std::get_if<act::RemoveHide>(&action)) {
    const auto id = parse_hex_id16(remove->id);
    if (!id) return answers::kInvalidScope;
    return apply_blocker_site_preferences(state, hooks, profile, token, {SiteBlockerEdit::RemoveHide{*id}});
  }
  // Retry cannot get this far: it was handled above, or refused as busy.
  return save_picker_selection(state, hooks, profile, token, context, std::get<act::SaveSelection>(action));
}

// Brings a profile's preferences into effect if that has not happened yet. A failed runtime is
// left alone until Retry clears the flag, so repeated calls do not repeat a failing load.
void refresh_blocker_site_view(ShellState& state, BlockerSiteHooks& hooks, ProfileId profile) {
  BlockerSiteRuntime* runtime = find_runtime(state, profile);
  if (runtime == nullptr || !runtime->policy_settled || runtime->ready || runtime->failed || runtime->in_flight) {
    return;
  }
  const auto serial = take_change_serial(state.blocker);
  // Tried before the runtime is marked, so a full table leaves it unchanged and a later call can
  // try again. The step below registers the same serial once more, which merely replaces this
  // empty entry.
  if (!serial || !register_site_transaction(*state.blocker.transactions, profile, *serial)) return;
  runtime->in_flight = true;
  runtime->serial = *serial;
  if (runtime->current && !runtime->reload) {
    install_site_policy(state, profile, *serial, *runtime->current);
  } else if (is_incognito(state, profile)) {
    // Incognito profiles start from default preferences, and the store is not asked to load any.
    runtime->current = std::make_shared<const SitePreferencesWire>();
    runtime->reload = false;
    install_site_policy(state, profile, *serial, *runtime->current);
  } else {
    load_saved_preferences(state, profile, *serial);
  }
  settle_blocker_site_changes(state, hooks, profile);
}

void settle_blocker_site_changes(ShellState& state, BlockerSiteHooks& hooks, ProfileId profile) {
  auto& transactions = *state.blocker.transactions;
  // Loops because a step may be answered during its own call. If store and engine both reply at
  // once, a pause is done in two passes: Stored adopts and installs, Installed ends the change.
  // Otherwise the loop stops at the unfilled entry and a later message resumes it.
  while (auto entry = take_filled_entry(transactions, profile)) {
    // Looked up on each pass, since the step before ran hooks and ports. An entry that does not
    // fit the running change has been taken out already and is simply dropped.
    BlockerSiteRuntime* runtime = find_runtime(state, profile);
    if (runtime == nullptr || !runtime->in_flight || entry->serial != runtime->serial) continue;
    settle_one(state, hooks, profile, *runtime, *entry->result);
  }
  // A change whose entry could not be registered (or whose lock broke) would never hear of a reply again.
  BlockerSiteRuntime* runtime = find_runtime(state, profile);
  const bool waiting = transactions.with([&](auto& entries) { return entries.contains(profile); }).value_or(false);
  if (runtime != nullptr && runtime->in_flight && !waiting) {
    runtime->failed = true;
    end_site_change(state, hooks, *runtime, kSiteNotApplied);
  }
}

void take_blocker_site_reply(ShellState& state, BlockerSiteHooks& hooks, const ShellMessage& message) {
  if (message.kind() != kBlockerSiteReplyKind) return;
  // The message says only which profile to look at. If its reply was already settled by an earlier
  // call, this finds nothing to take.
  settle_blocker_site_changes(state, hooks, ProfileId(ulid_of_timer_key(message.bytes16(kBlockerSiteReplyProfileAt))));
}

void run_blocker_picker_action(ShellState& state, std::string_view profile_text, std::string_view item_text,
                               const ipc::BlockerSiteContext& context, const ipc::BlockerPickerAction& action,
                               ElementPickerReply reply) {
  namespace pick = ipc::blocker_picker_action;
  const auto profile = core::parse_canonical_ulid(profile_text);
  const auto item = core::parse_canonical_ulid(item_text);
  const auto origin = core::https_url_for_host(context.site);
  if (!profile || !item || !origin) return reply({});
  // Stop needs no matching view, so a picker can still be stopped after its tab has lost focus or
  // moved to another site.
  if (!std::holds_alternative<pick::Stop>(action)) {
    const auto view = build_blocker_site_view(state);
    if (!view || view->context != context) return reply({});
  }
  // Start is the default and carries selection 0; the other actions name a session and fail if it
  // does not parse.
  ElementPickerRequest request{ProfileId(*profile), ItemId(*item), *origin, kPickerStart, 0, false};
  const auto selection_of = [&](const std::string& session) {
    const auto id = parse_hex_id16(session);
    request.selection = id.value_or(0);
    return id.has_value();
  };
  bool parsed = true;
  if (const auto* read = std::get_if<pick::Read>(&action)) {
    request.action = kPickerRead;
    parsed = selection_of(read->session);
  } else if (const auto* preview = std::get_if<pick::Preview>(&action)) {
    request.action = kPickerPreview;
    request.shown = preview->enabled;
    parsed = selection_of(preview->session);
  } else if (const auto* stop = std::get_if<pick::Stop>(&action)) {
    request.action = kPickerStop;
    parsed = selection_of(stop->session);
  }
  if (!parsed || !state.ports.engine) return reply({});
  // The engine answers the requester itself, with "not done" when it did not take the action.
  state.ports.engine->drive_element_picker(request, std::move(reply));
}

// The digest put here is what a later SaveSelection sends back, and continue_picker_save checks it
// against the element read at that time. Both sides must keep using the same hash and text form.
std::optional<ipc::BlockerPickerView> blocker_picker_view(const ElementPickerAnswer& answer) {
  if (!answer.done) return std::nullopt;
  ipc::BlockerPickerView view{core::fixed_hex_lower(answer.session, 16), answer.active, std::nullopt};
  if (answer.selection) {
    const core::blocker::PickerSelection& picked = *answer.selection;
    view.selection = ipc::BlockerSelectionView{format_element_digest(core::blocker::hash_element_identity(picked)),
                                               picked.label, picked.count, picked.positional};
  }
  return view;
}

void answer_blocker_picker_request(ShellState& state, ShellMessage& message) {
  // The reply sender is moved out of the message and into the callback, because the engine may
  // answer after the message is gone. The context and action are only read during the call.
  auto reply = message.detach<base::ReplySender<ShellOptionalReply>>(*shell_reply_at(preference_kind::kBlockerPicker));
  const auto* context = message.attached<std::shared_ptr<const ipc::BlockerSiteContext>>(kPreferenceRecordAt);
  const auto* action = message.attached<ipc::BlockerPickerAction>(kBlockerSiteActionAt);
  if (!reply || context == nullptr || !*context || action == nullptr) return;
  const ipc::BlockerSiteContext& site = **context;
  run_blocker_picker_action(state, site.profile, site.tab, site, *action,
                            [reply = std::move(*reply)](ElementPickerAnswer answer) mutable {
                              // An action that was not done is answered with an empty reply, and
                              // otherwise the view goes back as JSON bytes.
                              const auto view = blocker_picker_view(answer);
                              if (!view) {
                                static_cast<void>(reply.send(std::nullopt));
                                return;
                              }
                              const std::string text = json::write(*view);
                              static_cast<void>(reply.send(ShellBytes(text.begin(), text.end())));
                            });
}

}  // namespace nomvel::app
