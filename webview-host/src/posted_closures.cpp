#include "nomvel/webview_host/posted_closures.hpp"

#include <map>
#include <memory>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/native_admission.hpp"

namespace nomvel::webview_host {

namespace {

struct PostedBox {
  PostedCallable callable;
};

struct PostedEntry {
  w32::HWND window = w32::kNoWindow;
  std::unique_ptr<PostedBox> box;
};

// The process's table of posted callables, by box address. It owns the boxes, so a callable whose message never
// arrives is still freed when its window goes.
using PostedTable = std::map<w32::WPARAM, PostedEntry>;

base::PoisonableLock<PostedTable>& posted_table() {
  static base::PoisonableLock<PostedTable> table;
  return table;
}

w32::WPARAM address_of(const PostedBox* box) { return reinterpret_cast<w32::WPARAM>(box); }

}  // namespace

w32::UINT execute_message(w32::WindowSystem& windows) { return windows.RegisterWindowMessageA(kExecuteMessageName); }

bool post_closure_to_window(w32::WindowSystem& windows, w32::HWND window, PostedCallable callable) {
  auto box = std::make_unique<PostedBox>(PostedBox{std::move(callable)});
  const w32::WPARAM address = address_of(box.get());
  const w32::UINT message = execute_message(windows);
  if (message == 0) return false;
  const auto inserted = posted_table().with([&](PostedTable& table) {
    if (table.size() >= kPostedCallableLimit) return false;
    table.emplace(address, PostedEntry{window, std::move(box)});
    return true;
  });
  // Refused: the callable goes with `box` (when the insert never took it), unrun.
  if (!inserted || !*inserted) return false;
  if (windows.PostMessageW(window, message, address, 0) != w32::FALSE) return true;
  std::unique_ptr<PostedBox> unposted;
  (void)posted_table().with([&](PostedTable& table) {
    if (const auto found = table.find(address); found != table.end()) {
      unposted = std::move(found->second.box);
      table.erase(found);
    }
  });
  // Dropped here, outside the lock.
  return false;
}

std::expected<void, wv::Hr> install_exec_subclass(w32::HWND window) {
  if (host_win32::SetWindowSubclass(window, container_subclass_proc, kContainerSubclassId, 0) != w32::FALSE) return {};
  return std::unexpected(wv::HRESULT_FROM_WIN32(w32::GetLastError()));
}

w32::LRESULT container_subclass_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam,
                                     w32::UINT_PTR, w32::DWORD_PTR) {
  w32::WindowSystem* windows = host_windows();
  if (windows != nullptr && message >= w32::kFirstRegisteredMessage && message == execute_message(*windows)) {
    std::unique_ptr<PostedBox> box;
    (void)posted_table().with([&](PostedTable& table) {
      // Registered for another window: not ours to run, and left for that window's own message.
      const auto found = table.find(wparam);
      if (found == table.end() || found->second.window != window) return;
      box = std::move(found->second.box);
      table.erase(found);
    });
    if (box) {
      if (box->callable) box->callable();
      box.reset();
      (void)host_win32::RedrawWindow(window, w32::RDW_INTERNALPAINT);
      return 0;
    }
    return host_win32::DefSubclassProc(window, message, wparam, lparam);
  }
  if (message == w32::WM_NCDESTROY) {
    purge_window_protocol_requests(window);
    std::vector<std::unique_ptr<PostedBox>> dropped;
    (void)posted_table().with([&](PostedTable& table) {
      for (auto it = table.begin(); it != table.end();) {
        if (it->second.window == window) {
          dropped.push_back(std::move(it->second.box));
          it = table.erase(it);
        } else {
          ++it;
        }
      }
    });
    // Dropped unrun, outside the lock.
    dropped.clear();
  }
  return host_win32::DefSubclassProc(window, message, wparam, lparam);
}

std::size_t posted_callables() {
  return posted_table().with([](PostedTable& table) { return table.size(); }).value_or(0);
}

}  // namespace nomvel::webview_host
