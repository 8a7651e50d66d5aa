#pragma once
// The shell never sleeps on a clock: when it wants to be called back it stores a deadline here, and the
// "nomvel-timer" thread sleeps until the earliest one, clears it and posts that deadline's message into the shell
// mailbox. A full mailbox delays the message by 25 ms (again and again) instead of losing it; every 60 seconds the
// timer posts a heartbeat. Each deadline has a fixed message kind; what the shell does with it is the shell's.
//
// The deadlines are plain data (TimerDeadlines) with their arm rules, so the rules can be read and tested without a
// thread; the functions below take the timer lock around them and wake the timer.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::app {

struct ShellSharedState;

using TimerKey = std::array<std::uint8_t, 16>;
// A monotonic instant, or unset.
using Deadline = std::optional<Clock::time_point>;

inline constexpr auto kTimerFullRetry = std::chrono::milliseconds(25);
inline constexpr auto kTimerHeartbeat = std::chrono::seconds(60);
// Table 4 admits this many distinct identifiers; later new ones are ignored.
inline constexpr std::size_t kTimerKind153Keys = 8;

// The key of a per-item deadline: the identifier's 128 bits, most significant byte first.
TimerKey timer_key_of(core::Ulid id);
core::Ulid ulid_of_timer_key(const TimerKey& key);

struct TimerKeyHash {
  std::size_t operator()(const TimerKey& key) const;
};
template <class Value>
using TimerTable = std::unordered_map<TimerKey, Value, TimerKeyHash>;

// Where a deadline is kept, in the order a pass looks at them.
enum class TimerSource : std::uint8_t {
  slot0,   // kind 46
  slot1,   // kind 163
  slot2,   // kind 36
  slot3,   // kind 37
  slot4,   // kind 38
  table1,  // kind 149
  table2,  // kind 150
  table3,  // kind 152
  table4,  // kind 153
  table5,  // kind 161
  table6,  // kind 157
  table7,  // kind 158
  slot6,   // kind 159
  slot7,   // kind 105
};

std::uint8_t timer_message_kind(TimerSource source);

// An expired deadline taken out of the tables, with the value stored beside it.
struct TimerFiring {
  TimerSource source = TimerSource::slot0;
  Clock::time_point deadline;
  TimerKey key{};
  std::uint64_t value = 0;               // the sequence number (table 2, slot 6) or the stored word (tables 3, 5, 6, 7)
  std::uint8_t byte = 0;                 // table 1, slot 6
  Deadline second;                       // table 2
  std::array<std::uint64_t, 5> words{};  // slot 7
};

// The message a firing posts.
ShellMessage timer_message(const TimerFiring& firing);

struct TimerDeadlines {
  struct Kind159 {
    Deadline deadline;
    std::uint64_t sequence = 0;
    std::uint8_t byte = 0;
  };
  struct Kind105 {
    Deadline deadline;
    std::array<std::uint64_t, 5> words{};
  };
  struct ByteEntry {
    Clock::time_point deadline;
    std::uint8_t byte = 0;
  };
  struct Kind150Entry {
    Clock::time_point deadline;
    std::uint64_t sequence = 0;
    Deadline second;
  };
  struct WordEntry {
    Clock::time_point deadline;
    std::uint64_t word = 0;
  };
  struct KeyEntry {
    Clock::time_point deadline;
  };

  Deadline slot0;  // 46
  Deadline slot1;  // 163
  Deadline slot2;  // 36
  Deadline slot3;  // 37
  Deadline slot4;  // 38
  Deadline slot5;  // 164: an earlier heartbeat, set by the shell
  Kind159 slot6;
  Kind105 slot7;
  TimerTable<ByteEntry> table1;     // 149
  TimerTable<Kind150Entry> table2;  // 150
  TimerTable<WordEntry> table3;     // 152
  TimerTable<KeyEntry> table4;      // 153
  TimerTable<WordEntry> table5;     // 161
  TimerTable<WordEntry> table6;     // 157
  TimerTable<WordEntry> table7;     // 158
  bool stopped = false;

