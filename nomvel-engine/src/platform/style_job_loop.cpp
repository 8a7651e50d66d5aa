#include <utility>

#include "nomvel/engine/style_jobs.hpp"

namespace nomvel::engine {

void run_style_job_loop(StyleJobLoop loop) {
  while (true) {
    std::expected<StyleJob, base::ChannelError> job = loop.jobs.recv();
    if (!job) break;
    if (loop.stop && loop.stop->load(std::memory_order_acquire) != 0) break;
    std::optional<std::string> result = (*job) ? (*job)() : std::nullopt;
    if (result && loop.sink && *loop.sink) (*loop.sink)(std::move(*result));
  }
  // Returning releases the loop's channel end and its sink: a sender learns that the loop is gone.
}

std::expected<base::Thread, base::ThreadStartError> start_style_job_loop(StyleJobLoop loop) {
  return base::Thread::start(std::string(kStyleJobThreadName),
                             [loop = std::move(loop)]() mutable { run_style_job_loop(std::move(loop)); });
}

}  // namespace nomvel::engine
