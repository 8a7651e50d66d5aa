#pragma once
// Guards of registrations that must not outlive their owner: an event handler, the refused-frame request filters,
// a hidden native region, a temporary file, a view's content-blocker filters. Each undoes its registration once,
// when it is released or dropped, on every path: success, a construction that failed half-way, and teardown. UI
// thread only; none reports a failure to its owner.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/engine/content_policy.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {
class WindowSystem;
}  // namespace nomvel::platform::win32

namespace nomvel::engine {

namespace wv = platform::webview2;
namespace win32 = platform::win32;

// ---- event handlers ------------------------------------------------------------------------------------------------

// One handler registration: dropping it calls `Remove` on the object with the token; a failure is ignored.
template <class Target, wv::Hr (Target::*Remove)(wv::EventToken)>
class EventRegistration {
 public:
  EventRegistration(std::shared_ptr<Target> target, wv::EventToken token)
      : target_(std::move(target)), token_(token) {}
  EventRegistration(EventRegistration&& other) noexcept
      : target_(std::exchange(other.target_, nullptr)), token_(other.token_) {}
  EventRegistration& operator=(EventRegistration&& other) noexcept {
    if (this != &other) {
      release();
      target_ = std::exchange(other.target_, nullptr);
      token_ = other.token_;
    }
    return *this;
  }
  EventRegistration(const EventRegistration&) = delete;
  EventRegistration& operator=(const EventRegistration&) = delete;
  ~EventRegistration() { release(); }

  void release() {
    if (const auto target = std::exchange(target_, nullptr)) static_cast<void>(((*target).*Remove)(token_));
  }

 private:
  std::shared_ptr<Target> target_;
  wv::EventToken token_;
};

using AcceleratorRegistration = EventRegistration<wv::Controller, &wv::Controller::remove_AcceleratorKeyPressed>;
using FullscreenRegistration =
    EventRegistration<wv::WebView, &wv::WebView::remove_ContainsFullScreenElementChanged>;

// A privileged environment's update observer: removed only while its flag says it is registered, the flag cleared
// first.
class BrowserUpdateRegistration {
 public:
  BrowserUpdateRegistration(std::shared_ptr<wv::Environment> environment, wv::EventToken token)
      : environment_(std::move(environment)), token_(token), registered_(environment_ ? 1 : 0) {}
  BrowserUpdateRegistration(BrowserUpdateRegistration&& other) noexcept
      : environment_(std::move(other.environment_)), token_(other.token_),
        registered_(std::exchange(other.registered_, 0)) {}
  BrowserUpdateRegistration& operator=(BrowserUpdateRegistration&&) = delete;
  BrowserUpdateRegistration(const BrowserUpdateRegistration&) = delete;
  BrowserUpdateRegistration& operator=(const BrowserUpdateRegistration&) = delete;
  ~BrowserUpdateRegistration() { release(); }
  void release();
  bool registered() const { return registered_ == 1; }
  const std::shared_ptr<wv::Environment>& environment() const { return environment_; }
  // Takes the registration out (the flag cleared) for a removal the owner makes itself; none when not registered.
  std::optional<wv::EventToken> take();
  // Puts a token back after that removal failed; false when the guard is registered again already.
  bool restore(wv::EventToken token);

 private:
  std::shared_ptr<wv::Environment> environment_;
  wv::EventToken token_;
  std::uint32_t registered_ = 0;
};

// ---- refused frames ------------------------------------------------------------------------------------------------

// The document filters that refuse frame requests, in installation order.
inline constexpr std::string_view kRefusedFramePatterns[] = {"https://*", "http://*"};

// Holds the refused-frame filters installed so far (0 to 2) and removes them, the last installed first.
class RefusedFrameFilters {
 public:
  RefusedFrameFilters(std::shared_ptr<wv::WebView> view, wv::WebView_22* filters)
      : view_(std::move(view)), filters_(filters) {}
  RefusedFrameFilters(RefusedFrameFilters&& other) noexcept
      : view_(std::move(other.view_)), filters_(std::exchange(other.filters_, nullptr)),
        installed_(std::exchange(other.installed_, 0)) {}
  RefusedFrameFilters& operator=(RefusedFrameFilters&&) = delete;
  RefusedFrameFilters(const RefusedFrameFilters&) = delete;
  ~RefusedFrameFilters();

  // Counts one more filter as installed.
  void installed_one();
  std::size_t installed() const { return installed_; }

