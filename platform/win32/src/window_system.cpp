/*
 * Carries out Win32 window calls on top of a display, which does the native work and reports back
 * through the `on_` methods, and a loop, which runs posted closures and timers. Windows created
 * here have a record in a map with their style, place, subclasses and properties; for others, many
 * queries ask the display instead. A message runs through the newest subclass first and ends at
 * the class procedure. That code may destroy the window, so a record must be looked up again after
 * a dispatch. Failures leave an error code for the calling thread.
 */
#include "nomvel/platform/win32/window_system.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace nomvel::platform::win32 {
namespace {

// One value per thread, so a failed post on a worker does not disturb the loop thread. Most calls
// leave it alone on success, so it means something only after a call has reported failure.
thread_local DWORD last_error = ERROR_SUCCESS;

// Each value is cut to 16 bits, so a negative one survives only as its low word: low -5 and high 2
// give 0x0002FFFB. A receiver has to sign-extend each half to get -5 back.
LPARAM make_lparam(std::int32_t low, std::int32_t high) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) | static_cast<std::uint32_t>(low & 0xFFFF));
}

// Stores the code and hands back the value, so a failure is one return statement. The type is
// spelled out at the call where the literal alone would give the wrong one.
template <class T>
T fail(DWORD error, T value) {
  last_error = error;
  return value;
}

}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

// Has to run on the loop's thread: the ids taken here decide which thread later calls are accepted
// from. The `alive_` token is held weakly by posted closures and timer runs, which test it before
// they touch this object. The listener is set last, when the members that its events use are
// ready.
WindowSystem::WindowSystem(UiLoop& loop, Display& display)
    : loop_(loop),
      display_(display),
      alive_(std::make_shared<bool>(true)),
      owner_(std::this_thread::get_id()),
      owner_tid_(static_cast<DWORD>(::syscall(SYS_gettid))) {
  display_.set_listener(this);
}

WindowSystem::~WindowSystem() {
  // Detached first, so that no event arrives while the members go away. Closures still queued in
  // the loop find the token expired and return.
  display_.set_listener(nullptr);
  for (auto& [key, timer] : timers_) loop_.cancel_timer(timer.loop_timer);
}

// Guards the state that has no lock. A call from another thread is refused with an error code, not
// passed on to the loop thread.
bool WindowSystem::on_loop_thread_or_fail() {
  if (std::this_thread::get_id() == owner_) return true;
  last_error = ERROR_WINDOW_OF_OTHER_THREAD;
  return false;
}

// The pointer holds only while the entry stays in the map. Any dispatch can end in `retire`, which
// erases entries, so callers fetch it again afterwards.
WindowSystem::Record* WindowSystem::record(HWND window) {
  const auto found = windows_.find(window);
  return found == windows_.end() ? nullptr : &found->second;
}

// ---- classes and windows -------------------------------------------------------------------------------------------

ATOM WindowSystem::RegisterClassW(const WNDCLASSW& window_class) {
  if (!on_loop_thread_or_fail()) return 0;
  if (window_class.lpszClassName.empty() || window_class.lpfnWndProc == nullptr) return fail<ATOM>(ERROR_INVALID_PARAMETER, 0);
  // Names are compared exactly, with no folding of case, both here and when a window is created.
  for (const auto& entry : classes_) {
    if (entry.name == window_class.lpszClassName) return fail<ATOM>(ERROR_CLASS_ALREADY_EXISTS, 0);
  }
  if (classes_.size() >= 0xBFFF) return fail<ATOM>(ERROR_NOT_ENOUGH_MEMORY, 0);
  classes_.push_back(ClassEntry{std::u16string(window_class.lpszClassName), window_class.lpfnWndProc});
  // The atom is the entry's index plus 0xC000, so the third class gets 0xC002. Lookups subtract
  // 0xC000 again, so entries of `classes_` must not be removed or reordered while windows refer to
  // them.
  return static_cast<ATOM>(0xC000 + classes_.size() - 1);
}

BOOL WindowSystem::GetClassNameW(HWND window, std::u16string& name) {
  const Record* rec = record(window);
  if (rec == nullptr) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  name = classes_[rec->window_class - 0xC000].name;
  return TRUE;
}

HWND WindowSystem::CreateWindowExW(DWORD ex_style, std::u16string_view class_name, std::u16string_view,
                                   DWORD style, std::int32_t x, std::int32_t y, std::int32_t width,
                                   std::int32_t height, HWND parent) {
  if (!on_loop_thread_or_fail()) return kNoWindow;
  const auto found = std::find_if(classes_.begin(), classes_.end(),
                                  [&](const ClassEntry& entry) { return entry.name == class_name; });
  if (found == classes_.end()) return fail(ERROR_CANNOT_FIND_WND_CLASS, kNoWindow);
  if ((style & WS_CHILD) != 0 && (parent == kNoWindow || !IsWindow(parent))) {
    return fail(ERROR_INVALID_WINDOW_HANDLE, kNoWindow);
  }
  // The default marker in `x` resets both coordinates, and the one in `width` both sizes; a marker
  // in `y` or `height` alone is not looked at.
  if (x == CW_USEDEFAULT) x = 0, y = 0;
  if (width == CW_USEDEFAULT) width = 0, height = 0;
  NativeWindowOptions options;
  options.parent = (style & WS_CHILD) != 0 ? parent : kNoWindow;
  options.rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
  // A layered window without a parent becomes an overlay, and an overlay is left out of the popup,
  // topmost and taskbar options below. A layered child is an ordinary child.
  options.overlay = (ex_style & WS_EX_LAYERED) != 0 && (style & WS_CHILD) == 0;
  options.placed_popup = (style & WS_POPUP) != 0 && (style & WS_CHILD) == 0 && !options.overlay;
  const bool managed_top_level = (style & WS_CHILD) == 0 && !options.overlay;
  options.above = managed_top_level && (ex_style & WS_EX_TOPMOST) != 0;
  options.skip_taskbar = managed_top_level && (ex_style & WS_EX_TOOLWINDOW) != 0;
  options.pointer_input = (style & SS_NOTIFY) != 0;
  options.input_only = (ex_style & WS_EX_NOREDIRECTIONBITMAP) != 0;
  if (options.parent != kNoWindow) {
    const Record* parent_record = record(options.parent);
    options.input_only =
        options.input_only || (parent_record != nullptr && (parent_record->ex_style & WS_EX_NOREDIRECTIONBITMAP) != 0);
  }
  // Written back into the style that the record keeps, because children look for the flag on their
  // parent's record. Without it the setting would reach children but not grandchildren.
  if (options.input_only) ex_style |= WS_EX_NOREDIRECTIONBITMAP;
  const auto created = display_.create_window(options);
  if (!created) return fail(created.error(), kNoWindow);
  const HWND window = *created;
  {
    // Posts read the map from other threads under this mutex, so inserting needs it too. The block
    // ends before WM_CREATE, so no window procedure runs with the lock held.
    std::lock_guard lock(registry_mutex_);
    Record rec;
    // A number of its own for each record. The display may hand out a handle again, and a posted
    // message compares this number to tell the new window from the old.
    rec.cookie = next_cookie_++;
    rec.window_class = static_cast<ATOM>(0xC000 + (found - classes_.begin()));
    // The visible bit is held back until the window has really been mapped, which `ShowWindow`
    // does at the end.
    rec.style = style & ~WS_VISIBLE;
    rec.ex_style = ex_style;
    rec.parent = options.parent;
    rec.rect = options.rect;
    rec.enabled = (style & WS_DISABLED) == 0;
    windows_.insert_or_assign(window, std::move(rec));
  }
  // The record must be in the map before this, or the message would find no procedure. A result of
  // -1 refuses the creation, and the window is taken down again in the usual way.
  if (dispatch(window, WM_CREATE, 0, 0) == -1) {
    DestroyWindow(window);
    return fail(ERROR_INVALID_PARAMETER, kNoWindow);
  }
  // The procedure may have destroyed the window during WM_CREATE, so the handle is not returned
  // unless its record is still there.
  Record* rec = record(window);
  if (rec == nullptr) return fail(ERROR_INVALID_WINDOW_HANDLE, kNoWindow);
  // A new window has no region yet, so the display needs a shape only when input has to pass
  // through: for a disabled window, or one both layered and transparent.
  if (!rec->enabled || ((ex_style & WS_EX_LAYERED) != 0 && (ex_style & WS_EX_TRANSPARENT) != 0)) {
    apply_shape(window, *rec);
  }
  if ((style & WS_VISIBLE) != 0) ShowWindow(window, SW_SHOWNA);
  return window;
}

