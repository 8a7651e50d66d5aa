#pragma once
// The external controller a work may give the agent task controller: when one is present, the agent asks it before
// and after every navigation, decision effect, action, page read and page hold instead of acting on its own
// authority, and drives what it started to its end through the completion hooks. Every hook runs on the agent's
// thread and answers at once; "pending" means the agent is woken through its lease when something moved.
//
// The hooks answer with a fault byte and its one-byte payload; 88 is no fault. What the forms of an action, effect,
// outcome, read or observation hold belongs to the page services and authoring steps: here they are opaque bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nomvel::agent_controller {

inline constexpr std::uint8_t kHookInspectionAnchorLost = 54;
inline constexpr std::uint8_t kHookContext = 64;
inline constexpr std::uint8_t kHookNative = 65;
inline constexpr std::uint8_t kHookObservation = 66;
inline constexpr std::uint8_t kHookContextLost = 69;
inline constexpr std::uint8_t kHookContract = 82;
inline constexpr std::uint8_t kHookNoFault = 88;

struct HookFault {
  std::uint8_t kind = kHookNoFault;
  std::uint8_t payload = 0;
  bool ok() const { return kind == kHookNoFault; }
  friend bool operator==(const HookFault&, const HookFault&) = default;
};
inline constexpr HookFault kHookOk{};

// A completion hook's answer: its value, pending (nothing), or a fault.
template <class T>
using HookPoll = std::expected<std::optional<T>, HookFault>;

using HookInstant = std::chrono::steady_clock::time_point;
using HookBytes = std::vector<std::uint8_t>;

// The read bounds of a page read: twelve little-endian 16-bit words (24 bytes).
struct ObservationBounds {
  std::array<std::uint16_t, 12> words{};
  friend bool operator==(const ObservationBounds&, const ObservationBounds&) = default;
};
// The bounds a read without its own is given.
inline constexpr ObservationBounds kDefaultObservationBounds{{16384, 0, 128, 4, 16384, 0, 0, 1, 16384, 0, 128, 1}};

// The agent's view of its page: the identity record a delivered snapshot must match, and the page target's two texts.
struct PageContextRecord {
  HookBytes identity;
  std::string first_text;
  std::string second_text;
  friend bool operator==(const PageContextRecord&, const PageContextRecord&) = default;
};

// A detached view of the controller's page that the agent may keep: two requests to the page host under the
// controller's grant.
class ControllerResourceHandle {
 public:
  virtual ~ControllerResourceHandle() = default;
  virtual std::uint8_t request_first(std::uint64_t argument) = 0;
  virtual std::uint8_t request_second(std::uint64_t argument) = 0;
};

// A request the agent forwards to the page host; owned by whoever holds it, destroyed when refused.
class HostRequest {
 public:
  explicit HostRequest(HookBytes bytes) : bytes(std::move(bytes)) {}
  virtual ~HostRequest() = default;
  HookBytes bytes;
};
using HostReplySink = std::function<void(HookBytes)>;

// What the agent gives for each started operation; the forms are the page services' and authoring steps'.
struct ActionRequest {
  HookBytes bytes;
};
struct EffectRequest {
  HookBytes bytes;
};
struct ReadTarget {
  HookBytes bytes;
};

class ResourceControllerHooks {
 public:
  virtual ~ResourceControllerHooks() = default;

  virtual std::shared_ptr<ControllerResourceHandle> resource_handle() = 0;                                  // 1
  virtual bool hooks_enabled_a() = 0;                                                                       // 2
  virtual std::uint8_t forward_to_page_host(std::unique_ptr<HostRequest> request, HostReplySink sink) = 0;  // 3
  virtual HookFault take_host_acknowledgement() = 0;                                                        // 4
  virtual bool hooks_enabled_b() = 0;                                                                       // 5
  virtual std::uint8_t begin_action(ActionRequest action, HookInstant now) = 0;                             // 6
  virtual HookPoll<HookBytes> await_action(HookInstant now) = 0;                                            // 7
  virtual const PageContextRecord& page_context() = 0;                                                      // 8
  virtual HookFault acquire_lease(std::function<void()> waker) = 0;                                         // 9
  virtual HookFault check_authority(HookInstant now) = 0;                                                   // 10
  virtual bool hooks_enabled_c() = 0;                                                                       // 11
  virtual std::uint8_t page_host_notice(double value, std::int64_t first, std::int64_t second) = 0;         // 12
  virtual std::expected<HookBytes, HookFault> read_page_target(HookInstant now) = 0;                        // 13
  virtual std::expected<HookBytes, HookFault> begin_effect(EffectRequest request, HookInstant now) = 0;     // 14
  virtual HookFault finish_effect() = 0;                                                                    // 15
  virtual std::uint8_t settle_effect_full(HookBytes outcome) = 0;                                           // 16
  virtual std::uint8_t settle_effect_short(HookBytes outcome) = 0;                                          // 17
  virtual HookPoll<HookBytes> await_effect(HookInstant now) = 0;                                            // 18
  virtual bool hooks_enabled_d() = 0;                                                                       // 19
  virtual HookFault request_snapshot_default(HookInstant now) = 0;                                          // 20
  virtual HookFault request_snapshot(const ObservationBounds& bounds, HookInstant now) = 0;                 // 21
  virtual bool hooks_enabled_e() = 0;                                                                       // 22
  virtual HookFault request_targeted_read_default(ReadTarget target, std::string selector, std::uint32_t count,
                                                  std::optional<std::string> text, HookInstant now) = 0;  // 23
  virtual HookFault request_targeted_read(ReadTarget target, std::string selector, std::uint32_t count,
                                          std::optional<std::string> text, const ObservationBounds& bounds,
                                          HookInstant now) = 0;            // 24
  virtual HookPoll<HookBytes> take_read_result(HookInstant now) = 0;       // 25
  virtual HookFault open_page_hold() = 0;                                  // 26
  virtual HookPoll<HookBytes> take_page_hold_result(HookInstant now) = 0;  // 27
};

}  // namespace nomvel::agent_controller
