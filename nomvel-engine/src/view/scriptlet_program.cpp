/*
 * Keeps the script that WebView2 runs at document creation in step with the program each view's
 * profile should have. A newly admitted view pumps the UI loop for a limited time until its add
 * call is answered, while a program change sends adds to the listed views and returns at once.
 * Those answers come back by view key and sequence number, and a settlement per profile tracks the
 * ones still owed. The settlement ends with its last answer or at its deadline, and only then is
 * its current revision reported settled.
 */
#include "nomvel/engine/scriptlet_program.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

namespace wv = platform::webview2;

struct ProgramIdentity {
  std::string text;
  ProgramDigest digest{};
};

// An empty result means the profile has no program to run. The digest covers the wrapped text,
// after the site list has been applied, and registrations keep that digest instead of the text.
std::optional<ProgramIdentity> program_identity(const ScriptletHost& host, ViewKey profile) {
  auto text = scriptlet_program_for_view(host, profile);
  if (!text) return std::nullopt;
  const ProgramDigest digest = core::work::sha256_digest(*text);
  return ProgramIdentity{std::move(*text), digest};
}

// An empty registration matches only the absence of a program. The state is tested first because
// drop_registration leaves the old digest in place. Pending counts as a match too, so an add
// already in flight for the same program is not repeated.
bool registration_matches(const ScriptletRegistration& registration, const std::optional<ProgramIdentity>& program) {
  if (registration.state == ScriptletState::None) return !program;
  return program && registration.digest == program->digest;
}

// Empties the registration, removing the script it names.
void drop_registration(ScriptletRegistration& registration, wv::WebView& web_view) {
  // A Pending registration has no script id yet, so there is nothing to remove here. Its answer
  // later finds the state or sequence changed, and record_scriptlet_script_task removes the script
  // then.
  const auto previous = std::exchange(registration.state, ScriptletState::None);
  if (previous == ScriptletState::Registered) remove_view_script(web_view, registration.script_id);
  registration.script_id.clear();
}

// A new view's add call: the answer it waits for, and whether it stopped waiting.
struct AddAnswer {
  enum class State : std::uint8_t { Waiting, Added, Failed } state = State::Waiting;
  std::string script_id;
  bool abandoned = false;
};

void emit_drift(ScriptletHost& host, const ScriptletView& view, ViewKey key, bool program_drift) {
  if (!host.emit || !flag_reads_live(view.event_target)) return;
  ViewContentState state;
  // Filter drift is merged in, so a program that lands does not clear a drift the filters still
  // have.
  state.drift = program_drift || view.filter_drift;
  state.stale_filters = view.stale_filters;
  host.emit(view.event_target, view_content_state_event(key, state));
}

// The epoch ties a deadline to one settlement. If a settlement with epoch 5 has finished and the
// next one began with sequence 7, a deadline still carrying 5 returns without touching it.
void on_settlement_deadline(ScriptletHost& host, ViewKey profile, std::uint64_t epoch) {
  const auto found = host.settlements.find(profile);
  if (found == host.settlements.end() || found->second.epoch != epoch) return;
  base::write_engine_diagnostic(kScriptletSettlementLateLine);
  // The revision is reported settled anyway; the views still without the program say so themselves.
  for (auto& [key, view] : host.views) {
    if (view.profile != profile) continue;
    auto registration = view.registration->try_borrow_mut();
    // The drifting flag limits this to one report per view until a script lands or the program
    // goes away. The registration stays Pending, so a late answer can still complete it.
    if (!registration || registration->state != ScriptletState::Pending || registration->drifting) continue;
    registration->drifting = true;
    // Released before the event goes out, so that code reached through emit can borrow the
    // registration.
    registration.release();
    emit_drift(host, view, key, true);
  }
  finish_scriptlet_settlement(host, profile);
}

