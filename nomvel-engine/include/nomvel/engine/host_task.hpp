#pragma once
// One-shot tasks for the engine host on the UI thread: the admission class that orders them when the host queue is
// under pressure, and the coalescing key that lets a newer task replace, or be absorbed by, an equal queued one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

// The task's parameter type must be complete where the task type is formed (GCC 12's move_only_function sizes it).
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

// A higher number takes precedence: each class may fill the queue further than the ones below it.
enum class HostTaskClass : std::uint8_t {
  Ordinary = 0,
  PageUpkeep = 1,
  ViewState = 2,
  ViewClose = 3,
  WorkResource = 4,
  AgentCallback = 5,
  ProfileErasure = 6,
  Closing = 7,
};
inline constexpr std::size_t kHostTaskClassCount = 8;

enum class HostTaskKeyKind : std::uint8_t {
  RetireView = 0,
  ContentSourcePolicy = 1,
  InspectContentStyles = 2,
  PullGenericStyles = 3,
  TitleChange = 4,
  PresentationRearm = 5,
  PresentationCommit = 6,
  AutomaticPip = 7,
  TabDiscard = 8,
  DiscardCompletion = 9,
  DiscardRestorationErasure = 10,
  BrowserProcessExit = 11,
  DiscardProbeAnswer = 12,
  DiscardProbeTimeout = 13,
  DiscardRetry = 14,
  RetireRegistration = 15,
  ExtensionHostRecovery = 16,
  AgentStateNotice = 17,
};

// Every kind names a 128-bit target; three kinds carry more, and only those fields take part in equality.
class HostTaskKey {
 public:
  // A kind without further fields (any kind but `DiscardRestorationErasure`, `BrowserProcessExit` and
  // `ExtensionHostRecovery`, whose own constructors below fill theirs).
  static constexpr HostTaskKey plain(HostTaskKeyKind kind, ViewKey target) { return HostTaskKey(kind, target); }
  static constexpr HostTaskKey discard_restoration_erasure(ViewKey target, std::optional<ViewKey> second) {
    HostTaskKey key(HostTaskKeyKind::DiscardRestorationErasure, target);
    key.second_ = second;
    return key;
  }
  static constexpr HostTaskKey browser_process_exit(ViewKey target, std::uint64_t value) {
    HostTaskKey key(HostTaskKeyKind::BrowserProcessExit, target);
    key.value_ = value;
    return key;
  }
  static constexpr HostTaskKey extension_host_recovery(ViewKey target, std::uint8_t tag, ViewKey second,
                                                       std::uint64_t value) {
    HostTaskKey key(HostTaskKeyKind::ExtensionHostRecovery, target);
    key.tag_ = tag;
    key.second_ = second;
    key.value_ = value;
    return key;
  }

  constexpr HostTaskKeyKind kind() const { return kind_; }
  constexpr ViewKey target() const { return target_; }

  friend constexpr bool operator==(const HostTaskKey& a, const HostTaskKey& b) {
    if (a.kind_ != b.kind_ || a.target_ != b.target_) return false;
    switch (a.kind_) {
      case HostTaskKeyKind::DiscardRestorationErasure: return a.second_ == b.second_;
      case HostTaskKeyKind::BrowserProcessExit: return a.value_ == b.value_;
      case HostTaskKeyKind::ExtensionHostRecovery:
        return a.tag_ == b.tag_ && a.second_ == b.second_ && a.value_ == b.value_;
      default: return true;
    }
  }

 private:
  constexpr HostTaskKey(HostTaskKeyKind kind, ViewKey target) : kind_(kind), target_(target) {}

  HostTaskKeyKind kind_;
  std::uint8_t tag_ = 0;
  ViewKey target_;
  std::optional<ViewKey> second_;
  std::uint64_t value_ = 0;
};

// No key: the task never coalesces with another.
using OptionalHostTaskKey = std::optional<HostTaskKey>;

// The boxed one-shot task. A task that captures nothing (or no more than a pointer or two) is stored inline and
// allocates nothing; destroying it unrun releases its captured state.
using HostTaskFn = std::move_only_function<void(EngineHost&)>;

// One task waiting in the host queue.
struct HostTask {
  OptionalHostTaskKey key;
  HostTaskFn task;
  HostTaskClass task_class = HostTaskClass::Ordinary;
};

}  // namespace nomvel::engine
