/*
 * Folds several partial answers into one reply: each part lowers a shared count under the join's
 * lock, and the part that brings it to zero sends the outcome.
 */
#include "nomvel/app/actor/reply_slot.hpp"

#include <utility>

namespace nomvel::app {

void join_shell_sub_answer(ShellRequestJoin& join, std::uint8_t code) {
  ShellReplyRef<ShellRequestOutcome> last;
  ShellRequestOutcome outcome;
  {
    std::lock_guard lock(join.mutex);
    // Parts after the last are ignored.
    if (join.remaining == 0) return;
    if (code == kShellPartFlagged) {
      join.flag = true;
    } else if (code != kShellPartSucceeded && !join.failure) {
      join.failure = code;
    }
    if (--join.remaining > 0) return;
    last = std::move(join.reply);
    // The first failure code is kept and outweighs the flag, whichever came first.
    outcome = join.failure ? ShellRequestOutcome{join.failure, false} : ShellRequestOutcome{std::nullopt, join.flag};
  }
  complete_shell_reply(std::move(last), outcome);  // outside the join's lock, as every completion
}

ShellReplySlot<ShellRequestOutcome>::Receiver shell_join_reply(std::shared_ptr<ShellRequestJoin> join) {
  return [join = std::move(join)](ShellRequestOutcome part) {
    join_shell_sub_answer(*join, part.ok() ? kShellPartSucceeded : kShellPartFailed);
  };
}

}  // namespace nomvel::app
