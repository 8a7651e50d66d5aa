#pragma once
// The container window of a web view and the native resources that belong to it: the window, its identity marker
// (a window property whose value is the marker's address, so a handle reused by another window is never destroyed),
// the WebView2 controller and the subclasses on the parent windows that keep a filling view in step with its
// parent. Teardown runs its steps in a fixed order, keeps the first failure of each and can be repeated: a second run
// retries only what failed. What cannot be torn down is never dropped silently: it is retained in the UI thread's
// cleanup registry under an incident id, for the engine host to collect. Whenever this layer loses track of native
// bookkeeping it sets the thread's `native_fault_flag`, which ends the engine host.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/types.hpp"
#include "nomvel/webview_host/host_error.hpp"
#include "nomvel/webview_host/native_admission.hpp"

namespace nomvel::webview_host {

namespace w32 = platform::win32;

// The identity property of container windows.
inline constexpr std::u16string_view kContainerIdentityProperty = u"NomvelWebViewContainerIdentity";
inline constexpr w32::UINT_PTR kParentSubclassId = 1124;
inline constexpr std::size_t kCleanupRegistryLimit = 4'096;

// The shared record of one parent subclass; its address is the subclass's reference data.
struct ParentSubclassRecord : std::enable_shared_from_this<ParentSubclassRecord> {
  std::shared_ptr<wv::Controller> controller;
  bool detached = false;
};

struct ParentSubclassEntry {
  std::shared_ptr<ParentSubclassRecord> record;
  w32::HWND parent = w32::kNoWindow;
};

// Destroyed with work pending, the record tears itself down and retains what remains, as the web view's native part
// does when it goes.
struct ContainerWindow {
  ContainerWindow(w32::HWND window, std::unique_ptr<std::uint8_t> marker);
  ContainerWindow(ContainerWindow&& other) noexcept;
  ContainerWindow& operator=(ContainerWindow&& other) noexcept;
  ContainerWindow(const ContainerWindow&) = delete;
  ContainerWindow& operator=(const ContainerWindow&) = delete;
  ~ContainerWindow();

  bool pending(WebView2CleanupStep step) const { return pending_steps[static_cast<std::size_t>(step)]; }
  bool any_pending() const { return pending_steps[0] || pending_steps[1] || pending_steps[2]; }

  w32::HWND window = w32::kNoWindow;
  std::unique_ptr<std::uint8_t> marker;
  std::shared_ptr<wv::Controller> controller;
  std::vector<ParentSubclassEntry> parent_subclasses;
  std::array<bool, kCleanupStepCount> pending_steps{false, false, true};
  std::optional<WebView2CleanupFailure> first_failure;
};

// The thread's flag of lost native bookkeeping: false at start, set once, never cleared.
bool native_fault_flag();
void set_native_fault_flag();

// Marks a just-created container window with its identity property. On failure the window is destroyed (a failing
// destroy sets the fault flag) and the error carries the property call's code.
std::expected<ContainerWindow, WebViewHostError> mark_container_window(w32::HWND window);
// Stores the controller (releasing one stored before) and marks the Controller step pending. Without a record the
// controller is kept alive for the rest of the process and the fault flag is set.
void attach_controller_to_container(std::optional<ContainerWindow>& record, std::shared_ptr<wv::Controller> controller);
// Appends a parent subclass entry and marks the ParentSubclass step pending. Without a record the entry is kept
// alive, its subclass never removed, and the fault flag is set.
void record_parent_subclass(std::optional<ContainerWindow>& record, std::shared_ptr<ParentSubclassRecord> subclass,
                            w32::HWND parent);

// Whether the record's window is still there and carries the record's identity marker: a handle that now names
// another window, or none, has lost it.
bool verify_container_window(const ContainerWindow& record);

// The teardown: nothing when nothing remains pending, otherwise the earliest step that failed in this run with the
// first code recorded for it (also kept as the record's first failure).
std::optional<WebView2CleanupFailure> tear_down_container_window(ContainerWindow& record);
// Tears the record down when there is one and releases it when nothing remains pending.
std::optional<WebView2CleanupFailure> finish_container_teardown(std::optional<ContainerWindow>& record);
// For a construction that failed after its container existed: the error unchanged when the cleanup finished,
// otherwise a WebView2ConstructionCleanup error naming the retained incident.
WebViewHostError clean_up_failed_construction(std::optional<ContainerWindow>& record, WebViewHostError error);
// Keeps an unfinished record under a new incident id; 0 (and the fault flag) when it cannot be kept, and the record
// is then abandoned: what it still holds is neither released nor touched again.
std::uint64_t retain_unfinished_cleanup(ContainerWindow record);
// Every retained record, leaving the registry empty; none (and the fault flag) when the registry is in use.
std::vector<std::pair<std::uint64_t, ContainerWindow>> take_cleanup_incidents();

// The native part of a web view: its container record and its protocol gates.
struct WebViewNative {
  WebViewNative() = default;
  WebViewNative(const WebViewNative&) = delete;
  WebViewNative& operator=(const WebViewNative&) = delete;
  // Purges the container window's requests, closes the gates and tears the record down, retaining what remains.
  ~WebViewNative();

  std::optional<ContainerWindow> container;
  ProtocolGateList gates;
};
// The engine host's explicit close: purges, closes the gates and finishes the teardown; the unfinished record comes
// back for the caller to retry or retain.
std::optional<ContainerWindow> close_webview_native(WebViewNative& native);

// Parent subclasses.
std::expected<ParentSubclassEntry, wv::Hr> install_parent_subclass(w32::HWND parent,
                                                                   std::shared_ptr<wv::Controller> controller);
// Success, or the code of a RemoveWindowSubclass that failed (0 when it left no error code).
std::expected<void, std::int32_t> remove_parent_subclass(ParentSubclassEntry& entry);
// Removes the subclass of every entry of that parent, then drops the detached entries.
std::expected<void, std::int32_t> remove_parent_subclasses_of(ContainerWindow& record, w32::HWND parent);
w32::LRESULT parent_subclass_proc(w32::HWND parent, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam,
                                  w32::UINT_PTR id, w32::DWORD_PTR ref_data);
std::expected<std::pair<std::int32_t, std::int32_t>, wv::Hr> client_size(w32::HWND window);

}  // namespace nomvel::webview_host
