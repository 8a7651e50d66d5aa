#pragma once
// What the shell's owner handles, the shell thread, the timer thread and (weakly) the store reader share: the timer's
// deadlines and the shell's mailbox, each behind its own leaf lock, and the word each consumer sleeps on. It is held
// by std::shared_ptr. Every wait is measured on `clock`, so a test drives the timer with the manual clock.

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/wake_word.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

struct ShellSharedState {
  // Deadlines all unset and not stopped; the mailbox empty, open and without owners.
  explicit ShellSharedState(platform::Clock& clock = platform::real_clock());
  ~ShellSharedState();
  ShellSharedState(const ShellSharedState&) = delete;
  ShellSharedState& operator=(const ShellSharedState&) = delete;

  platform::Clock& clock;
  base::PoisonableLock<TimerDeadlines> timer;
  base::PoisonableLock<ShellMailbox> mailbox;
  base::WakeWord shell_wake;  // the shell thread waits here for messages
  base::WakeWord timer_wake;  // the timer thread waits here for deadlines
};

}  // namespace nomvel::app