  // The arm rules. Each answers whether the timer is to be woken; all but arm_deadline do nothing once stopped.
  bool arm_deadline(Deadline deadline);  // slot 0: replaces, an unset value clears; wakes only on a change
  bool arm_kind_163(Clock::time_point deadline);
  bool arm_kind_36(Clock::time_point deadline);
  bool arm_kind_37(Clock::time_point deadline);   // keeps the earlier
  bool arm_kind_38(Clock::time_point deadline);   // keeps the earlier
  bool arm_kind_164(Clock::time_point deadline);  // keeps the earlier
  bool arm_kind_159(Clock::time_point deadline, std::uint64_t sequence, std::uint8_t byte);
  bool arm_kind_105(Clock::time_point deadline, const std::array<std::uint64_t, 5>& words);
  bool arm_kind_149(const TimerKey& key, Clock::time_point deadline, std::uint8_t byte);
  bool arm_kind_150(const TimerKey& key, Clock::time_point deadline, std::uint64_t sequence, Deadline second);
  bool arm_kind_152(const TimerKey& key, Clock::time_point deadline, std::uint64_t word);
  bool arm_kind_153(const TimerKey& key, Clock::time_point deadline);
  bool arm_kind_161(const TimerKey& key, Clock::time_point deadline, std::uint64_t word);
  bool arm_kind_157(const TimerKey& key, Clock::time_point deadline, std::uint64_t word);
  bool arm_kind_158(const TimerKey& key, Clock::time_point deadline, std::uint64_t word);
  // Stores `firing`'s value again under a new deadline, through the arm rule of its place.
  bool rearm(const TimerFiring& firing, Clock::time_point deadline);

  void cancel_kind_159(std::uint64_t sequence);
  void cancel_kind_105(const std::array<std::uint64_t, 5>& words);

  // Stops the timer: every deadline but slot 0 is cleared and no later arm (but slot 0's) is stored.
  void reset();

  // The first deadline in pass order that is at or before `now`, taken out. Of a table only the entry with the
  // earliest deadline is looked at; table 2's fires only once its second instant is set.
  std::optional<TimerFiring> take_expired(Clock::time_point now);
  // The earliest deadline a later pass could fire (slot 5 included), or unset.
  Deadline next_deadline() const;
};

// Arms and cancels from any thread. Each arm but arm_timer_deadline is ignored once the timer is stopped.
void arm_timer_deadline(ShellSharedState& state, Deadline deadline);
void arm_timer_kind_163(ShellSharedState& state, Clock::time_point deadline);
void arm_timer_kind_36(ShellSharedState& state, Clock::time_point deadline);
void arm_timer_kind_37(ShellSharedState& state, Clock::time_point deadline);
void arm_timer_kind_38(ShellSharedState& state, Clock::time_point deadline);
void arm_timer_kind_164(ShellSharedState& state, Clock::time_point deadline);
void arm_timer_kind_159(ShellSharedState& state, Clock::time_point deadline, std::uint64_t sequence, std::uint8_t byte);
void arm_timer_kind_105(ShellSharedState& state, Clock::time_point deadline, const std::array<std::uint64_t, 5>& words);
void arm_timer_kind_149(ShellSharedState& state, const TimerKey& key, Clock::time_point deadline, std::uint8_t byte);
void arm_timer_kind_150(ShellSharedState& state, const TimerKey& key, Clock::time_point deadline,
                        std::uint64_t sequence, Deadline second);
void arm_timer_kind_152(ShellSharedState& state, const TimerKey& key, Clock::time_point deadline, std::uint64_t word);
void arm_timer_kind_153(ShellSharedState& state, const TimerKey& key, Clock::time_point deadline);
void arm_timer_kind_161(ShellSharedState& state, const TimerKey& key, Clock::time_point deadline, std::uint64_t word);
void arm_timer_kind_157(ShellSharedState& state, const TimerKey& key, Clock::time_point deadline, std::uint64_t word);
void arm_timer_kind_158(ShellSharedState& state, const TimerKey& key, Clock::time_point deadline, std::uint64_t word);

void cancel_timer_kind_163(ShellSharedState& state);
void cancel_timer_kind_159(ShellSharedState& state, std::uint64_t sequence);
// Clears slot 7 when its five stored words equal `words`.
void cancel_timer_kind_105(ShellSharedState& state, const std::array<std::uint64_t, 5>& words);
void cancel_timer_kind_149(ShellSharedState& state, const TimerKey& key);
void cancel_timer_kind_150(ShellSharedState& state, const TimerKey& key);
void cancel_timer_kind_152(ShellSharedState& state, const TimerKey& key);
void cancel_timer_kind_153(ShellSharedState& state, const TimerKey& key);
void cancel_timer_kind_161(ShellSharedState& state, const TimerKey& key);
void cancel_timer_kind_157(ShellSharedState& state, const TimerKey& key);
void cancel_timer_kind_158(ShellSharedState& state, const TimerKey& key);

// Stops the timer and wakes it so that it ends.
void reset_timer_deadlines(ShellSharedState& state);

// The body of "nomvel-timer": runs until the timer is stopped or the mailbox is closed.
void run_timer_worker(std::shared_ptr<ShellSharedState> state);

}  // namespace nomvel::app
