/*
 * Holds the shell's timers as single slots and keyed tables of deadlines and turns those that fall
 * due into messages for the shell mailbox. Arm and cancel functions change the deadlines under the
 * lock of `state.timer`, and an arm that may matter also wakes the worker. In each round the
 * worker loads the wake word, takes one due firing or works out how long to sleep under the lock,
 * then pushes or waits outside it. A firing that meets a full mailbox is armed again. Heartbeats
 * go out on their own period, and a reset or a closed mailbox ends the worker.
 */
#include "nomvel/app/actor/timer.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"

namespace nomvel::app {

namespace {

using time_point = Clock::time_point;

// Pushed by the worker itself, not through timer_message_kind; arm_kind_164 can only bring the
// next one forward.
constexpr std::uint8_t kHeartbeatKind = 164;

bool earlier(const TimerKey& a, time_point da, const TimerKey& b, time_point db) {
  // Equal deadlines fire in identifier order, so a pass does not depend on the hash map's layout.
  return da != db ? da < db : a < b;
}

// The earlier of two optional instants; an unset one stands for "none yet" and gives way to a set one.
Deadline earlier_of(Deadline stored, Deadline offered) {
  if (!stored) return offered;
  if (!offered) return stored;
  return std::min(*stored, *offered);
}

// The map is unordered, so this scans the whole table. An empty table gives end(), which callers
// must rule out before they dereference.
template <class Value>
typename TimerTable<Value>::iterator earliest(TimerTable<Value>& table) {
  auto best = table.begin();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (earlier(it->first, it->second.deadline, best->first, best->second.deadline)) best = it;
  }
  return best;
}

template <class Value>
typename TimerTable<Value>::const_iterator earliest(const TimerTable<Value>& table) {
  return earliest(const_cast<TimerTable<Value>&>(table));
}

void set_identifier(ShellMessage& message, const TimerKey& key) { message.set_bytes(16, key); }

}  // namespace

// Writes each half from its top byte down: `hi` 0x0102030405060708 gives key[0] = 1 and key[7] =
// 8, and `lo` fills key[8] to key[15]. Comparing keys byte by byte thus orders them like the
// numbers (hi, lo), which settles ties in `earlier`.
TimerKey timer_key_of(core::Ulid id) {
  TimerKey key{};
  for (std::size_t i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint8_t>(id.hi >> (56 - 8 * i));
    key[8 + i] = static_cast<std::uint8_t>(id.lo >> (56 - 8 * i));
  }
  return key;
}

// Inverse of timer_key_of: the eight shifts rebuild each half with its top byte first.
core::Ulid ulid_of_timer_key(const TimerKey& key) {
  core::Ulid id;
  for (std::size_t i = 0; i < 8; ++i) {
    id.hi = (id.hi << 8) | key[i];
    id.lo = (id.lo << 8) | key[8 + i];
  }
  return id;
}

