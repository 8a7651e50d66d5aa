#pragma once
// Small pieces that set-up hands to others: the check of the rectangle at which the front-end anchors an extension's
// toolbar popup, the finder of the first web link in a person's free text, a forwarder for components that start before their target exists, and the forwarder that hands
// lists from the content-policy side to the page engine.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nomvel::desktop {

// The largest viewport side an anchor may come with.
inline constexpr double kMaxAnchorViewportSide = 1'000'000.0;

struct AnchorRectangle {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const AnchorRectangle&, const AnchorRectangle&) = default;
};
// The rectangle when it lies wholly inside a sane viewport; nothing otherwise.
std::optional<AnchorRectangle> check_toolbar_action_anchor(double x, double y, double width, double height,
                                                           double viewport_width, double viewport_height);

// The longest link the finder takes; a longer one is passed over for the next.
inline constexpr std::size_t kWebLinkLimit = 2'048;
// Whether a text starting "http://" or "https://" is a link the page assistant accepts.
using WebLinkCheck = std::function<bool(std::string_view)>;
// The first whitespace-separated piece that, without the brackets and quotes around it and the punctuation after it,
// starts "http://" or "https://" (in that case), is within the limit and passes `accepts`.
std::optional<std::string> first_web_link(std::string_view text, const WebLinkCheck& accepts);
// The same link among the pieces from byte `at` on; `at` moves past the piece that gave it (to the end when none did).
std::optional<std::string_view> next_web_link(std::string_view text, std::size_t& at, const WebLinkCheck& accepts);

// The once-set slot of a late-bound forwarder, and its record of a call made while it was empty.
template <class... Args>
class LateBoundTarget {
 public:
  using Target = std::function<void(Args...)>;
  // False, keeping the first, when a target is installed already.
  bool install(Target target) {
    std::lock_guard lock(mutex_);
    if (target_) return false;
    target_ = std::make_shared<const Target>(std::move(target));
    return true;
  }
  std::shared_ptr<const Target> target() const {
    std::lock_guard lock(mutex_);
    return target_;
  }
  bool missed_call() const { return missed_.load(); }
  void note_missed_call() { missed_.store(true); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Target> target_;
  std::atomic<bool> missed_{false};
};

// Calls the slot's target; before it is installed a call only sets the slot's flag: nothing is queued.
template <class... Args>
class LateBoundForwarder {
 public:
  explicit LateBoundForwarder(std::shared_ptr<LateBoundTarget<Args...>> slot) : slot_(std::move(slot)) {}
  void operator()(Args... args) const {
    if (const auto target = slot_->target()) {
      (*target)(std::forward<Args>(args)...);
    } else {
      slot_->note_missed_call();
    }
  }

 private:
  std::shared_ptr<LateBoundTarget<Args...>> slot_;
};

// The engine's receiving operation for delivered lists, and the forwarder that boxes each list for it.
template <class List>
using EngineListIntake = std::function<void(std::unique_ptr<List>)>;
template <class List>
class EngineListForwarder {
 public:
  explicit EngineListForwarder(EngineListIntake<List> intake) : intake_(std::move(intake)) {}
  void operator()(List list) const { intake_(std::make_unique<List>(std::move(list))); }

 private:
  EngineListIntake<List> intake_;
};

}  // namespace nomvel::desktop
