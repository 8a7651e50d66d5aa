#pragma once
// An attached file's text during a context admission. Extraction may take seconds, so it is kept to one at a time in
// the whole process, moved off the asynchronous runtime onto the blocking pool, and waited for at most 8 seconds
// (the wait for the gate counts), after which the admission goes on with a short description of the file.
//
// The permit travels with the blocking task: an extraction the admission gave up on still runs to its own bounded
// end and only then frees the gate, so an abandoned document can never run beside the next one. The file's stored
// bytes are read inside that task too, so at most one attached file is held in memory for extraction at a time.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/work/async_semaphore.hpp"
#include "nomvel/app/work_context/file_text.hpp"
#include "nomvel/app/work_runtime/run_support.hpp"
#include "nomvel/core/ids.hpp"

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

// Where attached files' bytes are kept: the profile's content-addressed media store, which the desktop installs for
// the session with the pool its reads and extractions run on.
class ContextMediaStore {
 public:
  virtual ~ContextMediaStore() = default;
  // Blocking. The bytes stored under `digest` for the profile; none when there is no such file or it holds more than
  // `limit` bytes.
  virtual std::optional<std::string> read_stored_media(core::ids::ProfileId profile, std::string_view digest,
                                                       std::size_t limit) = 0;
  virtual asio::any_io_executor blocking_pool() = 0;
};

// The process's slot; empty (or poisoned), attached files keep their short header.
work_runtime::ProviderSlot<ContextMediaStore>& context_media_store_slot();

// The file's text when its extraction ends within 8 seconds of the call, else the fallback text; also the fallback
// when the gate is closed, the blocking task fails, or `load` (run in that task, under the permit) gives no bytes.
// Always yields a text.
template <class Timer = asio::steady_timer, class Load, class Render = RenderAttachedFile>
asio::awaitable<std::string> read_context_media_from(work_context::AttachedFile file, Load load,
                                                     asio::any_io_executor blocking_pool,
                                                     work::AsyncSemaphore& gate = context_media_gate(),
                                                     Render render = {}) {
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
  asio::post(blocking_pool, [answer, executor, file = std::move(file), load = std::move(load),
                             permit = std::move(permit), render = std::move(render)]() mutable {
    std::optional<std::string> text;
    try {
      if (std::optional<std::string> bytes = load()) text = render(file, *bytes);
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

// The same over bytes already in hand.
template <class Timer = asio::steady_timer, class Render = RenderAttachedFile>
asio::awaitable<std::string> read_context_media(work_context::AttachedFile file, std::string bytes,
                                                asio::any_io_executor blocking_pool,
                                                work::AsyncSemaphore& gate = context_media_gate(), Render render = {}) {
  co_return co_await read_context_media_from<Timer>(
      std::move(file), [bytes = std::move(bytes)]() mutable { return std::optional<std::string>(std::move(bytes)); },
      std::move(blocking_pool), gate, std::move(render));
}

}  // namespace nomvel::app::work_context_media