std::size_t TimerKeyHash::operator()(const TimerKey& key) const {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::uint8_t timer_message_kind(TimerSource source) {
  // Indexed by the enumerator's value, so the entries must follow the order in which TimerSource
  // declares its members. A new source also needs its case in rearm and, if it carries data, in
  // timer_message.
  static constexpr std::uint8_t kKinds[] = {46, 163, 36, 37, 38, 149, 150, 152, 153, 161, 157, 158, 159, 105};
  return kKinds[static_cast<std::size_t>(source)];
}

// A byte goes to offset 1, a word to 8 and the key to bytes 16 to 31, so table2's extra instant
// starts at 32. Slot7's five words take 8, 16, 24, 32 and 40 instead. Slot0 to slot4 reach
// `default` and send only their kind.
ShellMessage timer_message(const TimerFiring& firing) {
  ShellMessage message(timer_message_kind(firing.source));
  switch (firing.source) {
    case TimerSource::table1:
      message.set_byte(1, firing.byte);
      set_identifier(message, firing.key);
      break;
    case TimerSource::table2:
      message.set_word(8, firing.value);
      set_identifier(message, firing.key);
      if (firing.second) message.set_instant(32, 40, *firing.second);
      break;
    case TimerSource::table3:
    case TimerSource::table5:
    case TimerSource::table6:
    case TimerSource::table7:
      message.set_word(8, firing.value);
      set_identifier(message, firing.key);
      break;
    case TimerSource::table4:
      set_identifier(message, firing.key);
      break;
    case TimerSource::slot6:
      message.set_byte(1, firing.byte);
      message.set_word(8, firing.value);
      break;
    case TimerSource::slot7:
      for (std::size_t i = 0; i < firing.words.size(); ++i) message.set_word(8 + 8 * i, firing.words[i]);
      break;
    default:
      break;
  }
  return message;
}

// ---- arm rules ----

bool TimerDeadlines::arm_deadline(Deadline deadline) {
  // The result of an arm rule tells `arm` whether to wake the worker. Here an unchanged value
  // needs no wake, and an empty one clears the slot. Unlike the arm_kind rules, this one does not
  // look at `stopped`.
  if (slot0 == deadline) return false;
  slot0 = deadline;
  return true;
}

// The latest call wins, so the deadline can move later as well as earlier. arm_kind_36 does the
// same.
bool TimerDeadlines::arm_kind_163(time_point deadline) {
  if (stopped) return false;
  slot1 = deadline;
  return true;
}

bool TimerDeadlines::arm_kind_36(time_point deadline) {
  if (stopped) return false;
  slot2 = deadline;
  return true;
}

// Keeps the earlier deadline, so repeated arms cannot push it back: with 100 stored, 150 leaves
// 100 and 80 makes it 80. Kinds 38 and 164 follow the same rule.
bool TimerDeadlines::arm_kind_37(time_point deadline) {
  if (stopped) return false;
  slot3 = earlier_of(slot3, deadline);
  return true;
}

bool TimerDeadlines::arm_kind_38(time_point deadline) {
  if (stopped) return false;
  slot4 = earlier_of(slot4, deadline);
  return true;
}

bool TimerDeadlines::arm_kind_164(time_point deadline) {
  if (stopped) return false;
  slot5 = earlier_of(slot5, deadline);
  return true;
}

// With sequence 5 stored at 100, (5, 80) moves it to 80, (5, 120) and (4, 10) change nothing, and
// (6, 200) replaces it although it is later. The result is true even for a stale arm, which costs
// one needless wake.
bool TimerDeadlines::arm_kind_159(time_point deadline, std::uint64_t sequence, std::uint8_t byte) {
  if (stopped) return false;
  // A newer sequence replaces; the same sequence only brings its deadline forward; an older one is stale.
  if (!slot6.deadline || sequence > slot6.sequence || (sequence == slot6.sequence && deadline < *slot6.deadline)) {
    slot6 = Kind159{deadline, sequence, byte};
  }
  return true;
}

bool TimerDeadlines::arm_kind_105(time_point deadline, const std::array<std::uint64_t, 5>& words) {
  if (stopped) return false;
  slot7 = Kind105{deadline, words};
  return true;
}

// Replaces the key's entry whole, as the rules for kinds 152, 161, 157 and 158 do, so the last
// deadline and data win.
bool TimerDeadlines::arm_kind_149(const TimerKey& key, time_point deadline, std::uint8_t byte) {
  if (stopped) return false;
  table1[key] = ByteEntry{deadline, byte};
  return true;
}

// An entry belongs to one sequence until it fires or is cancelled; an arm with another sequence is
// refused. Equal sequences merge, each instant to its earlier value: deadline 50 without a second
// instant, armed again with 80 and 20, becomes 50 and 20. A later arm can thus supply the second
// instant, without which the entry does not fire.
bool TimerDeadlines::arm_kind_150(const TimerKey& key, time_point deadline, std::uint64_t sequence, Deadline second) {
  if (stopped) return false;
  auto it = table2.find(key);
  if (it == table2.end()) {
    table2.emplace(key, Kind150Entry{deadline, sequence, second});
    return true;
  }
  if (it->second.sequence != sequence) return false;
  it->second.deadline = std::min(it->second.deadline, deadline);
  it->second.second = earlier_of(it->second.second, second);
  return true;
}

bool TimerDeadlines::arm_kind_152(const TimerKey& key, time_point deadline, std::uint64_t word) {
  if (stopped) return false;
  table3[key] = WordEntry{deadline, word};
  return true;
}

bool TimerDeadlines::arm_kind_153(const TimerKey& key, time_point deadline) {
  if (stopped) return false;
  auto it = table4.find(key);
  if (it != table4.end()) {
    it->second.deadline = deadline;
    return true;
  }
  // The limit stops only new keys; a key already in a full table can still be moved.
  if (table4.size() >= kTimerKind153Keys) return false;
  table4.emplace(key, KeyEntry{deadline});
  return true;
}

bool TimerDeadlines::arm_kind_161(const TimerKey& key, time_point deadline, std::uint64_t word) {
  if (stopped) return false;
  table5[key] = WordEntry{deadline, word};
  return true;
}

bool TimerDeadlines::arm_kind_157(const TimerKey& key, time_point deadline, std::uint64_t word) {
  if (stopped) return false;
  table6[key] = WordEntry{deadline, word};
  return true;
}

bool TimerDeadlines::arm_kind_158(const TimerKey& key, time_point deadline, std::uint64_t word) {
  if (stopped) return false;
  table7[key] = WordEntry{deadline, word};
  return true;
}

// Puts back a firing that take_expired removed, with a new deadline, under the usual arm rules. A
// newer kind 159 sequence armed in the meantime therefore stays, and so does a table2 entry with
// another sequence. Slot5 has no case because it never becomes a firing.
bool TimerDeadlines::rearm(const TimerFiring& f, time_point deadline) {
  switch (f.source) {
    case TimerSource::slot0:
      return arm_deadline(deadline);
    case TimerSource::slot1:
      return arm_kind_163(deadline);
    case TimerSource::slot2:
      return arm_kind_36(deadline);
    case TimerSource::slot3:
      return arm_kind_37(deadline);
    case TimerSource::slot4:
      return arm_kind_38(deadline);
    case TimerSource::table1:
      return arm_kind_149(f.key, deadline, f.byte);
    case TimerSource::table2:
      return arm_kind_150(f.key, deadline, f.value, f.second);
    case TimerSource::table3:
      return arm_kind_152(f.key, deadline, f.value);
    case TimerSource::table4:
      return arm_kind_153(f.key, deadline);
    case TimerSource::table5:
      return arm_kind_161(f.key, deadline, f.value);
    case TimerSource::table6:
      return arm_kind_157(f.key, deadline, f.value);
    case TimerSource::table7:
      return arm_kind_158(f.key, deadline, f.value);
    case TimerSource::slot6:
      return arm_kind_159(deadline, f.value, f.byte);
    case TimerSource::slot7:
      return arm_kind_105(deadline, f.words);
  }
  return false;
}

// The sequence must match, so a late cancel for an older arm leaves a newer one alone.
// cancel_kind_105 compares its words for the same effect.
void TimerDeadlines::cancel_kind_159(std::uint64_t sequence) {
  if (slot6.deadline && slot6.sequence == sequence) slot6 = Kind159{};
}

void TimerDeadlines::cancel_kind_105(const std::array<std::uint64_t, 5>& words) {
  if (slot7.deadline && slot7.words == words) slot7 = Kind105{};
}

void TimerDeadlines::reset() {
  // Makes the arm_kind rules refuse from now on, so they cannot refill what is emptied below, and
  // ends the worker at its next look.
  stopped = true;
  slot1.reset();
  slot2.reset();
  slot3.reset();
  slot4.reset();
  slot5.reset();
  slot6 = Kind159{};
  slot7 = Kind105{};
  // clear() keeps the buckets.
  table1.clear();
  table2.clear();
  table3.clear();
  table4.clear();
  table5.clear();
  table6.clear();
  table7.clear();
}

// ---- one pass ----

std::optional<TimerFiring> TimerDeadlines::take_expired(time_point now) {
  // A call gives one firing, tried in the fixed order below and not by deadline: a due slot0 goes
  // before a table entry that fell due earlier. Taking it clears the slot, so an arm fires once. A
  // deadline equal to `now` is due.
  auto slot = [&](Deadline& deadline, TimerSource source) -> std::optional<TimerFiring> {
    if (!deadline || *deadline > now) return std::nullopt;
    TimerFiring firing;
    firing.source = source;
    firing.deadline = *deadline;
    deadline.reset();
    return firing;
  };
  // The table's earliest entry, taken out when it is due and `fires` allows; `fill` copies its value.
  auto table = [&](auto& entries, TimerSource source, auto fires, auto fill) -> std::optional<TimerFiring> {
    if (entries.empty()) return std::nullopt;
    auto it = earliest(entries);
    // Only the earliest entry is tried, so a table2 entry still without its second instant holds
    // back the later ones in that table. next_deadline has to judge it the same way, or the worker
    // would wake for an entry that cannot be taken.
    if (it->second.deadline > now || !fires(it->second)) return std::nullopt;
    TimerFiring firing;
    firing.source = source;
    firing.deadline = it->second.deadline;
    firing.key = it->first;
    fill(firing, it->second);
    entries.erase(it);
    return firing;
  };
  auto always = [](const auto&) { return true; };
  auto word = [](TimerFiring& f, const WordEntry& e) { f.value = e.word; };

  if (auto f = slot(slot0, TimerSource::slot0)) return f;
  if (auto f = slot(slot1, TimerSource::slot1)) return f;
  if (auto f = slot(slot2, TimerSource::slot2)) return f;
  if (auto f = slot(slot3, TimerSource::slot3)) return f;
  if (auto f = slot(slot4, TimerSource::slot4)) return f;
  if (auto f = table(table1, TimerSource::table1, always, [](TimerFiring& f, const ByteEntry& e) { f.byte = e.byte; }))
    return f;
  // Only the presence of the second instant counts; it is sent along, not compared with `now`.
  if (auto f = table(
          table2, TimerSource::table2, [](const Kind150Entry& e) { return e.second.has_value(); },
          [](TimerFiring& f, const Kind150Entry& e) {
            f.value = e.sequence;
            f.second = e.second;
          }))
    return f;
  if (auto f = table(table3, TimerSource::table3, always, word)) return f;
  if (auto f = table(table4, TimerSource::table4, always, [](TimerFiring&, const KeyEntry&) {})) return f;
  if (auto f = table(table5, TimerSource::table5, always, word)) return f;
  if (auto f = table(table6, TimerSource::table6, always, word)) return f;
  if (auto f = table(table7, TimerSource::table7, always, word)) return f;
  if (slot6.deadline && *slot6.deadline <= now) {
    TimerFiring firing;
    firing.source = TimerSource::slot6;
    firing.deadline = *slot6.deadline;
    firing.value = slot6.sequence;
    firing.byte = slot6.byte;
    slot6 = Kind159{};
    return firing;
  }
  if (slot7.deadline && *slot7.deadline <= now) {
    TimerFiring firing;
    firing.source = TimerSource::slot7;
    firing.deadline = *slot7.deadline;
    firing.words = slot7.words;
    slot7 = Kind105{};
    return firing;
  }
  return std::nullopt;
}

// Gives no value when nothing here can fire. The worker calls it under the same lock after finding
// nothing due, so the result then lies after its `now`.
Deadline TimerDeadlines::next_deadline() const {
  Deadline next;
  // Slot5 counts here although take_expired passes it over; the worker checks it itself as a
  // reason for a heartbeat.
  for (const Deadline& d : {slot0, slot1, slot2, slot3, slot4, slot5, slot6.deadline, slot7.deadline}) {
    next = earlier_of(next, d);
  }
  auto table = [&](const auto& entries) {
    if (!entries.empty()) next = earlier_of(next, earliest(entries)->second.deadline);
  };
  table(table1);
  // Table 2's earliest entry cannot fire before its second instant is set; waking for it would only spin. The arm
  // that sets the instant wakes the timer.
  if (!table2.empty()) {
    const auto& first = earliest(table2)->second;
    if (first.second) next = earlier_of(next, first.deadline);
  }
  table(table3);
  table(table4);
  table(table5);
  table(table6);
  table(table7);
  return next;
}

// ---- shared state ----

namespace {

// The wake comes after the lock is released, so the woken worker need not wait for this thread to
// let go of it.
template <class Arm>
void arm(ShellSharedState& state, Arm rule) {
  const bool wake = state.timer.recover([&](TimerDeadlines& deadlines, bool) { return rule(deadlines); });
  if (wake) state.timer_wake.wake();
}

// No wake is needed: at worst the worker gets up at the cancelled deadline, finds nothing due and
// sleeps again.
template <class Cancel>
void cancel(ShellSharedState& state, Cancel rule) {
  state.timer.recover([&](TimerDeadlines& deadlines, bool) { rule(deadlines); });
}

}  // namespace

// Slot0 has no cancel function; an empty deadline clears it.
void arm_timer_deadline(ShellSharedState& state, Deadline deadline) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_deadline(deadline); });
}
void arm_timer_kind_163(ShellSharedState& state, time_point deadline) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_163(deadline); });
}
void arm_timer_kind_36(ShellSharedState& state, time_point deadline) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_36(deadline); });
}
void arm_timer_kind_37(ShellSharedState& state, time_point deadline) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_37(deadline); });
}
void arm_timer_kind_38(ShellSharedState& state, time_point deadline) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_38(deadline); });
}
void arm_timer_kind_164(ShellSharedState& state, time_point deadline) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_164(deadline); });
}
void arm_timer_kind_159(ShellSharedState& state, time_point deadline, std::uint64_t sequence, std::uint8_t byte) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_159(deadline, sequence, byte); });
}
void arm_timer_kind_105(ShellSharedState& state, time_point deadline, const std::array<std::uint64_t, 5>& words) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_105(deadline, words); });
}
void arm_timer_kind_149(ShellSharedState& state, const TimerKey& key, time_point deadline, std::uint8_t byte) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_149(key, deadline, byte); });
}
void arm_timer_kind_150(ShellSharedState& state, const TimerKey& key, time_point deadline, std::uint64_t sequence,
                        Deadline second) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_150(key, deadline, sequence, second); });
}
void arm_timer_kind_152(ShellSharedState& state, const TimerKey& key, time_point deadline, std::uint64_t word) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_152(key, deadline, word); });
}
void arm_timer_kind_153(ShellSharedState& state, const TimerKey& key, time_point deadline) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_153(key, deadline); });
}
void arm_timer_kind_161(ShellSharedState& state, const TimerKey& key, time_point deadline, std::uint64_t word) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_161(key, deadline, word); });
}
void arm_timer_kind_157(ShellSharedState& state, const TimerKey& key, time_point deadline, std::uint64_t word) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_157(key, deadline, word); });
}
void arm_timer_kind_158(ShellSharedState& state, const TimerKey& key, time_point deadline, std::uint64_t word) {
  arm(state, [&](TimerDeadlines& d) { return d.arm_kind_158(key, deadline, word); });
}