void arm_settlement_deadline(ScriptletHost& host, ViewKey profile, ScriptletSettlement& settlement) {
  auto post = host.post;
  if (!post) return;
  const std::uint64_t epoch = settlement.epoch;
  // Captures the profile and epoch by value, since the settlement may be erased before the
  // deadline runs.
  const auto deadline = [profile, epoch](ScriptletHost& h) { on_settlement_deadline(h, profile, epoch); };
  settlement.timer = arm_native_timeout(NativeTimerPool::General, kScriptletWait,
                                        [post, deadline] { static_cast<void>(post(deadline)); });
  // Without a deadline the revision could wait for ever on an answer that never comes: it ends as the deadline would,
  // once the host is free, and the views still without the program say so.
  if (!settlement.timer) static_cast<void>(post(deadline));
}

}  // namespace

// Gives nothing until site preferences have been set, though an empty list counts as set. A
// program held by the profile's source wins over the one in its current policy.
std::optional<std::string> scriptlet_program_for_view(const ScriptletHost& host, ViewKey profile) {
  const auto source = host.sources.find(profile);
  if (source == host.sources.end() || !source->second.site_preferences) return std::nullopt;
  if (source->second.program) return wrap_scriptlet_for_sites(*source->second.program, *source->second.site_preferences);
  if (host.policy == nullptr) return std::nullopt;
  const auto policy = host.policy->profiles.find(profile);
  if (policy == host.policy->profiles.end() || !policy->second.current || !policy->second.current->scriptlets) {
    return std::nullopt;
  }
  return wrap_scriptlet_for_sites(*policy->second.current->scriptlets, *source->second.site_preferences);
}

// Returns whether the stored list changed, and leaves the views as they are. The first call
// returns true even when no site is paused, because an unset list yields no program and an empty
// one can.
bool set_scriptlet_site_preferences(ScriptletHost& host, ViewKey profile, const core::blocker::PersonalSitePolicy& sites) {
  std::vector<ScriptletSiteEntry> exempt;
  for (const auto& [site, entry] : sites.sites) {
    if (entry.paused) exempt.push_back(ScriptletSiteEntry{site, true});
  }
  auto& cell = host.sources[profile].site_preferences;
  const auto same = [&](const std::vector<ScriptletSiteEntry>& held) {
    return std::ranges::equal(held, exempt, [](const ScriptletSiteEntry& a, const ScriptletSiteEntry& b) {
      return a.host == b.host && a.exclusion == b.exclusion;
    });
  };
  if (cell && same(*cell)) return false;
  cell = std::move(exempt);
  return true;
}

std::chrono::milliseconds scriptlet_wait_slice(std::chrono::nanoseconds remaining) {
  if (remaining <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds::zero();
  // Rounds up so that a remainder below one millisecond still waits: 300 microseconds become 1 ms,
  // where truncation would give 0 and make the caller's loop spin.
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(remaining), kScriptletPumpSlice);
}

void remove_view_script(wv::WebView& web_view, const std::string& script_id) {
  static_cast<void>(web_view.RemoveScriptToExecuteOnDocumentCreated(script_id));
}

void ensure_view_scriptlet_program(ScriptletHost& host, ViewKey profile,
                                   const std::shared_ptr<wv::WebView>& web_view,
                                   BorrowCell<ScriptletRegistration>& registration) {
  if (!web_view) return;
  auto program = program_identity(host, profile);
  {
    // The borrow ends with this block, before the loop is pumped below, because work run there may
    // need the same registration.
    auto slot = registration.try_borrow_mut();
    if (!slot || registration_matches(*slot, program)) return;
    drop_registration(*slot, *web_view);
  }
  if (!program) return;
  const std::uint64_t sequence = ++host.sequence;
  // Shared with the callback, which can outlive this call when the wait ends first.
  auto answer = std::make_shared<AddAnswer>();
  // The web view is reached weakly: a late answer must not keep it alive.
  const wv::Hr added = web_view->AddScriptToExecuteOnDocumentCreated(
      program->text, [answer, weak = std::weak_ptr<wv::WebView>(web_view)](wv::Hr hr, std::string id) {
        if (hr.failed()) {
          if (!answer->abandoned) answer->state = AddAnswer::State::Failed;
        } else if (!answer->abandoned) {
          answer->script_id = std::move(id);
          answer->state = AddAnswer::State::Added;
        } else if (const auto view = weak.lock()) {
          // Too late for the document it was meant for: no program stays that no registration names.
          remove_view_script(*view, id);
        }
      });
  if (added.succeeded() && host.loop != nullptr) {
    auto& clock = host.loop->clock();
    const auto deadline = clock.now() + kScriptletWait;
    const auto answered = [&answer] { return answer->state != AddAnswer::State::Waiting; };
    // Waits in slices so that a pending quit and the deadline are checked again between them.
    while (!answered() && clock.now() < deadline && !host.loop->pending_quit()) {
      static_cast<void>(host.loop->run_until(answered, clock.now() + scriptlet_wait_slice(deadline - clock.now())));
    }
  }
  switch (answer->state) {
    case AddAnswer::State::Added: {
      // Borrowed afresh after the wait. If the cell is taken, no registration could hold the
      // script id, so the script is removed again.
      auto slot = registration.try_borrow_mut();
      if (slot) {
        *slot = ScriptletRegistration{ScriptletState::Registered, answer->script_id, program->digest, sequence};
      } else {
        remove_view_script(*web_view, answer->script_id);
      }
      return;
    }
    // The registration stays empty after the earlier drop, so a later call for this view tries the
    // add again.
    case AddAnswer::State::Failed:
      base::write_engine_diagnostic(kScriptletNotAddedLine);
      return;
    case AddAnswer::State::Waiting:
      break;
  }
  // From here on the callback, not this function, must deal with a script that still gets added.
  answer->abandoned = true;
  base::write_engine_diagnostic(kScriptletNotInTimeLine);
}