 private:
  std::shared_ptr<wv::WebView> view_;  // keeps the object behind `filters_` alive
  wv::WebView_22* filters_ = nullptr;
  std::size_t installed_ = 0;
};

// Installs both refused-frame filters on the view. On a failure the filters installed so far are removed at once
// and the failure answered; on success the guard holds both.
wv::Result<RefusedFrameFilters> install_refused_frame_filters(const std::shared_ptr<wv::WebView>& view);

// ---- hidden native region ------------------------------------------------------------------------------------------

inline constexpr std::u16string_view kObservationClipProperty = u"NomvelWorkObservationClipOwner";
inline constexpr std::string_view kRegionRestoreRefused =
    "work-presentation: hidden native region restoration refused; content=redacted";

// A native child window that Work observation hid behind an empty region, with what puts it back.
struct ObservationClip {
  win32::HWND window = win32::kNoWindow;
  win32::HWND expected_parent = win32::kNoWindow;
  std::uintptr_t property_token = 0;  // the value of this clip's property on the window
  bool had_region = false;
  win32::HRGN saved_region = win32::kNoRegion;
  bool owns_saved_region = false;  // cleared once the region was handed back to the window (or deleted)
  bool restored = false;
};

// Puts the window back: hides it, gives it its saved region (or none) and removes the clip's property. True when
// restored, or when the window is gone and nothing is left to restore; false (a refusal) when the window is no longer
// where and what the clip left it, or a call failed.
bool restore_observation_clip(win32::WindowSystem& windows, ObservationClip& clip);

class HiddenNativeRegion {
 public:
  HiddenNativeRegion(win32::WindowSystem& windows, ObservationClip clip) : windows_(&windows), clip_(clip) {}
  HiddenNativeRegion(const HiddenNativeRegion&) = delete;
  HiddenNativeRegion& operator=(const HiddenNativeRegion&) = delete;
  ~HiddenNativeRegion() { release(); }
  // Restores the window, writes one line on a refusal, and deletes the saved region when it is still ours.
  void release();

 private:
  win32::WindowSystem* windows_;
  ObservationClip clip_;
};

// A Work observation window record over a view, and the clip owner it shares with the other records of that view.
struct ObservationClipOwner {
  ObservationClip clip;
};
inline constexpr std::uint8_t kObservationWindowOpen = 0;
inline constexpr std::uint8_t kObservationWindowRestoring = 1;
inline constexpr std::uint8_t kObservationWindowRestored = 2;
struct ObservationWindowRecord {
  std::uint8_t state = kObservationWindowOpen;
  std::shared_ptr<ObservationClipOwner> clip_owner;
};

// The record's restore step: marks it restoring; while another holder still uses the record, or its clip is shared
// or refuses to restore, it stays restoring (false) and can be retried; otherwise the clip is released and the
// record restored (true).
bool restore_observation_window(win32::WindowSystem& windows, const std::shared_ptr<ObservationWindowRecord>& record);

// One holder's share of an observation window record: releasing it runs the restore step, then drops the share.
class ObservationWindow {
 public:
  ObservationWindow(win32::WindowSystem& windows, std::shared_ptr<ObservationWindowRecord> record)
      : windows_(&windows), record_(std::move(record)) {}
  ObservationWindow(const ObservationWindow&) = delete;
  ObservationWindow& operator=(const ObservationWindow&) = delete;
  ~ObservationWindow() { release(); }
  void release();

 private:
  win32::WindowSystem* windows_;
  std::shared_ptr<ObservationWindowRecord> record_;
};

// ---- temporary file ------------------------------------------------------------------------------------------------

// An open file that is deleted when it is released unkept. Its name is removed only while it still names this open
// file; the data goes with the last handle.
class DeleteOnCloseFile {
 public:
  DeleteOnCloseFile(platform::File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  DeleteOnCloseFile(const DeleteOnCloseFile&) = delete;
  DeleteOnCloseFile& operator=(const DeleteOnCloseFile&) = delete;
  ~DeleteOnCloseFile() { release(); }

  void keep() { kept_ = true; }
  const platform::File& file() const { return file_; }
  void release();

 private:
  platform::File file_;
  std::string path_;
  bool kept_ = false;
  bool released_ = false;
};

// ---- content blocker -----------------------------------------------------------------------------------------------

inline constexpr std::string_view kBlockerCleanupIncomplete =
    "content blocker: WebView2 registration cleanup remained incomplete";

// A view's content-blocker filter registration: released, it removes the view's filters and handler.
class ContentBlockerRegistration {
 public:
  ContentBlockerRegistration(ContentPolicyNative& native, NativeFilterRegistration registration)
      : native_(&native), registration_(registration) {}
  ContentBlockerRegistration(const ContentBlockerRegistration&) = delete;
  ContentBlockerRegistration& operator=(const ContentBlockerRegistration&) = delete;
  ~ContentBlockerRegistration() { release(); }
  void release();

 private:
  ContentPolicyNative* native_;
  NativeFilterRegistration registration_;
};

}  // namespace nomvel::engine