void cancel_timer_kind_159(ShellSharedState& state, std::uint64_t sequence) {
  cancel(state, [&](TimerDeadlines& d) { d.cancel_kind_159(sequence); });
}
void cancel_timer_kind_105(ShellSharedState& state, const std::array<std::uint64_t, 5>& words) {
  cancel(state, [&](TimerDeadlines& d) { d.cancel_kind_105(words); });
}
// Cancelling an absent key changes nothing. A firing the worker has already taken is no longer in
// the table and is still posted.
void cancel_timer_kind_149(ShellSharedState& state, const TimerKey& key) {
  cancel(state, [&](TimerDeadlines& d) { d.table1.erase(key); });
}
void cancel_timer_kind_150(ShellSharedState& state, const TimerKey& key) {
  cancel(state, [&](TimerDeadlines& d) { d.table2.erase(key); });
}
void cancel_timer_kind_152(ShellSharedState& state, const TimerKey& key) {
  cancel(state, [&](TimerDeadlines& d) { d.table3.erase(key); });
}
void cancel_timer_kind_153(ShellSharedState& state, const TimerKey& key) {
  cancel(state, [&](TimerDeadlines& d) { d.table4.erase(key); });
}
void cancel_timer_kind_163(ShellSharedState& state) {
  cancel(state, [](TimerDeadlines& d) { d.slot1.reset(); });
}
void cancel_timer_kind_161(ShellSharedState& state, const TimerKey& key) {
  cancel(state, [&](TimerDeadlines& d) { d.table5.erase(key); });
}
void cancel_timer_kind_157(ShellSharedState& state, const TimerKey& key) {
  cancel(state, [&](TimerDeadlines& d) { d.table6.erase(key); });
}
void cancel_timer_kind_158(ShellSharedState& state, const TimerKey& key) {
  cancel(state, [&](TimerDeadlines& d) { d.table7.erase(key); });
}