// Lists the view only after the attempt to add its program has ended, whether or not that worked.
// A view already listed gets no second add.
void admit_scriptlet_view(ScriptletHost& host, ViewKey view, ViewKey profile, std::shared_ptr<wv::WebView> web_view,
                          ViewLiveFlag event_target, SharedScriptletRegistration registration) {
  if (!web_view) return;
  if (const auto listed = host.views.find(view); listed != host.views.end()) {
    // Listed before a registration owned it (an adopted spare): its drift is told to that owner from now on.
    if (listed->second.web_view == web_view && !listed->second.event_target && event_target)
      listed->second.event_target = std::move(event_target);
    return;
  }
  ScriptletView entry;
  entry.profile = profile;
  entry.web_view = std::move(web_view);
  entry.event_target = std::move(event_target);
  // Without a registration from the caller, the entry keeps the one it was built with, which the
  // next line dereferences.
  if (registration) entry.registration = std::move(registration);
  ensure_view_scriptlet_program(host, profile, entry.web_view, *entry.registration);
  host.views.emplace(view, std::move(entry));
}

// Replaces without comparing digests, so an unchanged program is added anew as well. Views whose
// registration is borrowed at that moment are skipped.
void replace_scriptlet_program(ScriptletHost& host, ViewKey profile) {
  const auto program = program_identity(host, profile);
  std::vector<std::uint64_t> outstanding;
  for (auto& [key, view] : host.views) {
    if (view.profile != profile || !view.web_view) continue;
    auto slot = view.registration->try_borrow_mut();
    if (!slot) continue;
    drop_registration(*slot, *view.web_view);
    if (!program) {
      // No program is the profile's program now: nothing is missing on the view any more.
      const bool was_drifting = std::exchange(slot->drifting, false);
      slot.release();
      if (was_drifting) emit_drift(host, view, key, false);
      continue;
    }
    const std::uint64_t sequence = ++host.sequence;
    // The callback takes copies and keys rather than references, because the view may be gone when
    // the answer arrives.
    auto post = host.post;
    auto post_answer = host.post_answer;
    const ViewKey view_key = key;
    const wv::Hr added = view.web_view->AddScriptToExecuteOnDocumentCreated(
        program->text, [post, post_answer, profile, view_key, sequence](wv::Hr hr, std::string id) {
          if (post_answer) {
            static_cast<void>(post_answer(hr, std::move(id),
                                          [profile, view_key, sequence](ScriptletHost& h, std::optional<std::string> answer) {
                                            // Read before the answer is moved from in the call
                                            // below, where the order of evaluating arguments is
                                            // not fixed.
                                            const bool added = answer.has_value();
                                            record_scriptlet_script_task(h, profile, view_key, sequence, added,
                                                                         std::move(answer).value_or(std::string{}));
                                          }));
            return;
          }
          if (!post) return;
          // Recording directly from within the add call would find the slot still borrowed and not
          // yet Pending.
          static_cast<void>(post([profile, view_key, sequence, added = hr.succeeded(),
                                  id = std::move(id)](ScriptletHost& h) mutable {
            record_scriptlet_script_task(h, profile, view_key, sequence, added, std::move(id));
          }));
        });
    // A refused call leaves the registration empty and adds nothing to the outstanding list, so
    // the settlement does not wait for it.
    if (added.failed()) {
      base::write_engine_diagnostic(kScriptletNotReplacedLine);
      continue;
    }
    // The drifting flag is left alone: a view already reported as drifting stays so until a script
    // lands.
    slot->state = ScriptletState::Pending;
    slot->digest = program->digest;
    slot->sequence = sequence;
    outstanding.push_back(sequence);
  }
  if (outstanding.empty()) return;
  // A change made while a settlement is open joins it. If 5 and 6 are still owed and this change
  // sends 7 and 8, the settlement waits for all four and keeps epoch 5 and its running timer.
  auto [found, made] = host.settlements.try_emplace(profile);
  ScriptletSettlement& settlement = found->second;
  if (made) settlement.epoch = outstanding.front();
  settlement.outstanding.insert(settlement.outstanding.end(), outstanding.begin(), outstanding.end());
  if (!settlement.timer) arm_settlement_deadline(host, profile, settlement);
}

