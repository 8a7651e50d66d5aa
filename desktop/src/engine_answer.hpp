#pragma once
// Awaiting one answer of a task posted to the page engine's UI thread, for the desktop's coroutine bodies.

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "nomvel/engine/page_engine.hpp"

namespace nomvel::desktop {

// Hands the engine's one answer back to the awaiting body on its own executor. An answer the engine never gives (its
// task refused or dropped) resumes the body with `fallback` when the last holder lets go.
template <class T>
class EngineAnswer {
 public:
  template <class Handler>
  EngineAnswer(Handler handler, T fallback)
      : resume_([handler = std::move(handler)](T value) mutable {
          const auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        }),
        fallback_(std::move(fallback)) {}
  EngineAnswer(const EngineAnswer&) = delete;
  EngineAnswer& operator=(const EngineAnswer&) = delete;
  ~EngineAnswer() {
    if (resume_) resume_(std::move(fallback_));
  }
  void give(T value) {
    if (auto resume = std::exchange(resume_, nullptr)) resume(std::move(value));
  }

 private:
  std::move_only_function<void(T)> resume_;
  T fallback_;
};

// Posts `task` to the engine with the shared answer it gives exactly once.
template <class T, class Task>
asio::awaitable<T> ask_engine(engine::PageEngine& engine, T fallback, Task task) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [&engine, fallback = std::move(fallback), task = std::move(task)](auto handler) mutable {
        auto answer = std::make_shared<EngineAnswer<T>>(std::move(handler), std::move(fallback));
        static_cast<void>(engine.post([answer, task = std::move(task)](engine::PageEngine& on_ui) mutable {
          task(on_ui, answer);
        }));
      },
      asio::use_awaitable);
}

}  // namespace nomvel::desktop
