#pragma once
// The shell's answer to a history call (kind 22): the recently closed tabs come from the shell's own state; what the
// store keeps (pages of visits, forgetting, clearing) is the history job worker's, which the program does not have
// yet, so those calls are answered "unavailable".

#include <functional>

#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"

namespace nomvel::app {

struct ShellState;
class ShellModel;

// Answered exactly once, before the call returns.
using HistoryReply = std::move_only_function<void(ipc::HistoryResponse)>;

// For the focused window's profile only; another profile's call, or one its check refuses, is `invalid`.
void answer_history_call(ShellState& state, ShellModel& model, core::ids::ProfileId profile,
                         const ipc::HistoryCall& call, HistoryReply reply);

}  // namespace nomvel::app
