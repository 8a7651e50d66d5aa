// Container windows: their identity marker, ordered teardown, the cleanup registry and the parent subclasses.

#include "nomvel/webview_host/container_window.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "host_cells.hpp"
#include "nomvel/webview_host/host_windows.hpp"

namespace nomvel::webview_host {

namespace {

// What could not be kept nor released: held here for the rest of the process, never touched again, so a window
// procedure that still points at a subclass record finds it alive.
struct Abandoned {
  std::mutex mutex;
  std::vector<ContainerWindow> records;
  std::vector<std::shared_ptr<wv::Controller>> controllers;
  std::vector<std::shared_ptr<ParentSubclassRecord>> subclasses;
};

Abandoned& abandoned() {
  static auto* kept = new Abandoned;  // never destroyed
  return *kept;
}

void abandon(ContainerWindow record) {
  auto& kept = abandoned();
  std::lock_guard lock(kept.mutex);
  kept.records.push_back(std::move(record));
}

// A failed call's code: its last error as an HRESULT, and 0 where that is the fixed code of a call that left none.
std::int32_t failure_code(wv::Hr hr) {
  return hr == wv::WIN32_FAILURE_WITHOUT_ERROR ? 0 : static_cast<std::int32_t>(hr.value);
}
std::int32_t last_error_code() { return failure_code(wv::HRESULT_FROM_WIN32(w32::GetLastError())); }

// A fresh incident id; 0 once the counter has reached the largest value.
std::uint64_t take_incident_id() {
  auto& counter = host_cells::incident_id_counter();
  std::uint64_t current = counter.load();
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return 0;
  } while (!counter.compare_exchange_weak(current, current + 1));
  return current;
}

bool controller_close_failed(wv::Hr hr) { return hr.failed() || hr == wv::WIN32_FAILURE_WITHOUT_ERROR; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The record.

ContainerWindow::ContainerWindow(w32::HWND window_in, std::unique_ptr<std::uint8_t> marker_in)
    : window(window_in), marker(std::move(marker_in)) {}

ContainerWindow::ContainerWindow(ContainerWindow&& other) noexcept
    : window(other.window),
      marker(std::move(other.marker)),
      controller(std::move(other.controller)),
      parent_subclasses(std::move(other.parent_subclasses)),
      pending_steps(std::exchange(other.pending_steps, {false, false, false})),
      first_failure(std::move(other.first_failure)) {}

ContainerWindow& ContainerWindow::operator=(ContainerWindow&& other) noexcept {
  if (this != &other) {
    ContainerWindow previous(std::move(*this));
    window = other.window;
    marker = std::move(other.marker);
    controller = std::move(other.controller);
    parent_subclasses = std::move(other.parent_subclasses);
    pending_steps = std::exchange(other.pending_steps, {false, false, false});
    first_failure = std::move(other.first_failure);
  }
  return *this;
}

ContainerWindow::~ContainerWindow() {
  if (!any_pending()) return;
  // The thread is ending: nothing can be torn down or kept any more.
  if (host_cells::torn_down) {
    abandon(std::move(*this));
    return;
  }
  (void)tear_down_container_window(*this);
  if (any_pending()) (void)retain_unfinished_cleanup(std::move(*this));
}

bool native_fault_flag() { return host_cells::native_fault; }
void set_native_fault_flag() { host_cells::native_fault = true; }

std::expected<ContainerWindow, WebViewHostError> mark_container_window(w32::HWND window) {
  auto marker = std::make_unique<std::uint8_t>(0);
  if (host_win32::SetPropW(window, kContainerIdentityProperty, reinterpret_cast<std::uintptr_t>(marker.get())) !=
      w32::FALSE) {
    return ContainerWindow(window, std::move(marker));
  }
  const wv::Hr error = wv::HRESULT_FROM_WIN32(w32::GetLastError());
  marker.reset();
  if (host_win32::DestroyWindow(window) == w32::FALSE) set_native_fault_flag();
  return std::unexpected(WebViewHostError::webview2(error));
}

void attach_controller_to_container(std::optional<ContainerWindow>& record,
                                    std::shared_ptr<wv::Controller> controller) {
  if (!record) {
    set_native_fault_flag();
    auto& kept = abandoned();
    std::lock_guard lock(kept.mutex);
    kept.controllers.push_back(std::move(controller));
    return;
  }
  record->controller = std::move(controller);
  record->pending_steps[static_cast<std::size_t>(WebView2CleanupStep::Controller)] = true;
}

void record_parent_subclass(std::optional<ContainerWindow>& record, std::shared_ptr<ParentSubclassRecord> subclass,
                            w32::HWND parent) {
  if (!record) {
    set_native_fault_flag();
    auto& kept = abandoned();
    std::lock_guard lock(kept.mutex);
    kept.subclasses.push_back(std::move(subclass));
    return;
  }
  record->parent_subclasses.push_back(ParentSubclassEntry{std::move(subclass), parent});
  record->pending_steps[static_cast<std::size_t>(WebView2CleanupStep::ParentSubclass)] = true;
}

// ---------------------------------------------------------------------------------------------------------------
// Teardown.

bool verify_container_window(const ContainerWindow& record) {
  return record.marker && host_win32::IsWindow(record.window) != w32::FALSE &&
         host_win32::GetPropW(record.window, kContainerIdentityProperty) ==
             reinterpret_cast<std::uintptr_t>(record.marker.get());
}

std::optional<WebView2CleanupFailure> tear_down_container_window(ContainerWindow& record) {
  const auto steps = std::exchange(record.pending_steps, {false, false, false});
  std::array<std::optional<std::int32_t>, kCleanupStepCount> failures;
  std::array<bool, kCleanupStepCount> keep{false, false, false};
  const auto fail = [&](WebView2CleanupStep step, std::int32_t code) {
    const auto at = static_cast<std::size_t>(step);
    if (!failures[at]) failures[at] = code;
    keep[at] = true;
  };

  if (steps[static_cast<std::size_t>(WebView2CleanupStep::ParentSubclass)]) {
    for (auto& entry : record.parent_subclasses) {
      if (auto removed = remove_parent_subclass(entry); !removed) fail(WebView2CleanupStep::ParentSubclass, removed.error());
    }
    if (!keep[static_cast<std::size_t>(WebView2CleanupStep::ParentSubclass)]) record.parent_subclasses.clear();
  }
  if (steps[static_cast<std::size_t>(WebView2CleanupStep::Controller)] && record.controller) {
    if (const wv::Hr closed = record.controller->Close(); controller_close_failed(closed)) {
      fail(WebView2CleanupStep::Controller, failure_code(closed));
    } else {
      record.controller.reset();
    }
  }
  if (steps[static_cast<std::size_t>(WebView2CleanupStep::ContainerWindow)] && record.marker) {
    const auto marker = reinterpret_cast<std::uintptr_t>(record.marker.get());
    // Only while the window still carries our marker: a handle reused by another window is never destroyed.
    if (host_win32::IsWindow(record.window) != w32::FALSE &&
        host_win32::GetPropW(record.window, kContainerIdentityProperty) == marker &&
        host_win32::DestroyWindow(record.window) == w32::FALSE) {
      fail(WebView2CleanupStep::ContainerWindow, last_error_code());
    } else {
      record.marker.reset();
    }
  }

  record.pending_steps = keep;
  for (std::size_t at = 0; at < kCleanupStepCount; ++at) {
    if (!failures[at]) continue;
    const WebView2CleanupFailure failure{static_cast<WebView2CleanupStep>(at), *failures[at]};
    record.first_failure = failure;
    return failure;
  }
  return std::nullopt;
}

std::optional<WebView2CleanupFailure> finish_container_teardown(std::optional<ContainerWindow>& record) {
  if (!record) return std::nullopt;
  auto failure = tear_down_container_window(*record);
  if (!record->any_pending()) record.reset();
  return failure;
}

WebViewHostError clean_up_failed_construction(std::optional<ContainerWindow>& record, WebViewHostError error) {
  if (!record) {
    set_native_fault_flag();
    return error;
  }
  std::optional<ContainerWindow> taken = std::move(record);
  record.reset();
  const auto failure = finish_container_teardown(taken);
  if (!taken) return error;
  const bool may_own_controller = taken->pending(WebView2CleanupStep::Controller);
  const WebView2CleanupFailure first =
      failure.value_or(taken->first_failure.value_or(WebView2CleanupFailure{}));
  const std::uint64_t id = retain_unfinished_cleanup(std::move(*taken));
  WebViewHostError cleanup;
  cleanup.kind = WebViewHostErrorKind::WebView2ConstructionCleanup;
  cleanup.source = std::make_shared<const WebViewHostError>(std::move(error));
  cleanup.incident = WebView2ConstructionCleanupIncident{id, first, may_own_controller};
  return cleanup;
}

std::uint64_t retain_unfinished_cleanup(ContainerWindow record) {
  const std::uint64_t id = take_incident_id();
  if (id == 0 || host_cells::torn_down) {
    set_native_fault_flag();
    abandon(std::move(record));
    return 0;
  }
  auto registry = host_cells::cleanup_registry().try_borrow_mut();
  if (!registry || registry->size() >= kCleanupRegistryLimit) {
    registry.release();
    set_native_fault_flag();
    abandon(std::move(record));
    return 0;
  }
  registry->emplace_back(id, std::move(record));
  return id;
}

std::vector<std::pair<std::uint64_t, ContainerWindow>> take_cleanup_incidents() {
  if (host_cells::torn_down) return {};
  auto registry = host_cells::cleanup_registry().try_borrow_mut();
  if (!registry) {
    set_native_fault_flag();
    return {};
  }
  return std::exchange(*registry, {});
}

// ---------------------------------------------------------------------------------------------------------------
// The web view's native part.

namespace {

std::optional<ContainerWindow> release_native_part(WebViewNative& native) {
  if (native.container) purge_window_protocol_requests(native.container->window);
  close_webview_gates(native.gates);
  std::optional<ContainerWindow> record = std::move(native.container);
  native.container.reset();
  return record;
}

}  // namespace

WebViewNative::~WebViewNative() {
  // The record tears itself down as it goes, and retains what remains.
  (void)release_native_part(*this);
}

std::optional<ContainerWindow> close_webview_native(WebViewNative& native) {
  std::optional<ContainerWindow> record = release_native_part(native);
  (void)finish_container_teardown(record);
  return record;
}

// ---------------------------------------------------------------------------------------------------------------
// Parent subclasses.

std::expected<ParentSubclassEntry, wv::Hr> install_parent_subclass(w32::HWND parent,
                                                                   std::shared_ptr<wv::Controller> controller) {
  auto record = std::make_shared<ParentSubclassRecord>();
  record->controller = std::move(controller);
  if (host_win32::SetWindowSubclass(parent, parent_subclass_proc, kParentSubclassId,
                                    reinterpret_cast<w32::DWORD_PTR>(record.get())) == w32::FALSE) {
    return std::unexpected(wv::HRESULT_FROM_WIN32(w32::GetLastError()));
  }
  return ParentSubclassEntry{std::move(record), parent};
}

std::expected<void, std::int32_t> remove_parent_subclass(ParentSubclassEntry& entry) {
  if (!entry.record || entry.record->detached) return {};
  w32::DWORD_PTR installed = 0;
  if (host_win32::IsWindow(entry.parent) != w32::FALSE &&
      host_win32::GetWindowSubclass(entry.parent, parent_subclass_proc, kParentSubclassId, &installed) != w32::FALSE &&
      installed == reinterpret_cast<w32::DWORD_PTR>(entry.record.get()) &&
      host_win32::RemoveWindowSubclass(entry.parent, parent_subclass_proc, kParentSubclassId) == w32::FALSE) {
    return std::unexpected(last_error_code());
  }
  entry.record->detached = true;
  return {};
}

std::expected<void, std::int32_t> remove_parent_subclasses_of(ContainerWindow& record, w32::HWND parent) {
  std::expected<void, std::int32_t> result;
  for (auto& entry : record.parent_subclasses) {
    if (entry.parent != parent) continue;
    if (auto removed = remove_parent_subclass(entry); !removed && result) result = removed;
  }
  std::erase_if(record.parent_subclasses,
                [](const ParentSubclassEntry& entry) { return !entry.record || entry.record->detached; });
  record.pending_steps[static_cast<std::size_t>(WebView2CleanupStep::ParentSubclass)] =
      !record.parent_subclasses.empty();
  return result;
}

std::expected<std::pair<std::int32_t, std::int32_t>, wv::Hr> client_size(w32::HWND window) {
  w32::RECT rect;
  if (host_win32::GetClientRect(window, &rect) == w32::FALSE) {
    return std::unexpected(wv::HRESULT_FROM_WIN32(w32::GetLastError()));
  }
  return std::pair{rect.right - rect.left, rect.bottom - rect.top};
}

w32::LRESULT parent_subclass_proc(w32::HWND parent, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam,
                                  w32::UINT_PTR, w32::DWORD_PTR ref_data) {
  auto* raw = reinterpret_cast<ParentSubclassRecord*>(ref_data);
  // Held while the message is handled: a controller call may end the entry that owns the record.
  const std::shared_ptr<ParentSubclassRecord> record = raw != nullptr ? raw->shared_from_this() : nullptr;
  if (record && record->controller) {
    wv::Controller& controller = *record->controller;
    switch (message) {
      case w32::WM_MOVE:
      case w32::WM_MOVING:
        (void)controller.NotifyParentWindowPositionChanged();
        break;
      case w32::WM_SIZE:
        if (wparam != w32::SIZE_MINIMIZED) {
          if (const auto size = client_size(parent)) {
            (void)controller.put_Bounds(w32::RECT{0, 0, size->first, size->second});
            if (const auto container = controller.get_ParentWindow()) {
              (void)host_win32::SetWindowPos(*container, w32::kNoWindow, 0, 0, size->first, size->second,
                                             w32::SWP_ASYNCWINDOWPOS | w32::SWP_NOACTIVATE | w32::SWP_NOZORDER);
            }
          }
        }
        break;
      case w32::WM_SETFOCUS:
      case w32::WM_ENTERSIZEMOVE:
        (void)controller.MoveFocus(wv::MoveFocusReason::PROGRAMMATIC);
        break;
      default:
        break;
    }
  }
  if (record && message == w32::WM_NCDESTROY) record->detached = true;
  return host_win32::DefSubclassProc(parent, message, wparam, lparam);
}

}  // namespace nomvel::webview_host
