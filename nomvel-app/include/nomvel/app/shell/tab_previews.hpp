#pragma once
// The small pictures of tabs that the tab switcher shows: a queue of capture requests taken one at a time by the
// engine, and per browser window a bounded store of the pictures, handed out when the privileged panel loads one
// through the private preview scheme.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/items.hpp"

namespace nomvel::app {

struct ShellState;
class ShellModel;
class TabWindowHooks;

inline constexpr std::size_t kMaxPreviewRequests = 16;
inline constexpr std::size_t kMaxPreviewsPerWindow = 16;
inline constexpr std::uint64_t kMaxPreviewBytesPerWindow = 1'044'480;
inline constexpr std::size_t kMaxPreviewImageBytes = 81'920;
inline constexpr std::uint64_t kPreviewEntryOverhead = 80;
inline constexpr auto kPreviewFreshFor = std::chrono::seconds(30);
// The preview scheme as the web view serves it.
inline constexpr std::string_view kPreviewOrigin = "http://nomvel-preview.localhost";

// Start the next capture (no payload); a capture's result (bytes 8-15 serial, the image bytes owned at byte 16 when
// there are any); the preview scheme's request (bytes 8-15 window, 16-23 version, 24-39 item, the responder owned at
// byte 40).
inline constexpr std::uint8_t kStartTabPreviewKind = 12;
inline constexpr std::uint8_t kTabPreviewCapturedKind = 13;
inline constexpr std::uint8_t kPreviewImageKind = 14;

using PreviewImage = std::shared_ptr<const std::vector<std::uint8_t>>;
using PreviewImageResponder = base::ReplySender<std::optional<std::vector<std::uint8_t>>>;

struct PreviewRequest {
  std::uint64_t window = 0;
  core::ids::ItemId item;
};

struct PreviewCapture {
  core::ids::ItemId item;
  std::uint64_t serial = 0;
  std::uint64_t window = 0;
  std::string url;  // emptied when the tab closes, so that the result never matches
  // Set by a callback that could not reach the shell: the capture will never be answered.
  std::shared_ptr<std::atomic<bool>> lost;
};

struct PreviewEntry {
  core::ids::ItemId item;
  PreviewImage image;
  MonotonicInstant captured_at{};
  std::uint64_t serial = 0;  // the entry's version
  std::string url;
};

struct TabPreviewState {
  TabPreviewState();
  ~TabPreviewState();
  std::deque<PreviewRequest> queue;  // oldest first
  std::optional<PreviewCapture> in_flight;
  std::uint64_t serial = 0;
  std::map<std::uint64_t, std::deque<PreviewEntry>> store;  // per window, oldest first
};

// Image length + URL length + 80.
std::uint64_t preview_entry_cost(const PreviewEntry& entry);

// Queues a capture unless a fresh picture (any picture, with `any_age`) exists or one is coming.
void request_tab_preview(ShellState& state, std::uint64_t window, core::ids::ItemId item, bool any_age = false);
void start_next_tab_preview(ShellState& state);
void on_tab_preview_captured(ShellState& state, TabWindowHooks& hooks, std::uint64_t serial,
                             std::optional<std::vector<std::uint8_t>> image);
// A copy of the picture of that version, when the window is focused and the tab in its scope still shows the URL
// it was taken of; the entry becomes the window's most recently used.
std::optional<std::vector<std::uint8_t>> preview_image(ShellState& state, ShellModel& model, std::uint64_t window,
                                                       std::uint64_t version, core::ids::ItemId item);
// A tab finished loading: a picture of the focused window's active tab is asked for.
void refresh_tab_preview(ShellState& state, core::ids::ItemId item);
// A closing tab's requests and pictures go, and a capture in flight for it can no longer match.
void forget_tab_previews(ShellState& state, core::ids::ItemId item);
// A picture of the tab is being taken: a reason for the tab to stay awake.
bool tab_preview_in_flight(const ShellState& state, core::ids::ItemId item);
// The address of the window's picture of the tab when it shows the tab's current URL.
std::optional<std::string> tab_preview_url(const ShellState& state, std::uint64_t window, core::ids::ItemId item);

ShellMessage tab_preview_captured_message(std::uint64_t serial, std::optional<std::vector<std::uint8_t>> image);
ShellMessage preview_image_message(std::uint64_t window, std::uint64_t version, core::ids::ItemId item,
                                   PreviewImageResponder responder);
// Messages 12, 13 and 14; any other message is left alone.
void take_tab_preview_message(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ShellMessage& message);

// The capture callback handed to the engine: posts the result as message 13 once. Dropped uncalled, it posts the
// message without an image, so that the capture in flight is cleared; when the shell refuses the message it marks
// the capture lost instead, which the shell notices before its next capture.
class TabPreviewDelivery {
 public:
  TabPreviewDelivery(WeakShellActorHandle shell, std::uint64_t serial, std::shared_ptr<std::atomic<bool>> lost);
  TabPreviewDelivery(TabPreviewDelivery&& other) noexcept;
  TabPreviewDelivery& operator=(TabPreviewDelivery&&) = delete;
  TabPreviewDelivery(const TabPreviewDelivery&) = delete;
  TabPreviewDelivery& operator=(const TabPreviewDelivery&) = delete;
  ~TabPreviewDelivery();
  void operator()(std::optional<std::vector<std::uint8_t>> image);

 private:
  void deliver(std::optional<std::vector<std::uint8_t>> image);

  WeakShellActorHandle shell_;
  std::uint64_t serial_ = 0;
  std::shared_ptr<std::atomic<bool>> lost_;
  bool armed_ = true;
};

}  // namespace nomvel::app