void WindowSystem::retire(HWND window) {
  // Ours under it, parents before children.
  std::vector<HWND> order{window};
  // The list grows while it is walked, hence the index. Each pass adds the direct children of one
  // window, which puts every parent before its children. Windows already being destroyed are left
  // to the call that started on them.
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const auto& [child, rec] : windows_) {
      if (rec.parent == order[i] && !rec.destroying) order.push_back(child);
    }
  }
  {
    std::lock_guard lock(registry_mutex_);
    for (HWND w : order) {
      // All are marked before any procedure runs. From here on posts to them are refused,
      // `IsWindow` says no, and a nested `DestroyWindow` on one of them fails instead of starting
      // again.
      if (Record* rec = record(w)) rec->destroying = true;
    }
  }
  for (HWND w : order) {
    if (record(w) != nullptr) dispatch(w, WM_DESTROY, 0, 0);
  }
  if (std::ranges::find(order, raw_input_target_) != order.end()) {
    // Raw motion is one selection for the whole display, so it is switched off when its target is
    // among the windows going away.
    static_cast<void>(display_.select_raw_motion(false));
    raw_input_target_ = kNoWindow;
  }
  // Children come first this time. The records are still in the map, so a procedure can read its
  // properties and user data for the last time and free what they point to.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (record(*it) != nullptr) dispatch(*it, WM_NCDESTROY, 0, 0);
  }
  for (HWND w : order) {
    // Timers go after the last message, since a procedure can still set one while it handles the
    // destruction.
    cancel_timers_of(w);
    std::lock_guard lock(registry_mutex_);
    windows_.erase(w);
  }
}

BOOL WindowSystem::DestroyWindow(HWND window) {
  if (!on_loop_thread_or_fail()) return FALSE;
  Record* rec = record(window);
  // A window that exists but has no record here belongs to someone else and gives access denied; a
  // handle that the display does not know is invalid.
  if (rec == nullptr) return fail(display_.exists(window) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE, FALSE);
  if (rec->destroying) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // The messages go out while the native window still exists. As the records are gone afterwards,
  // a later report of the destruction finds nothing and does not send them twice.
  retire(window);
  if (const DWORD error = display_.destroy_window(window); error != ERROR_SUCCESS) return fail(error, FALSE);
  return TRUE;
}

LRESULT WindowSystem::DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  // Closing a window is the one message with a default action; the rest are answered with 0.
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

// Runs the procedure before it returns, ahead of messages already posted. It does not cross
// threads: elsewhere than on the loop's thread it fails, and `PostMessageW` is the way in.
LRESULT WindowSystem::SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!on_loop_thread_or_fail()) return 0;
  if (record(window) == nullptr) return fail<LRESULT>(ERROR_INVALID_WINDOW_HANDLE, 0);
  return dispatch(window, message, wparam, lparam);
}

LRESULT WindowSystem::dispatch(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const Record* rec = record(window);
  if (rec == nullptr) return 0;
  if (rec->chain.empty()) return call_class_proc(window, message, wparam, lparam);
  // The frame holds a copy of the chain, so subclasses added or removed while the message runs do
  // not shift the positions still to be visited. They count from the next dispatch.
  frames_.push_back(Frame{window, rec->chain, static_cast<std::ptrdiff_t>(rec->chain.size()) - 1});
  // Copied out of the frame, because a nested dispatch pushes onto `frames_` and may move its
  // elements.
  const Subclass top = frames_.back().chain.back();
  const LRESULT result = top.proc(window, message, wparam, lparam, top.id, top.ref_data);
  frames_.pop_back();
  return result;
}

LRESULT WindowSystem::call_class_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const Record* rec = record(window);
  if (rec == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return classes_[rec->window_class - 0xC000].proc(window, message, wparam, lparam);
}

// Passes a message one step down its chain. With three subclasses the frame starts at position 2;
// the first call lowers it to 1 and runs that entry, the next runs entry 0, and the third reaches
// -1 and calls the class procedure.
LRESULT WindowSystem::DefSubclassProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The innermost dispatch of this window is the one whose procedure is calling.
  for (std::size_t i = frames_.size(); i-- > 0;) {
    // Procedures can send to other windows in between, so frames of those may lie on top of the
    // one wanted.
    if (frames_[i].window != window) continue;
    const std::ptrdiff_t next = --frames_[i].position;
    if (next < 0) return call_class_proc(window, message, wparam, lparam);
    const Subclass below = frames_[i].chain[static_cast<std::size_t>(next)];
    return below.proc(window, message, wparam, lparam, below.id, below.ref_data);
  }
  return call_class_proc(window, message, wparam, lparam);
}

// ---- placement -----------------------------------------------------------------------------------------------------

void WindowSystem::send_placement_messages(HWND window, const RECT& before, const RECT& after) {
  const bool moved = before.left != after.left || before.top != after.top;
  const bool resized = before.width() != after.width() || before.height() != after.height();
  // A placement that changes nothing sends nothing. This also keeps a report that repeats a known
  // rectangle quiet.
  if (!moved && !resized) return;
  dispatch(window, WM_WINDOWPOSCHANGED, 0, 0);
  // Looked up before each further message, as the handler of the one before may have destroyed the
  // window. The position is relative to the parent for a child.
  if (moved && record(window) != nullptr) dispatch(window, WM_MOVE, 0, make_lparam(after.left, after.top));
  if (resized && record(window) != nullptr) {
    dispatch(window, WM_SIZE, SIZE_RESTORED, make_lparam(after.width(), after.height()));
  }
}

