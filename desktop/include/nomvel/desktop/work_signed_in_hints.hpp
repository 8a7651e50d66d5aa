#pragma once
// The signed-in hints of a Work session: whether a profile already holds a cookie for each of a run's sites, asked of
// the engine's cookie presence probe on the UI thread, where the engine host lives. A run asks from its own thread,
// so the question is posted there and the probe's one answer is relayed back as one byte per site. A probe that
// cannot answer every site answers nothing, and the run reads every site as unknown.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "nomvel/app/work_context/run_services.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::desktop {

// Hands the probe's answer to `answer` once it comes, 1 for a site with a cookie and 0 for one without; an answer
// that never comes drops `answer`. Any thread.
void relay_signed_in_answer(base::ReplyReceiver<std::vector<bool>> probed,
                            base::ReplySender<std::vector<std::uint8_t>> answer);

// The provider over the engine's probe; `post_to_ui` carries a closure to the UI thread (false: it was dropped).
std::shared_ptr<app::work_context::SignedInHintProvider> engine_signed_in_hints(
    std::function<bool(platform::LoopClosure)> post_to_ui);

// Installs the provider in the process's slot for the Work session that starts, releasing the previous session's.
void install_signed_in_hints(std::function<bool(platform::LoopClosure)> post_to_ui);

}  // namespace nomvel::desktop
