#pragma once
// The "blocker-styles" thread: content-style jobs compiled off the UI thread, one after another, until their
// channel is closed and drained or the owner asks the loop to stop.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/thread.hpp"

namespace nomvel::engine {

inline constexpr std::string_view kStyleJobThreadName = "blocker-styles";

// A job gives its styles, or none when it has nothing to report.
using StyleJob = std::move_only_function<std::optional<std::string>()>;
using StyleResultSink = std::function<void(std::string)>;

struct StyleJobLoop {
  base::Receiver<StyleJob> jobs;
  std::shared_ptr<std::atomic<std::uint8_t>> stop;
  std::shared_ptr<StyleResultSink> sink;
};

// The loop's body: runs each job received and hands its result to the sink; stops when the channel is closed and
// empty, or drops the next job unrun once the stop flag is set.
void run_style_job_loop(StyleJobLoop loop);
// Starts the "blocker-styles" thread on the loop.
std::expected<base::Thread, base::ThreadStartError> start_style_job_loop(StyleJobLoop loop);

}  // namespace nomvel::engine