BOOL WindowSystem::SetWindowPos(HWND window, HWND insert_after, std::int32_t x, std::int32_t y, std::int32_t cx,
                                std::int32_t cy, UINT flags) {
  if (!on_loop_thread_or_fail()) return FALSE;
  Record* rec = record(window);
  // A window without a record can still be moved, stacked and shown; it just gets no messages from
  // here.
  if (rec == nullptr && !display_.exists(window)) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  std::optional<POINT> position;
  std::optional<POINT> size;
  std::optional<StackMode> stack;
  if ((flags & SWP_NOMOVE) == 0) position = POINT{x, y};
  if ((flags & SWP_NOSIZE) == 0) size = POINT{std::max(cx, 0), std::max(cy, 0)};
  if ((flags & SWP_NOZORDER) == 0) {
    if (insert_after == HWND_TOP) {
      stack = StackMode::top;
    } else if (insert_after == HWND_BOTTOM) {
      stack = StackMode::bottom;
    } else {
      // Only the top and the bottom can be asked for. Placing a window behind a particular other
      // one is refused before anything has changed.
      return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
  }
  if (position || size || stack) {
    const auto serial = display_.configure(window, position, size, stack);
    if (!serial) return fail(serial.error(), FALSE);
    if (rec != nullptr) {
      const RECT before = rec->rect;
      RECT after = before;
      // From 10,10,110,60 a move to 30,40 gives 30,40,130,90. If a size of 20 by 20 comes with it,
      // the next line makes that 30,40,50,60, so the position has to be applied first.
      if (position) after = RECT{position->x, position->y, position->x + before.width(), position->y + before.height()};
      if (size) after.right = after.left + size->x, after.bottom = after.top + size->y;
      // Stored before the messages go out, so that a handler asking for the client area gets the
      // new size. The serial lets `on_configured` drop reports older than this request. After the
      // messages `rec` may no longer be valid.
      rec->rect = after;
      rec->last_request = *serial;
      send_placement_messages(window, before, after);
    }
  }
  if ((flags & SWP_SHOWWINDOW) != 0) ShowWindow(window, SW_SHOWNA);
  if ((flags & SWP_HIDEWINDOW) != 0) ShowWindow(window, SW_HIDE);
  return TRUE;
}

// Returns whether the window was visible before, not whether the call worked. FALSE can thus mean
// a window that was hidden as well as a failure.
BOOL WindowSystem::ShowWindow(HWND window, int command) {
  if (!on_loop_thread_or_fail()) return FALSE;
  Record* rec = record(window);
  bool was_visible = false;
  if (rec != nullptr) {
    was_visible = (rec->style & WS_VISIBLE) != 0;
  } else if (const auto geometry = display_.geometry(window)) {
    was_visible = geometry->mapped;
  } else {
    return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  }
  DWORD error = ERROR_SUCCESS;
  switch (command) {
    case SW_HIDE:
      error = display_.unmap(window);
      // The bit changes only once the display has accepted the request, so the record does not
      // claim a state that was refused.
      if (error == ERROR_SUCCESS && rec != nullptr) rec->style &= ~WS_VISIBLE;
      break;
    case SW_SHOWNA:
    case SW_SHOWNOACTIVATE:
    case SW_SHOW:
      // Mapping never moves the focus; SW_SHOW also raises the window, as showing it on Windows brings it up.
      error = display_.map(window, command == SW_SHOW);
      if (error == ERROR_SUCCESS && rec != nullptr) rec->style |= WS_VISIBLE;
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  if (error != ERROR_SUCCESS) return fail(error, FALSE);
  return was_visible ? TRUE : FALSE;
}

HWND WindowSystem::GetParent(HWND window) {
  if (const Record* rec = record(window)) return rec->parent;
  const auto geometry = display_.geometry(window);
  if (!geometry) return fail(ERROR_INVALID_WINDOW_HANDLE, kNoWindow);
  // A parent that is the display's root is told as no window, which is how records hold a
  // top-level window too.
  return geometry->parent == display_.root() ? kNoWindow : geometry->parent;
}

HWND WindowSystem::SetParent(HWND window, HWND new_parent) {
  if (!on_loop_thread_or_fail()) return kNoWindow;
  Record* rec = record(window);
  // Read before the move, because the old parent is the return value. For a window directly under
  // the root that is the root's handle, not `kNoWindow`.
  const auto geometry = display_.geometry(window);
  if (!geometry) return fail(ERROR_INVALID_WINDOW_HANDLE, kNoWindow);
  const HWND target = new_parent == kNoWindow ? display_.root() : new_parent;
  if (target != display_.root() && !IsWindow(target)) return fail(ERROR_INVALID_WINDOW_HANDLE, kNoWindow);
  // The window keeps its coordinates and only the parent they count from changes. At 20,30 in the
  // old parent, it lands at 20,30 in the new one.
  const RECT rect = rec != nullptr ? rec->rect : geometry->rect;
  // The foreign windows the move carries along learn their new place on the screen.
  std::vector<HWND> foreign;
  if (rec == nullptr) foreign.push_back(window);
  if (const auto children = display_.children(window)) {
    for (HWND child : *children) {
      if (record(child) == nullptr) foreign.push_back(child);
    }
  }
  const auto serial = display_.reparent(window, target, POINT{rect.left, rect.top}, foreign);
  if (!serial) return fail(serial.error(), kNoWindow);
  if (rec != nullptr) {
    rec->parent = new_parent;
    // Reports from before the move give coordinates in the old parent; the new serial makes
    // `on_configured` ignore them.
    rec->last_request = *serial;
  }
  return geometry->parent;
}

// Region and input are sent together, so whichever of them changes, the other is sent again from
// the record. A window with no region passes null.
DWORD WindowSystem::apply_shape(HWND window, Record& rec) {
  const bool passes_through =
      !rec.enabled || ((rec.ex_style & WS_EX_LAYERED) != 0 && (rec.ex_style & WS_EX_TRANSPARENT) != 0);
  return display_.set_shape(window, rec.region ? &*rec.region : nullptr, passes_through);
}

BOOL WindowSystem::EnableWindow(HWND window, BOOL enable) {
  if (!on_loop_thread_or_fail()) return FALSE;
  Record* rec = record(window);
  if (rec == nullptr) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // Taken before the change, since the call returns whether the window was disabled until now.
  const bool was_disabled = !rec->enabled;
  rec->enabled = enable != FALSE;
  if (const DWORD error = apply_shape(window, *rec); error != ERROR_SUCCESS) return fail(error, FALSE);
  return was_disabled ? TRUE : FALSE;
}

BOOL WindowSystem::IsWindowEnabled(HWND window) {
  const Record* rec = record(window);
  if (rec == nullptr) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  return rec->enabled ? TRUE : FALSE;
}

// ---- subclasses ----------------------------------------------------------------------------------------------------

BOOL WindowSystem::SetWindowSubclass(HWND window, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR ref_data) {
  if (!on_loop_thread_or_fail()) return FALSE;
  Record* rec = record(window);
  if (rec == nullptr || proc == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  // Procedure and id together name a subclass. Setting the same pair again replaces its data and
  // keeps its place in the chain, so the order of calls does not change.
  for (auto& entry : rec->chain) {
    if (entry.proc == proc && entry.id == id) {
      entry.ref_data = ref_data;
      return TRUE;
    }
  }
  rec->chain.push_back(Subclass{proc, id, ref_data});
  return TRUE;
}

BOOL WindowSystem::GetWindowSubclass(HWND window, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR* ref_data) {
  if (!on_loop_thread_or_fail()) return FALSE;
  const Record* rec = record(window);
  if (rec == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  for (const auto& entry : rec->chain) {
    if (entry.proc == proc && entry.id == id) {
      if (ref_data != nullptr) *ref_data = entry.ref_data;
      return TRUE;
    }
  }
  // Zeroed when the pair is not found, so the caller does not go on with a stale value. This is a
  // plain no and sets no error code.
  if (ref_data != nullptr) *ref_data = 0;
  return FALSE;
}

BOOL WindowSystem::RemoveWindowSubclass(HWND window, SUBCLASSPROC proc, UINT_PTR id) {
  if (!on_loop_thread_or_fail()) return FALSE;
  Record* rec = record(window);
  if (rec == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  // A message that is already running walks its own copy of the chain, so it may still reach the
  // removed procedure. What that procedure's data points to has to outlive such a message.
  const auto removed = std::erase_if(rec->chain, [&](const Subclass& s) { return s.proc == proc && s.id == id; });
  return removed != 0 ? TRUE : FALSE;
}

// ---- posted messages -----------------------------------------------------------------------------------------------

UINT WindowSystem::RegisterWindowMessageA(std::string_view name) {
  if (name.empty()) return fail<UINT>(ERROR_INVALID_PARAMETER, 0);
  // Has no thread check, so the table is guarded by the mutex instead.
  std::lock_guard lock(registry_mutex_);
  const auto found = registered_messages_.find(name);
  if (found != registered_messages_.end()) return found->second;
  // Ids follow the size of the table: the first name gets the base, the second the base plus one.
  // Removing a name would make a later one repeat an id in use.
  const auto id = static_cast<UINT>(kFirstRegisteredMessage + registered_messages_.size());
  if (id > 0xFFFF) return fail<UINT>(ERROR_NOT_ENOUGH_MEMORY, 0);
  registered_messages_.emplace(std::string(name), id);
  return id;
}

// The call meant for other threads: it touches the window map only under the lock and leaves the
// dispatch to a closure on the loop. The message is handled later, even when posted from the
// loop's own thread.
BOOL WindowSystem::PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  std::uint64_t cookie = 0;
  {
    std::lock_guard lock(registry_mutex_);
    const auto found = windows_.find(window);
    if (found == windows_.end() || found->second.destroying) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    // Kept as a number and not as a pointer to the record, which may be gone by the time the
    // closure runs.
    cookie = found->second.cookie;
  }
  // Claims a place in the quota without a lock. If two threads both see one place left, one
  // exchange succeeds; the other loads the new count, tests it again and fails.
  std::size_t waiting = posted_->load();
  do {
    if (waiting >= kPostedMessageQuota) return fail(ERROR_NOT_ENOUGH_QUOTA, FALSE);
  } while (!posted_->compare_exchange_weak(waiting, waiting + 1));
  std::weak_ptr<bool> alive = alive_;
  // Counted by the quota above, as a thread's posted messages are, not by the loop's bound for other closures.
  const bool accepted = loop_.post_with_own_quota([this, alive, counter = posted_, window, cookie, message, wparam, lparam] {
    // Comes before every early return, or messages for vanished windows would use up the quota for
    // good. The closure holds its own handle on the counter, because `this` may be gone by now.
    counter->fetch_sub(1);
    if (alive.expired()) return;
    // A window destroyed (or a handle reused) since the post never sees the message.
    const Record* rec = record(window);
    if (rec == nullptr || rec->cookie != cookie || rec->destroying) return;
    dispatch(window, message, wparam, lparam);
  });
  if (!accepted) {
    // The closure, counter decrement included, was dropped without running.
    posted_->fetch_sub(1);
    return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  }
  return TRUE;
}

BOOL WindowSystem::RedrawWindow(HWND window, UINT flags) {
  // Only the internal paint flag has an effect, and other requests succeed without doing anything.
  // Paints are not merged: two calls post two WM_PAINT messages, each of which counts against the
  // quota.
  if ((flags & RDW_INTERNALPAINT) == 0) return TRUE;
  return PostMessageW(window, WM_PAINT, 0, 0);
}

// ---- timers --------------------------------------------------------------------------------------------------------

UINT_PTR WindowSystem::SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  if (!on_loop_thread_or_fail()) return 0;
  if (window != kNoWindow && record(window) == nullptr) return fail<UINT_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  // An id without a window is honoured only if it names a running thread timer, which is then
  // replaced. Otherwise the caller has to use the id returned.
  if (window == kNoWindow && !timers_.contains({kNoWindow, id})) {
    // A new thread timer: the lowest id no live thread timer holds.
    id = 1;
    for (auto it = timers_.lower_bound({kNoWindow, 1}); it != timers_.end() && it->first.first == kNoWindow; ++it) {
      // Keys are sorted by window and then id, so the first mismatch is a gap. With 1, 2 and 4
      // taken the walk stops at 3.
      if (it->first.second != id) break;
      ++id;
    }
  }
  const UINT elapse = std::clamp(elapse_ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  if (const auto found = timers_.find({window, id}); found != timers_.end()) {
    // The same window and id replace the old timer and start its time afresh.
    loop_.cancel_timer(found->second.loop_timer);
    timers_.erase(found);
  }
  // Has to be in the map before `arm_timer`, which looks it up and expects to find it. The new
  // generation sets it apart from an earlier timer under the same key.
  timers_.emplace(std::pair{window, id}, Timer{elapse, proc, LoopTimerId{}, next_timer_generation_++});
  arm_timer(window, id);
  // Zero means failure, so a window timer with id 0 reports 1. It is still stored under 0, and
  // that is the id to kill it with.
  if (window != kNoWindow) return id != 0 ? id : 1;
  return id;
}

// Starts one run on the loop, and each run arms the next, so a single entry in `timers_` stands
// for the whole series.
void WindowSystem::arm_timer(HWND window, UINT_PTR id) {
  Timer& timer = timers_.at({window, id});
  std::weak_ptr<bool> alive = alive_;
  timer.loop_timer = loop_.start_timer(
      std::chrono::milliseconds(timer.elapse), [this, alive, window, id, generation = timer.generation] {
        if (alive.expired()) return;
        const auto found = timers_.find({window, id});
        // A run belonging to a timer that has since been killed or replaced ends here. The key
        // alone would not do, as a new timer may have taken it.
        if (found == timers_.end() || found->second.generation != generation) return;
        // Periodic: the next run is armed before this one's procedure, which may kill or replace the timer.
        arm_timer(window, id);
        // Read out before the call, because the procedure may kill the timer and erase the entry
        // behind `found`.
        const TIMERPROC proc = found->second.proc;
        // Milliseconds of the loop's clock cut to 32 bits, so the value wraps after about 49.7
        // days. Unsigned subtraction of two ticks still gives the right span across one wrap.
        const auto tick = static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(loop_.clock().now().time_since_epoch()).count());
        if (proc != nullptr) {
          // A timer with its own procedure does not go through the window's, so its subclasses see
          // no WM_TIMER. Without either a procedure or a window the run does nothing.
          proc(window, WM_TIMER, id, tick);
        } else if (window != kNoWindow) {
          dispatch(window, WM_TIMER, id, 0);
        }
      });
}

BOOL WindowSystem::KillTimer(HWND window, UINT_PTR id) {
  if (!on_loop_thread_or_fail()) return FALSE;
  const auto found = timers_.find({window, id});
  if (found == timers_.end()) return fail(ERROR_INVALID_PARAMETER, FALSE);
  // When a timer's own procedure kills it, the run cancelled here is the next one, which was armed
  // before the procedure was called.
  loop_.cancel_timer(found->second.loop_timer);
  timers_.erase(found);
  return TRUE;
}

void WindowSystem::cancel_timers_of(HWND window) {
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->first.first == window) {
      loop_.cancel_timer(it->second.loop_timer);
      // Erasing makes the iterator invalid, so the walk goes on from the one that is returned.
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- properties ----------------------------------------------------------------------------------------------------

BOOL WindowSystem::SetPropW(HWND window, std::u16string_view name, std::uintptr_t value) {
  if (!on_loop_thread_or_fail()) return FALSE;
  Record* rec = record(window);
  // Properties live in the record, so they can be set only on windows created here.
  if (rec == nullptr) return fail(display_.exists(window) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE, FALSE);
  rec->props.insert_or_assign(std::u16string(name), value);
  return TRUE;
}

std::uintptr_t WindowSystem::GetPropW(HWND window, std::u16string_view name) {
  const Record* rec = record(window);
  if (rec == nullptr) return 0;
  const auto found = rec->props.find(name);
  // A missing property and a stored 0 look the same to the caller.
  return found == rec->props.end() ? 0 : found->second;
}

std::uintptr_t WindowSystem::RemovePropW(HWND window, std::u16string_view name) {
  Record* rec = record(window);
  if (rec == nullptr) return 0;
  const auto found = rec->props.find(name);
  if (found == rec->props.end()) return 0;
  const std::uintptr_t value = found->second;
  rec->props.erase(found);
  // The value goes back to the caller, who has to free whatever it stands for. The record does not
  // free property values when the window goes away.
  return value;
}

LONG_PTR WindowSystem::SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  Record* rec = record(window);
  if (rec == nullptr) return fail<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (index != GWLP_USERDATA) return fail<LONG_PTR>(ERROR_INVALID_PARAMETER, 0);
  // The value returned is the previous one, and 0 is a valid previous value. Clearing the code
  // lets the caller tell that from a failure, which also returns 0.
  last_error = ERROR_SUCCESS;
  return std::exchange(rec->user_data, value);
}

LONG_PTR WindowSystem::GetWindowLongPtrW(HWND window, int index) {
  const Record* rec = record(window);
  if (rec == nullptr) return fail<LONG_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (index != GWLP_USERDATA) return fail<LONG_PTR>(ERROR_INVALID_PARAMETER, 0);
  // Does not clear the error code, so a caller who must tell a stored 0 from a failure has to
  // clear it beforehand.
  return rec->user_data;
}

// ---- queries -------------------------------------------------------------------------------------------------------

BOOL WindowSystem::IsWindow(HWND window) {
  if (window == kNoWindow) return FALSE;
  // While a window is being destroyed its record still exists, but it already counts as gone.
  if (const Record* rec = record(window)) return rec->destroying ? FALSE : TRUE;
  return display_.exists(window) ? TRUE : FALSE;
}

BOOL WindowSystem::IsWindowVisible(HWND window) {
  const auto geometry = display_.geometry(window);
  // Asks the display and not the style bit, so it can differ from what `ShowWindow` last recorded.
  return geometry && geometry->viewable ? TRUE : FALSE;
}

BOOL WindowSystem::IsIconic(HWND window) {
  // The state is kept per top-level window, so a child counts as minimised when its root is.
  const HWND top = GetAncestor(window, GA_ROOT);
  return top != kNoWindow && display_.iconic(top) ? TRUE : FALSE;
}

BOOL WindowSystem::IsChild(HWND parent, HWND window) {
  HWND current = window;
  // Walks up through the parents, so deeper descendants count too and a window is not its own
  // child. The bound ends the walk should the parents ever form a ring, which can happen if the
  // tree changes between the queries.
  for (int depth = 0; depth < 1'000; ++depth) {
    const auto geometry = display_.geometry(current);
    if (!geometry || geometry->parent == display_.root() || geometry->parent == kNoWindow) return FALSE;
    if (geometry->parent == parent) return TRUE;
    current = geometry->parent;
  }
  return FALSE;
}

std::vector<HWND> WindowSystem::query_tree(HWND window) {
  auto children = display_.children(window);
  return children ? std::move(*children) : std::vector<HWND>{};
}

HWND WindowSystem::GetWindow(HWND window, UINT command) {
  if (command == GW_CHILD) {
    const auto children = display_.children(window);
    if (!children) return fail(ERROR_INVALID_WINDOW_HANDLE, kNoWindow);
    // The list runs from the bottom of the stack to the top, so the last entry is the top child.
    return children->empty() ? kNoWindow : children->back();
  }
  if (command == GW_HWNDNEXT) {
    const auto geometry = display_.geometry(window);
    if (!geometry) return fail(ERROR_INVALID_WINDOW_HANDLE, kNoWindow);
    const auto siblings = display_.children(geometry->parent);
    if (!siblings) return kNoWindow;
    const auto at = std::find(siblings->begin(), siblings->end(), window);
    // The next window is the one below, one place earlier in the list. With children 7, 8, 9 the
    // first child is 9, the one after it is 8, and after 7 there is none.
    if (at == siblings->end() || at == siblings->begin()) return kNoWindow;
    return *(at - 1);
  }
  return fail(ERROR_INVALID_PARAMETER, kNoWindow);
}

HWND WindowSystem::GetAncestor(HWND window, UINT flags) {
  auto geometry = display_.geometry(window);
  if (!geometry) return fail(ERROR_INVALID_WINDOW_HANDLE, kNoWindow);
  // For a window directly under the root this is the root's own handle, unlike `GetParent`, which
  // gives no window.
  if (flags == GA_PARENT) return geometry->parent;
  // No window here has an owner, so a window's root owner is its root.
  if (flags != GA_ROOT && flags != GA_ROOTOWNER) return fail(ERROR_INVALID_PARAMETER, kNoWindow);
  HWND current = window;
  for (int depth = 0; depth < 1'000; ++depth) {
    // A top-level window of ours is the root, as Windows has it, even where a window manager has put it in a frame
    // of its own.
    if (const Record* rec = record(current); rec != nullptr && (rec->style & WS_CHILD) == 0) return current;
    if (geometry->parent == display_.root() || geometry->parent == kNoWindow) return current;
    current = geometry->parent;
    geometry = display_.geometry(current);
    // A parent may vanish between two queries. The walk then fails instead of naming a window
    // halfway up as the root.
    if (!geometry) return fail(ERROR_INVALID_WINDOW_HANDLE, kNoWindow);
  }
  return current;
}

BOOL WindowSystem::GetClientRect(HWND window, RECT* rect) {
  if (rect == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  // Taken from the record, which already holds a size asked for through `SetWindowPos` before the
  // display has reported it. The size is that of the whole window, as no frame is taken off.
  if (const Record* rec = record(window)) {
    *rect = RECT{0, 0, rec->rect.width(), rec->rect.height()};
    return TRUE;
  }
  const auto geometry = display_.geometry(window);
  if (!geometry) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  *rect = RECT{0, 0, geometry->rect.width(), geometry->rect.height()};
  return TRUE;
}

std::optional<RECT> WindowSystem::screen_rect(HWND window) {
  RECT client;
  if (GetClientRect(window, &client) == FALSE) return std::nullopt;
  const auto origin = display_.root_position(window);
  if (!origin) return std::nullopt;
  // The client area starts at 0,0, so its right and bottom are the width and height to add to the
  // origin.
  return RECT{origin->x, origin->y, origin->x + client.right, origin->y + client.bottom};
}

BOOL WindowSystem::GetWindowRect(HWND window, RECT* rect) {
  if (rect == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const auto screen = screen_rect(window);
  if (!screen) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  *rect = *screen;
  return TRUE;
}

int WindowSystem::MapWindowPoints(HWND from, HWND to, std::span<POINT> points) {
  // A side given as no window means the screen and keeps the origin 0,0.
  POINT from_origin{};
  POINT to_origin{};
  if (from != kNoWindow) {
    const auto origin = display_.root_position(from);
    if (!origin) return fail(ERROR_INVALID_WINDOW_HANDLE, 0);
    from_origin = *origin;
  }
  if (to != kNoWindow) {
    const auto origin = display_.root_position(to);
    if (!origin) return fail(ERROR_INVALID_WINDOW_HANDLE, 0);
    to_origin = *origin;
  }
  // With origins 100,50 and 30,20 the shift is 70,30, so the point 5,5 becomes 75,35. The return
  // value packs the same shift, here 0x001E0046. Both origins are known before any point is
  // changed, so a failure leaves the points as they were.
  const std::int32_t dx = from_origin.x - to_origin.x;
  const std::int32_t dy = from_origin.y - to_origin.y;
  for (auto& point : points) {
    point.x += dx;
    point.y += dy;
  }
  // Two windows with the same origin give a shift of 0, which is also the failing result. The
  // cleared code tells them apart.
  last_error = ERROR_SUCCESS;
  return static_cast<int>(make_lparam(dx, dy));
}

BOOL WindowSystem::ClientToScreen(HWND window, POINT* point) {
  if (point == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const auto origin = display_.root_position(window);
  if (!origin) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  point->x += origin->x;
  point->y += origin->y;
  return TRUE;
}

BOOL WindowSystem::GetCursorPos(POINT* point) {
  if (point == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  *point = display_.cursor();
  return TRUE;
}

UINT WindowSystem::GetDpiForWindow(HWND window) {
  if (IsWindow(window) == FALSE) return fail<UINT>(ERROR_INVALID_WINDOW_HANDLE, 0);
  // One value for the whole display, so windows on different monitors get the same answer.
  return display_.dpi();
}

HMONITOR WindowSystem::MonitorFromWindow(HWND window, DWORD flags) {
  const auto monitors = display_.monitors();
  // A monitor handle is its index in the current list plus one, which leaves 0 to mean none. It
  // has to be looked up in the same list, so it should not be kept across a change of monitors.
  if (monitors.empty()) return HMONITOR{0};
  std::size_t primary = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) primary = i;
  }
  const auto screen = screen_rect(window);
  // Without a place on the screen there is nothing to compare, so the answer is none or the
  // primary monitor. The first monitor stands in if none is marked as primary.
  if (!screen) return flags == MONITOR_DEFAULTTONULL ? HMONITOR{0} : HMONITOR{primary + 1};
  // The monitor with the largest overlap, as Windows picks.
  std::int64_t best_area = 0;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const RECT& m = monitors[i].bounds;
    const std::int64_t w = std::min(m.right, screen->right) - std::max(m.left, screen->left);
    const std::int64_t h = std::min(m.bottom, screen->bottom) - std::max(m.top, screen->top);
    // The test is strict, so on a tie the monitor earlier in the list stays.
    if (w > 0 && h > 0 && w * h > best_area) best_area = w * h, best = i;
  }
  if (best) return HMONITOR{*best + 1};
  if (flags == MONITOR_DEFAULTTONULL) return HMONITOR{0};
  return HMONITOR{primary + 1};
}

HMONITOR WindowSystem::MonitorFromPoint(POINT point, DWORD flags) {
  const auto monitors = display_.monitors();
  if (monitors.empty()) return HMONITOR{0};
  std::size_t primary = 0;
  std::size_t nearest = 0;
  std::int64_t nearest_distance = -1;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const RECT& m = monitors[i].bounds;
    if (monitors[i].primary) primary = i;
    if (point.x >= m.left && point.x < m.right && point.y >= m.top && point.y < m.bottom) return HMONITOR{i + 1};
    // The right and bottom edges are outside the monitor, hence the extra 1. On one that spans 0
    // to 1920, x 1919 is inside and x 1920 is at distance 1.
    const std::int64_t dx = point.x < m.left ? std::int64_t{m.left} - point.x
                                             : (point.x >= m.right ? std::int64_t{point.x} - m.right + 1 : 0);
    const std::int64_t dy = point.y < m.top ? std::int64_t{m.top} - point.y
                                            : (point.y >= m.bottom ? std::int64_t{point.y} - m.bottom + 1 : 0);
    // Squares keep the order of the distances, so no root is needed, and 64 bits leave room for
    // them.
    const std::int64_t distance = dx * dx + dy * dy;
    if (nearest_distance < 0 || distance < nearest_distance) nearest_distance = distance, nearest = i;
  }
  if (flags == MONITOR_DEFAULTTONULL) return HMONITOR{0};
  return HMONITOR{(flags == MONITOR_DEFAULTTOPRIMARY ? primary : nearest) + 1};
}

BOOL WindowSystem::GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
  const auto monitors = display_.monitors();
  const auto index = static_cast<std::uint64_t>(monitor);
  // Handle 0 means no monitor and must be caught before the subtraction below, where it would wrap
  // round.
  if (info == nullptr || index == 0 || index > monitors.size()) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const NativeMonitor& m = monitors[index - 1];
  info->rcMonitor = m.bounds;
  info->rcWork = m.work_area;
  info->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
  return TRUE;
}

DWORD WindowSystem::GetWindowThreadProcessId(HWND window, DWORD* process_id) {
  if (record(window) != nullptr) {
    if (process_id != nullptr) *process_id = static_cast<DWORD>(::getpid());
    return owner_tid_;
  }
  const auto pid = display_.process_id(window);
  if (process_id != nullptr) *process_id = pid.value_or(0);
  if (!pid) last_error = ERROR_INVALID_WINDOW_HANDLE;
  // The thread of a foreign window is not known, so 0 comes back even when its process was found.
  // The process id is the result to go by.
  return 0;
}

// ---- focus ---------------------------------------------------------------------------------------------------------

HWND WindowSystem::SetFocus(HWND window) {
  if (!on_loop_thread_or_fail()) return kNoWindow;
  // Read before the change, since the window that loses the focus is the return value. That may be
  // no window at all, which looks like a failure.
  const HWND previous = display_.focus();
  if (const DWORD error = display_.set_focus(window); error != ERROR_SUCCESS) return fail(error, kNoWindow);
  return previous;
}

HWND WindowSystem::GetFocus() { return display_.focus(); }

HWND WindowSystem::GetForegroundWindow() { return display_.active_window(); }

BOOL WindowSystem::RegisterRawInputDevices(const RAWINPUTDEVICE* devices, UINT count, UINT size) {
  if (!on_loop_thread_or_fail()) return FALSE;
  // Only one registration is supported, and the check below limits it to the mouse. Others are
  // refused before any state changes.
  if (devices == nullptr || count != 1 || size != sizeof(RAWINPUTDEVICE)) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const RAWINPUTDEVICE& device = devices[0];
  if (device.usUsagePage != HID_USAGE_PAGE_GENERIC || device.usUsage != HID_USAGE_GENERIC_MOUSE) {
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  if ((device.dwFlags & RIDEV_REMOVE) != 0) {
    // A removal must not name a window; it ends the single registration whoever the target was.
    if (device.hwndTarget != kNoWindow) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (raw_input_target_ != kNoWindow) static_cast<void>(display_.select_raw_motion(false));
    raw_input_target_ = kNoWindow;
    return TRUE;
  }
  if ((device.dwFlags & RIDEV_INPUTSINK) != 0 && device.hwndTarget == kNoWindow) {
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  if (device.hwndTarget != kNoWindow && record(device.hwndTarget) == nullptr) {
    return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  }
  if (const DWORD error = display_.select_raw_motion(true); error != ERROR_SUCCESS) return fail(error, FALSE);
  // Set only after the display has agreed, so a failure keeps the earlier target. There is one
  // target at a time and a new registration replaces it. With no window as target, motion is
  // selected but no message is sent.
  raw_input_target_ = device.hwndTarget;
  return TRUE;
}

HWINEVENTHOOK WindowSystem::SetWinEventHook(DWORD event_min, DWORD event_max, const void* module, WINEVENTPROC proc,
                                            DWORD process, DWORD thread, DWORD flags) {
  if (!on_loop_thread_or_fail()) return kNoWinEventHook;
  // Hooks cover all processes and threads and are called in this process on the loop's thread.
  // Narrower or injected hooks are refused instead of being ignored.
  if (proc == nullptr || event_min > event_max || module != nullptr || process != 0 || thread != 0 ||
      flags != WINEVENT_OUTOFCONTEXT) {
    return fail(ERROR_INVALID_PARAMETER, kNoWinEventHook);
  }
  // Ids count up and are not reused, so `notify_win_event` can tell by id alone whether a hook is
  // still registered.
  const HWINEVENTHOOK id{next_win_event_hook_++};
  win_event_hooks_.push_back(WinEventHook{id, event_min, event_max, proc});
  return id;
}

BOOL WindowSystem::UnhookWinEvent(HWINEVENTHOOK hook) {
  const auto removed = std::erase_if(win_event_hooks_, [&](const WinEventHook& h) { return h.id == hook; });
  return removed != 0 ? TRUE : fail(ERROR_INVALID_HANDLE, FALSE);
}

void WindowSystem::notify_win_event(DWORD event, HWND window) {
  // A hook may unhook itself or another: each is looked up again before its call.
  const std::vector<WinEventHook> hooks = win_event_hooks_;
  for (const WinEventHook& hook : hooks) {
    // Both ends of the range belong to it. As the walk uses a copy, a hook added during a call
    // first hears the next event.
    if (event < hook.event_min || event > hook.event_max) continue;
    const bool live = std::ranges::any_of(win_event_hooks_, [&](const WinEventHook& h) { return h.id == hook.id; });
    if (live) hook.proc(hook.id, event, window, 0, 0, owner_tid_, 0);
  }
}

BOOL WindowSystem::SetForegroundWindow(HWND window) {
  if (const DWORD error = display_.activate(window); error != ERROR_SUCCESS) return fail(error, FALSE);
  return TRUE;
}

// ---- regions -------------------------------------------------------------------------------------------------------

HRGN WindowSystem::CreateRectRgn(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
  // The region lives in `regions_` under this number until `DeleteObject` drops it or
  // `SetWindowRgn` takes it over.
  const std::uint64_t id = next_region_++;
  regions_.emplace(id, Region::rect(RECT{left, top, right, bottom}));
  return HRGN{id};
}

HRGN WindowSystem::CreateRoundRectRgn(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                                      std::int32_t ellipse_width, std::int32_t ellipse_height) {
  const std::uint64_t id = next_region_++;
  regions_.emplace(id, Region::round_rect(RECT{left, top, right, bottom}, ellipse_width, ellipse_height));
  return HRGN{id};
}

BOOL WindowSystem::SetRectRgn(HRGN region, std::int32_t left, std::int32_t top, std::int32_t right,
                              std::int32_t bottom) {
  const auto found = regions_.find(static_cast<std::uint64_t>(region));
  if (found == regions_.end()) return fail(ERROR_INVALID_HANDLE, FALSE);
  found->second = Region::rect(RECT{left, top, right, bottom});
  return TRUE;
}

int WindowSystem::OffsetRgn(HRGN region, std::int32_t dx, std::int32_t dy) {
  const auto found = regions_.find(static_cast<std::uint64_t>(region));
  if (found == regions_.end()) return fail(ERROR_INVALID_HANDLE, ERROR_REGION);
  found->second.offset(dx, dy);
  // The result tells empty, single rectangle or complex. Moving a region does not change which of
  // these it is.
  return found->second.kind();
}

int WindowSystem::CombineRgn(HRGN destination, HRGN first, HRGN second, int mode) {
  const auto dest = regions_.find(static_cast<std::uint64_t>(destination));
  const auto a = regions_.find(static_cast<std::uint64_t>(first));
  const auto b = regions_.find(static_cast<std::uint64_t>(second));
  if (dest == regions_.end() || a == regions_.end() || b == regions_.end()) {
    return fail(ERROR_INVALID_HANDLE, ERROR_REGION);
  }
  if (mode != RGN_AND && mode != RGN_OR && mode != RGN_DIFF) return fail(ERROR_INVALID_PARAMETER, ERROR_REGION);
  // The combination is built as a new region before it is assigned, so the destination may also be
  // one of the two sources.
  dest->second = a->second.combined(b->second, mode);
  return dest->second.kind();
}

int WindowSystem::SetWindowRgn(HWND window, HRGN region, BOOL) {
  if (!on_loop_thread_or_fail()) return 0;
  Record* rec = record(window);
  if (rec == nullptr) return fail(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (region == kNoRegion) {
    rec->region.reset();
  } else {
    const auto found = regions_.find(static_cast<std::uint64_t>(region));
    if (found == regions_.end()) return fail(ERROR_INVALID_HANDLE, 0);
    // Moved out of the table, after which the handle is dead and using it again gives an invalid
    // handle error. The caller must not delete it.
    rec->region = std::move(found->second);
    regions_.erase(found);  // the window owns it now
  }
  if (const DWORD error = apply_shape(window, *rec); error != ERROR_SUCCESS) return fail(error, 0);
  return 1;
}

int WindowSystem::GetWindowRgn(HWND window, HRGN destination) {
  const Record* rec = record(window);
  const auto dest = regions_.find(static_cast<std::uint64_t>(destination));
  if (rec == nullptr || dest == regions_.end()) return fail(ERROR_INVALID_HANDLE, ERROR_REGION);
  if (!rec->region) return ERROR_REGION;  // the window has no region
  // A copy, so changing it later does not alter the window's shape.
  dest->second = *rec->region;
  return dest->second.kind();
}

BOOL WindowSystem::DeleteObject(HRGN region) {
  // A region given to a window has left the table, so it cannot be deleted from under it this way.
  return regions_.erase(static_cast<std::uint64_t>(region)) != 0 ? TRUE : FALSE;
}

std::optional<Region> WindowSystem::region_of(HRGN region) const {
  const auto found = regions_.find(static_cast<std::uint64_t>(region));
  if (found == regions_.end()) return std::nullopt;
  return found->second;
}

// ---- layered popups ------------------------------------------------------------------------------------------------

BOOL WindowSystem::SetLayeredWindowAttributes(HWND window, DWORD, std::uint8_t alpha, DWORD flags) {
  const Record* rec = record(window);
  if (rec == nullptr) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  if ((rec->ex_style & WS_EX_LAYERED) == 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
  // Only the opacity is supported. The colour argument has no name and is not read, so a request
  // for a colour key alone succeeds without effect.
  if ((flags & LWA_ALPHA) == 0) return TRUE;
  if (const DWORD error = display_.set_opacity(window, alpha); error != ERROR_SUCCESS) return fail(error, FALSE);
  return TRUE;
}

BOOL WindowSystem::FillClientRect(HWND window, COLORREF colour) {
  if (record(window) == nullptr) return fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // Red is in the lowest byte: 0x00112233 gives red 0x33, green 0x22 and blue 0x11.
  const auto red = static_cast<std::uint8_t>(colour & 0xFF);
  const auto green = static_cast<std::uint8_t>((colour >> 8) & 0xFF);
  const auto blue = static_cast<std::uint8_t>((colour >> 16) & 0xFF);
  if (const DWORD error = display_.set_background(window, red, green, blue); error != ERROR_SUCCESS) {
    return fail(error, FALSE);
  }
  return TRUE;
}

BOOL WindowSystem::UpdateLayeredWindow(HWND window, const POINT* position, const POINT* size, std::uint8_t alpha,
                                       std::span<const std::uint8_t> bgra) {
  // Checked before anything is changed. Each pixel takes four bytes, so 10 by 5 needs exactly 200;
  // the factors are widened first so that the product is not formed in 32 bits. No bytes at all
  // means the picture stays as it is.
  if (!bgra.empty() && (size == nullptr || size->x <= 0 || size->y <= 0 ||
                        bgra.size() != static_cast<std::size_t>(size->x) * static_cast<std::size_t>(size->y) * 4)) {
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  // Also does the checks that the window is ours and layered, so they are not repeated here.
  if (SetLayeredWindowAttributes(window, 0, alpha, LWA_ALPHA) == FALSE) return FALSE;
  if (!bgra.empty()) {
    if (const DWORD error = display_.set_pixels(window, *size, bgra); error != ERROR_SUCCESS) return fail(error, FALSE);
  }
  if (position == nullptr && size == nullptr) return TRUE;
  // The stacking order stays untouched, so HWND_TOP below is only a filler, as are the zeros for a
  // missing position or size.
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  if (position == nullptr) flags |= SWP_NOMOVE;
  if (size == nullptr) flags |= SWP_NOSIZE;
  return SetWindowPos(window, HWND_TOP, position ? position->x : 0, position ? position->y : 0, size ? size->x : 0,
                      size ? size->y : 0, flags);
}

// ---- what the display reports --------------------------------------------------------------------------------------

void WindowSystem::on_configured(HWND window, RECT rect, bool synthetic, std::uint64_t serial) {
  Record* rec = record(window);
  if (rec == nullptr || serial < rec->last_request) return;  // not ours, or older than our own later request
  RECT after = rect;
  if (synthetic && rec->parent != kNoWindow) return;  // root coordinates say nothing about a child's place
  const RECT before = rec->rect;
  rec->rect = after;
  // The report that answers our own `SetWindowPos` usually carries the rectangle already recorded,
  // and then no second round of messages follows.
  send_placement_messages(window, before, after);
}

// Keeps the style bit true when the window is mapped or unmapped by someone other than
// `ShowWindow`.
void WindowSystem::on_mapped(HWND window, bool mapped) {
  Record* rec = record(window);
  if (rec == nullptr) return;
  if (mapped) {
    rec->style |= WS_VISIBLE;
  } else {
    rec->style &= ~WS_VISIBLE;
  }
}

void WindowSystem::on_destroyed(HWND window) {
  const Record* rec = record(window);
  // Reached when the native window went away without `DestroyWindow`. The messages and the
  // clean-up are the same, but there is nothing left to destroy on the display.
  if (rec == nullptr || rec->destroying) return;
  retire(window);
}

void WindowSystem::on_close_requested(HWND window) {
  // The window's procedure decides; by default it is destroyed, as WM_CLOSE does on Windows.
  const Record* rec = record(window);
  if (rec != nullptr && !rec->destroying) dispatch(window, WM_CLOSE, 0, 0);
}

void WindowSystem::on_active_window_changed() { notify_win_event(EVENT_SYSTEM_FOREGROUND, display_.active_window()); }

void WindowSystem::on_iconic_changed(HWND window) {
  // Hooks are told of any window the display reports, with or without a record.
  notify_win_event(display_.iconic(window) ? EVENT_SYSTEM_MINIMIZESTART : EVENT_SYSTEM_MINIMIZEEND, window);
}

void WindowSystem::on_raw_motion() {
  if (raw_input_target_ != kNoWindow && record(raw_input_target_) != nullptr) {
    // Says only that the pointer moved. The last argument is 0 and not a handle to input data, so
    // the receiver has to ask for the position itself.
    dispatch(raw_input_target_, WM_INPUT, RIM_INPUTSINK, 0);
  }
}

void WindowSystem::on_pointer_button(HWND window, unsigned button, bool pressed, POINT local) {
  // Button 1 is the left and 3 the right one; the others are dropped without a message.
  if (record(window) == nullptr || (button != 1 && button != 3)) return;
  const UINT message =
      button == 1 ? (pressed ? WM_LBUTTONDOWN : WM_LBUTTONUP) : (pressed ? WM_RBUTTONDOWN : WM_RBUTTONUP);
  dispatch(window, message, 0, make_lparam(local.x, local.y));
}

void WindowSystem::on_pointer_motion(HWND window, POINT local) {
  if (record(window) != nullptr) dispatch(window, WM_MOUSEMOVE, 0, make_lparam(local.x, local.y));
}

void WindowSystem::on_pointer_left(HWND window) {
  // Sent whenever the display reports it; there is no request for tracking to make first, as there
  // is on Windows.
  if (record(window) != nullptr) dispatch(window, WM_MOUSELEAVE, 0, 0);
}

void WindowSystem::on_focus_in(HWND window) {
  if (record(window) != nullptr) dispatch(window, WM_SETFOCUS, 0, 0);
}

void WindowSystem::on_focus_out(HWND window) {
  if (record(window) != nullptr) dispatch(window, WM_KILLFOCUS, 0, 0);
}

void WindowSystem::on_dpi_changed() {
  const UINT dpi = display_.dpi();
  // Collected before the first message, because a procedure may create or destroy windows and so
  // change the map during the walk.
  std::vector<HWND> tops;
  for (const auto& [window, rec] : windows_) {
    if (rec.parent == kNoWindow) tops.push_back(window);
  }
  for (HWND window : tops) {
    // Both halves carry the same value, so 144 becomes 0x00900090. The last argument is 0, where
    // Windows passes a suggested rectangle, so a procedure must not read through it.
    if (record(window) != nullptr) dispatch(window, WM_DPICHANGED, (static_cast<WPARAM>(dpi) << 16) | dpi, 0);
  }
}

// Without the display no window can work any more, so the loop is asked to end with exit code 1.
void WindowSystem::on_connection_lost() { loop_.post_quit(1); }

}  // namespace nomvel::platform::win32
