#include "nomvel/platform/host/native_ui.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace nomvel::platform::host {
namespace {

struct Waiting {
  std::mutex mutex;
  std::condition_variable settled;
  bool done = false;
  std::optional<std::optional<std::string>> answer;  // unset when the chooser went unanswered
};

// Settles the wait once: with the answer, or, destroyed uncalled, as unanswered.
class Settler {
 public:
  explicit Settler(std::shared_ptr<Waiting> waiting) : waiting_(std::move(waiting)) {}
  Settler(Settler&& other) noexcept : waiting_(std::exchange(other.waiting_, nullptr)) {}
  Settler(const Settler&) = delete;
  Settler& operator=(const Settler&) = delete;
  Settler& operator=(Settler&&) = delete;
  ~Settler() { settle(std::nullopt); }
  void settle(std::optional<std::optional<std::string>> answer) {
    if (!waiting_) return;
    {
      std::lock_guard lock(waiting_->mutex);
      waiting_->answer = std::move(answer);
      waiting_->done = true;
    }
    waiting_->settled.notify_all();
    waiting_.reset();
  }

 private:
  std::shared_ptr<Waiting> waiting_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> choose_file_and_wait(NativeUi& ui, UiLoop& loop,
                                                                            FileDialogRequest request) {
  if (loop.is_loop_thread()) return std::unexpected("a chooser cannot be waited for on the main thread");
  auto waiting = std::make_shared<Waiting>();
  const bool posted = loop.post([&ui, request = std::move(request), settler = Settler(waiting)]() mutable {
    ui.choose_file(std::move(request), [settler = std::move(settler)](std::optional<std::string> path) mutable {
      settler.settle(std::move(path));
    });
  });
  if (!posted) return std::unexpected("the main thread has ended");
  std::unique_lock lock(waiting->mutex);
  waiting->settled.wait(lock, [&] { return waiting->done; });
  if (!waiting->answer) return std::unexpected("the chooser went without an answer");
  return std::move(*waiting->answer);
}

namespace {
class MainThreadFileChooser final : public BlockingFileChooser {
 public:
  MainThreadFileChooser(NativeUi& ui, UiLoop& loop) : ui_(ui), loop_(loop) {}
  std::expected<std::optional<std::string>, std::string> choose_and_wait(FileDialogRequest request) override {
    return choose_file_and_wait(ui_, loop_, std::move(request));
  }

 private:
  NativeUi& ui_;
  UiLoop& loop_;
};
}  // namespace

std::shared_ptr<BlockingFileChooser> main_thread_file_chooser(NativeUi& ui, UiLoop& loop) {
  return std::make_shared<MainThreadFileChooser>(ui, loop);
}

}  // namespace nomvel::platform::host
