#pragma once
// An attached file's text during a context admission. Extraction may take seconds, so it is kept to one at a time in
// the whole process, moved off the asynchronous runtime onto the blocking pool, and waited for at most 8 seconds
// (the wait for the gate counts), after which the admission goes on with a short description of the file.
//
// The permit travels with the blocking task: an extraction the admission gave up on still runs to its own bounded
// end and only then frees the gate, so an abandoned document can never run beside the next one.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/app/work/async_semaphore.hpp"
#include "nomvel/app/work_context/file_text.hpp"

namespace nomvel::app::work_context_media {

inline constexpr std::chrono::seconds kContextMediaLimit{8};

// The one gate of the process, one permit, never closed in normal operation.
work::AsyncSemaphore& context_media_gate();

// "{name} ({type}, {size} bytes)\nno text layer", built before any extraction starts.
std::string context_media_fallback_text(const work_context::AttachedFile& file);

struct RenderAttachedFile {
  std::string operator()(const work_context::AttachedFile& file, const std::string& bytes) const {
    return work_context::render_attached_file_text(file, bytes);
  }
};

// The file's text when its extraction ends within 8 seconds of the call, else the fallback text; also the fallback
// when the gate is closed or the blocking task fails. Always yields a text.
template <class Timer = asio::steady_timer, class Render = RenderAttachedFile>
asio::awaitable<std::string> read_context_media(work_context::AttachedFile file, std::string bytes,
                                                asio::any_io_executor blocking_pool,
                                                work::AsyncSemaphore& gate = context_media_gate(), Render render = {}) {
  using namespace asio::experimental::awaitable_operators;
  std::string fallback = context_media_fallback_text(file);
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = Timer::clock_type::now() + kContextMediaLimit;

  Timer queue_limit(executor);
  queue_limit.expires_at(deadline);
  auto queued = co_await (gate.acquire() || queue_limit.async_wait(asio::use_awaitable));
  if (queued.index() != 0) co_return fallback;
  auto permit = std::get<0>(std::move(queued));
  if (!permit.holds()) co_return fallback;

  // The answer comes back on this coroutine's executor, where it wakes the wait; the shared state outlives an
  // admission that stopped waiting.
  struct Answer {
    explicit Answer(asio::any_io_executor on) : wake(on) {}
    Timer wake;
    std::optional<std::string> text;
  };
  auto answer = std::make_shared<Answer>(executor);
  answer->wake.expires_at(deadline);
  asio::post(blocking_pool, [answer, executor, file = std::move(file), bytes = std::move(bytes),
                             permit = std::move(permit), render = std::move(render)]() mutable {
    std::optional<std::string> text;
    try {
      text = render(file, bytes);
    } catch (...) {
      // A failed task answers nothing; the admission goes on with the fallback.
    }
    permit.release();
    asio::post(executor, [answer, text = std::move(text)]() mutable {
      answer->text = std::move(text);
      answer->wake.cancel();
    });
  });
  std::error_code ignored;
  co_await answer->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (answer->text && Timer::clock_type::now() <= deadline) co_return std::move(*answer->text);
  co_return fallback;
}

}  // namespace nomvel::app::work_context_media
