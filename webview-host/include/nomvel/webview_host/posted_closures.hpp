#pragma once
// Closures carried from any thread to a container window's UI thread with a registered window message. The
// message's parameter is only ever used as a callable when the same callable was registered in the process-wide
// table for that very window, and the table holds at most 1,024 callables, so a flood of posts is refused instead of
// growing without bound. The callables still posted to a container when it is destroyed are dropped unrun.

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::webview_host {

namespace w32 = platform::win32;
namespace wv = platform::webview2;

inline constexpr std::size_t kPostedCallableLimit = 1'024;
inline constexpr w32::UINT_PTR kContainerSubclassId = 1126;
inline constexpr std::string_view kExecuteMessageName = "NomvelWebViewHostExecute";

using PostedCallable = std::move_only_function<void()>;

// Boxes and posts the callable; false (the callable dropped unrun) when the table is full or poisoned or the post
// fails. Any thread; `windows` is the window system that owns the window.
bool post_closure_to_window(w32::WindowSystem& windows, w32::HWND window, PostedCallable callable);
// The execute message of that window system.
w32::UINT execute_message(w32::WindowSystem& windows);
// Installs the container subclass (id 1126, reference data 0) that runs the posted callables.
std::expected<void, wv::Hr> install_exec_subclass(w32::HWND window);
w32::LRESULT container_subclass_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam,
                                     w32::UINT_PTR id, w32::DWORD_PTR ref_data);
// Callables posted and not yet run or dropped, across the process.
std::size_t posted_callables();

}  // namespace nomvel::webview_host
