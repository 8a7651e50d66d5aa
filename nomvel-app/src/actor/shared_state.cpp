/*
 * Builds the shell's shared state, handing one clock to both wakes.
 */
#include "nomvel/app/actor/shared_state.hpp"

namespace nomvel::app {

ShellSharedState::ShellSharedState(platform::Clock& c) : clock(c), shell_wake(c), timer_wake(c) {}

ShellSharedState::~ShellSharedState() = default;

}  // namespace nomvel::app