// True means a settlement is open and will report this revision when it finishes. False means no
// answer is awaited and the revision has not been reported here.
bool apply_profile_scriptlet_program(ScriptletHost& host, ViewKey profile, std::uint64_t revision) {
  replace_scriptlet_program(host, profile);
  const auto found = host.settlements.find(profile);
  if (found == host.settlements.end()) return false;
  // A settlement holds one revision. If it held 3 and 4 arrives, 3 is reported now and 4 when the
  // settlement ends.
  const auto earlier = std::exchange(found->second.revision, revision);
  if (earlier && host.policy != nullptr) report_rules_settled(*host.policy, profile, *earlier);
  return true;
}

void finish_scriptlet_settlement(ScriptletHost& host, ViewKey profile) {
  const auto found = host.settlements.find(profile);
  if (found == host.settlements.end()) return;
  // Moved out and erased before anything is reported, so a change started from a report opens a
  // fresh settlement instead of joining this one.
  const ScriptletSettlement settlement = std::move(found->second);
  host.settlements.erase(found);
  if (settlement.revision && host.policy != nullptr) report_rules_settled(*host.policy, profile, *settlement.revision);
  if (settlement.timer) cancel_native_timer(*settlement.timer);
  if (host.settled) host.settled(profile);
}

void record_scriptlet_script_task(ScriptletHost& host, ViewKey profile, ViewKey view, std::uint64_t sequence,
                                  bool added, std::string script_id) {
  if (const auto found = host.views.find(view); found != host.views.end()) {
    ScriptletView& entry = found->second;
    auto slot = entry.registration->try_borrow_mut();
    // The sequence tells the current request from a replaced one. If request 8 was followed by 9
    // for the same view, the answer to 8 fails this test and its script is removed.
    if (slot && slot->state == ScriptletState::Pending && slot->sequence == sequence) {
      slot->state = added ? ScriptletState::Registered : ScriptletState::None;
      slot->script_id = added ? std::move(script_id) : std::string();
      // A failed add stops at the first operand, so the drifting flag stays set.
      const bool landed = added && std::exchange(slot->drifting, false);
      slot.release();
      if (landed) emit_drift(host, entry, view, false);
    } else if (added && entry.web_view) {
      // Replaced meanwhile: no stale program stays registered.
      remove_view_script(*entry.web_view, script_id);
    }
  }
  const auto settlement = host.settlements.find(profile);
  if (settlement == host.settlements.end()) return;
  // The number is struck off whether the script landed, failed, was replaced or its view is gone,
  // since otherwise the settlement would wait for its deadline.
  std::erase(settlement->second.outstanding, sequence);
  if (settlement->second.outstanding.empty()) finish_scriptlet_settlement(host, profile);
}

}  // namespace nomvel::engine
