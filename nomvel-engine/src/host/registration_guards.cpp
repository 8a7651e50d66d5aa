#include "nomvel/engine/registration_guards.hpp"

#include <cstdlib>
#include <unistd.h>

#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::engine {

void BrowserUpdateRegistration::release() {
  if (registered_ != 1) return;
  registered_ = 0;
  static_cast<void>(environment_->remove_NewBrowserVersionAvailable(token_));
}

std::optional<wv::EventToken> BrowserUpdateRegistration::take() {
  if (registered_ != 1) return std::nullopt;
  registered_ = 0;
  return token_;
}

bool BrowserUpdateRegistration::restore(wv::EventToken token) {
  if (registered_ == 1 || !environment_) return false;
  token_ = token;
  registered_ = 1;
  return true;
}

// ---- refused frames ------------------------------------------------------------------------------------------------

void RefusedFrameFilters::installed_one() {
  // More filters than there are patterns would remove patterns never installed: a programming error.
  if (installed_ >= std::size(kRefusedFramePatterns)) std::abort();
  ++installed_;
}

RefusedFrameFilters::~RefusedFrameFilters() {
  if (installed_ > std::size(kRefusedFramePatterns)) std::abort();
  while (installed_ > 0) {
    --installed_;
    if (filters_ == nullptr) continue;
    static_cast<void>(filters_->RemoveWebResourceRequestedFilterWithRequestSourceKinds(
        std::string(kRefusedFramePatterns[installed_]), wv::WebResourceContext::DOCUMENT,
        wv::WebResourceRequestSourceKinds::DOCUMENT));
  }
}

wv::Result<RefusedFrameFilters> install_refused_frame_filters(const std::shared_ptr<wv::WebView>& view) {
  if (!view) return std::unexpected(wv::E_POINTER);
  const auto filters = view->as_WebView_22();
  if (!filters) return std::unexpected(filters.error());
  if (*filters == nullptr) return std::unexpected(wv::E_POINTER);
  RefusedFrameFilters guard(view, *filters);
  for (const std::string_view pattern : kRefusedFramePatterns) {
    const wv::Hr hr = (*filters)->AddWebResourceRequestedFilterWithRequestSourceKinds(
        std::string(pattern), wv::WebResourceContext::DOCUMENT, wv::WebResourceRequestSourceKinds::DOCUMENT);
    if (hr.failed()) return std::unexpected(hr);  // the guard goes now and removes what it holds
    guard.installed_one();
  }
  return guard;
}

// ---- hidden native region ------------------------------------------------------------------------------------------

bool restore_observation_clip(win32::WindowSystem& windows, ObservationClip& clip) {
  if (clip.restored) return true;
  if (!windows.IsWindow(clip.window)) {
    clip.restored = true;
    return true;
  }
  if (windows.GetParent(clip.window) != clip.expected_parent ||
      windows.GetPropW(clip.window, kObservationClipProperty) != clip.property_token) {
    return false;
  }
  static_cast<void>(windows.ShowWindow(clip.window, win32::SW_HIDE));
  const win32::HRGN region = clip.had_region ? clip.saved_region : win32::kNoRegion;
  if (clip.had_region && clip.owns_saved_region) clip.owns_saved_region = false;  // the window takes it
  if (windows.SetWindowRgn(clip.window, region, win32::TRUE) == 0) {
    // A region the call did not take is still ours.
    if (clip.had_region && windows.region_of(region)) clip.owns_saved_region = true;
    return false;
  }
  if (windows.RemovePropW(clip.window, kObservationClipProperty) == 0) return false;
  clip.restored = true;
  return true;
}

void HiddenNativeRegion::release() {
  if (windows_ == nullptr) return;
  win32::WindowSystem& windows = *std::exchange(windows_, nullptr);
  if (!restore_observation_clip(windows, clip_)) {
    base::write_log_line(kRegionRestoreRefused);
  }
  if (clip_.owns_saved_region) {
    clip_.owns_saved_region = false;
    static_cast<void>(windows.DeleteObject(clip_.saved_region));
  }
}

bool restore_observation_window(win32::WindowSystem& windows, const std::shared_ptr<ObservationWindowRecord>& record) {
  if (!record) return true;
  if (record->state == kObservationWindowRestored) return true;
  record->state = kObservationWindowRestoring;
  // The caller's own reference is the one use allowed.
  if (record.use_count() > 1) return false;
  if (record->clip_owner) {
    if (record->clip_owner.use_count() > 1 || !restore_observation_clip(windows, record->clip_owner->clip))
      return false;
    record->clip_owner.reset();
  }
  record->state = kObservationWindowRestored;
  return true;
}

void ObservationWindow::release() {
  if (windows_ == nullptr) return;
  win32::WindowSystem& windows = *std::exchange(windows_, nullptr);
  auto record = std::move(record_);
  static_cast<void>(restore_observation_window(windows, record));
}

// ---- temporary file ------------------------------------------------------------------------------------------------

void DeleteOnCloseFile::release() {
  if (std::exchange(released_, true) || kept_ || !file_.is_open()) return;
  // Only the name that still leads to this very file is removed: another file put in its place stays.
  const auto open = file_.status();
  auto& fs = platform::real_file_system();
  const auto named = fs.status_no_follow(path_);
  if (!open || !named || open->device != named->device || open->inode != named->inode) return;
  static_cast<void>(fs.remove_file(path_));
}

// ---- content blocker -----------------------------------------------------------------------------------------------

void ContentBlockerRegistration::release() {
  if (native_ == nullptr) return;
  if (std::exchange(native_, nullptr)->remove_view_filters(registration_) != kFiltersRemoved) {
    base::write_engine_diagnostic(kBlockerCleanupIncomplete);
  }
}

}  // namespace nomvel::engine