void reset_timer_deadlines(ShellSharedState& state) {
  state.timer.recover([](TimerDeadlines& d, bool) { d.reset(); });
  // Wakes without condition: the worker may be asleep until its next heartbeat and has to see
  // `stopped`.
  state.timer_wake.wake();
}

// ---- the worker ----

void run_timer_worker(std::shared_ptr<ShellSharedState> state) {
  Clock& clock = state->clock;
  time_point heartbeat = clock.now() + kTimerHeartbeat;

  // What one look under the lock decided: `firing` is set only for post, and `until` counts only
  // for wait.
  struct Step {
    enum class What : std::uint8_t { end, post, beat, wait } what;
    std::optional<TimerFiring> firing;
    time_point until{};
  };

  for (;;) {
    // Read before the deadlines are looked at: an arm after this point makes the wait below return at once.
    const auto seen = state->timer_wake.load();
    Step step = state->timer.recover([&](TimerDeadlines& d, bool) -> Step {
      if (d.stopped) return {Step::What::end, std::nullopt, {}};
      const time_point now = clock.now();
      if (auto firing = d.take_expired(now)) return {Step::What::post, std::move(firing), {}};
      // A due slot5 brings the beat forward and the period restarts there: with the beat due at
      // 100 and slot5 at 70, one goes out at 70 and the next a period later. A beat uses up a
      // later slot5 too, so one set for 130 is cleared by the beat at 100.
      if (now >= heartbeat || (d.slot5 && *d.slot5 <= now)) {
        d.slot5.reset();
        heartbeat = now + kTimerHeartbeat;
        return {Step::What::beat, std::nullopt, {}};
      }
      const Deadline next = d.next_deadline();
      // Never later than the heartbeat, so the wait is bounded even with nothing armed.
      return {Step::What::wait, std::nullopt, next ? std::min(heartbeat, *next) : heartbeat};
    });

    switch (step.what) {
      case Step::What::end:
        return;
      case Step::What::wait:
        state->timer_wake.wait_until(seen, step.until);
        break;
      case Step::What::beat: {
        // A heartbeat that finds the mailbox full or draining is not retried; the next one comes a period later.
        auto pushed = shell_mailbox_push(*state, ShellMessage(kHeartbeatKind));
        if (!pushed && pushed.error().outcome == PushOutcome::Closed) return;
        break;
      }
      case Step::What::post: {
        // Pushed outside the lock, so other threads can arm and cancel meanwhile. The firing is
        // only read here and stays whole for the rearm below.
        auto pushed = shell_mailbox_push(*state, timer_message(*step.firing));
        if (pushed) break;
        if (pushed.error().outcome == PushOutcome::Closed) return;
        if (pushed.error().outcome == PushOutcome::Full) {
          const time_point retry = clock.now() + kTimerFullRetry;
          // The entry left its slot or table when it was taken, so without this the firing would
          // be lost. The delay keeps the worker from spinning on a full mailbox.
          arm(*state, [&](TimerDeadlines& d) { return d.rearm(*step.firing, retry); });
        }
        // A draining mailbox takes no more timer work: the message is dropped.
        break;
      }
    }
  }
}

}  // namespace nomvel::app
