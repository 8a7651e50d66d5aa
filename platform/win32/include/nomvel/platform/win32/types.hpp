#pragma once
// The Win32 values the engine and the stage pass around, as plain C++: window handles, rectangles, message numbers,
// flags and error codes with their Win32 names and numbers, so callers read as they would against the real API.

#include <cstdint>

namespace nomvel::platform::win32 {

// A window of this process or of another (an adopted browser window). 0 is no window.
enum class HWND : std::uint64_t {};
inline constexpr HWND kNoWindow{0};
// A region object made by CreateRectRgn and its kin; 0 is none.
enum class HRGN : std::uint64_t {};
inline constexpr HRGN kNoRegion{0};
// A monitor; 0 is none.
enum class HMONITOR : std::uint64_t {};

using UINT = std::uint32_t;
using DWORD = std::uint32_t;
// A colour as 0x00BBGGRR.
using COLORREF = DWORD;
using BOOL = int;
using ATOM = std::uint16_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

struct POINT {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const POINT&, const POINT&) = default;
};

struct RECT {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  friend bool operator==(const RECT&, const RECT&) = default;
};

struct MONITORINFO {
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags = 0;
};
inline constexpr DWORD MONITORINFOF_PRIMARY = 0x1;
inline constexpr DWORD MONITOR_DEFAULTTONULL = 0;
inline constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;

// Window procedures. The subclass procedure gets its subclass id and reference data, as SetWindowSubclass gives them.
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using SUBCLASSPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM, UINT_PTR id, DWORD_PTR ref_data);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR id, DWORD time);

// Messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOVING = 0x0216;
inline constexpr UINT WM_ENTERSIZEMOVE = 0x0231;
inline constexpr UINT WM_DPICHANGED = 0x02E0;
inline constexpr UINT WM_INPUT = 0x00FF;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_SETTINGCHANGE = 0x001A;
inline constexpr UINT WM_CANCELMODE = 0x001F;
inline constexpr UINT WM_SETCURSOR = 0x0020;
inline constexpr UINT WM_MOUSEACTIVATE = 0x0021;
inline constexpr UINT WM_STYLECHANGED = 0x007D;
inline constexpr UINT WM_NCHITTEST = 0x0084;
inline constexpr UINT WM_NCMOUSEMOVE = 0x00A0;
inline constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr UINT WM_NCLBUTTONDBLCLK = 0x00A3;
inline constexpr UINT WM_NCRBUTTONUP = 0x00A5;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_PARENTNOTIFY = 0x0210;
inline constexpr UINT WM_CAPTURECHANGED = 0x0215;
inline constexpr UINT WM_EXITSIZEMOVE = 0x0232;
inline constexpr UINT WM_MOUSELEAVE = 0x02A3;
inline constexpr UINT WM_THEMECHANGED = 0x031A;
inline constexpr UINT WM_APP = 0x8000;
// WM_ACTIVATE's low word.
inline constexpr WPARAM WA_INACTIVE = 0;
// WM_MOUSEACTIVATE's answer that keeps the window in front as it is.
inline constexpr LRESULT MA_NOACTIVATE = 3;

// Hit-test codes of WM_NCHITTEST.
inline constexpr LRESULT HTNOWHERE = 0;
inline constexpr LRESULT HTCLIENT = 1;
inline constexpr LRESULT HTCAPTION = 2;
inline constexpr LRESULT HTMAXBUTTON = 9;
inline constexpr LRESULT HTRIGHT = 11;
inline constexpr LRESULT HTTOP = 12;
inline constexpr LRESULT HTTOPLEFT = 13;
inline constexpr LRESULT HTTOPRIGHT = 14;

// Virtual keys.
inline constexpr WPARAM VK_TAB = 0x09;
inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_SHIFT = 0x10;
inline constexpr WPARAM VK_ESCAPE = 0x1B;
inline constexpr WPARAM VK_SPACE = 0x20;
inline constexpr WPARAM VK_LEFT = 0x25;
inline constexpr WPARAM VK_RIGHT = 0x27;
inline constexpr WPARAM VK_F10 = 0x79;

// RegisterWindowMessageA hands out ids from this range, as Windows does.
inline constexpr UINT kFirstRegisteredMessage = 0xC000;

// WM_SYSCOMMAND's wParam: the window commands (the low four bits are the system's own).
inline constexpr WPARAM SC_SIZE = 0xF000;
inline constexpr WPARAM SC_MOVE = 0xF010;
inline constexpr WPARAM SC_DRAGMOVE = 0xF012;  // a move by the caption
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SC_KEYMENU = 0xF100;
inline constexpr WPARAM SC_RESTORE = 0xF120;
// SC_SIZE + these: the edge that a size loop moves.
inline constexpr WPARAM WMSZ_RIGHT = 2;
inline constexpr WPARAM WMSZ_TOP = 3;
inline constexpr WPARAM WMSZ_TOPLEFT = 4;
inline constexpr WPARAM WMSZ_TOPRIGHT = 5;

// WM_SIZE's wParam.
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;

// Window styles.
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
// A window of ours that is told of the pointer's presses, releases, motions and leaving over it (WM_LBUTTONDOWN and
// the rest), as a notifying static control is.
inline constexpr DWORD SS_NOTIFY = 0x00000100;
inline constexpr DWORD BS_OWNERDRAW = 0x0000000B;
inline constexpr DWORD WS_EX_NOPARENTNOTIFY = 0x00000004;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_EX_TRANSPARENT = 0x00000020;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr DWORD WS_EX_LAYERED = 0x00080000;
// A window that draws nothing of its own; on X11 it and its children only take input (InputOnly), so where no
// compositing manager blends a layered window's alpha it still shows nothing.
inline constexpr DWORD WS_EX_NOREDIRECTIONBITMAP = 0x00200000;
inline constexpr DWORD WS_EX_NOACTIVATE = 0x08000000;
inline constexpr std::int32_t CW_USEDEFAULT = static_cast<std::int32_t>(0x80000000);

// SetWindowPos.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline constexpr UINT SWP_NOOWNERZORDER = 0x0200;
inline constexpr UINT SWP_ASYNCWINDOWPOS = 0x4000;
inline constexpr HWND HWND_TOP{0};
inline constexpr HWND HWND_BOTTOM{1};

// ShowWindow.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_SHOWNOACTIVATE = 4;

// GetWindow, GetAncestor, window longs.
inline constexpr UINT GW_HWNDNEXT = 2;
inline constexpr UINT GW_CHILD = 5;
inline constexpr UINT GA_PARENT = 1;
inline constexpr UINT GA_ROOT = 2;
inline constexpr UINT GA_ROOTOWNER = 3;
inline constexpr int GWLP_USERDATA = -21;

// RedrawWindow.
inline constexpr UINT RDW_INTERNALPAINT = 0x0002;

// Regions.
inline constexpr int RGN_AND = 1;
inline constexpr int RGN_OR = 2;
inline constexpr int RGN_DIFF = 4;
inline constexpr int ERROR_REGION = 0;  // CombineRgn's and GetWindowRgn's failure
inline constexpr int NULLREGION = 1;
inline constexpr int SIMPLEREGION = 2;
inline constexpr int COMPLEXREGION = 3;

// SetLayeredWindowAttributes.
inline constexpr DWORD LWA_ALPHA = 0x2;

// Raw input: only the mouse (usage page 1, usage 2) is offered; WM_INPUT reaches the target window at each motion.
using USHORT = std::uint16_t;
struct RAWINPUTDEVICE {
  USHORT usUsagePage = 0;
  USHORT usUsage = 0;
  DWORD dwFlags = 0;
  HWND hwndTarget = kNoWindow;
};
inline constexpr DWORD RIDEV_REMOVE = 0x00000001;
inline constexpr DWORD RIDEV_INPUTSINK = 0x00000100;
inline constexpr USHORT HID_USAGE_PAGE_GENERIC = 0x01;
inline constexpr USHORT HID_USAGE_GENERIC_MOUSE = 0x02;
inline constexpr WPARAM RIM_INPUTSINK = 1;

// Window events of the whole desktop, through SetWinEventHook.
enum class HWINEVENTHOOK : std::uint64_t {};
inline constexpr HWINEVENTHOOK kNoWinEventHook{0};
using WINEVENTPROC = void (*)(HWINEVENTHOOK hook, DWORD event, HWND window, std::int32_t object, std::int32_t child,
                              DWORD thread, DWORD time);
inline constexpr DWORD EVENT_SYSTEM_FOREGROUND = 0x0003;
inline constexpr DWORD EVENT_SYSTEM_MINIMIZESTART = 0x0016;
inline constexpr DWORD EVENT_SYSTEM_MINIMIZEEND = 0x0017;
inline constexpr DWORD WINEVENT_OUTOFCONTEXT = 0x0000;

// Win32 error codes that the stand-ins set as the thread's last error.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;

// The thread's last error, as GetLastError reads it: every failing call of these stand-ins sets it; 0 stays possible.
DWORD GetLastError();
void SetLastError(DWORD error);

}  // namespace nomvel::platform::win32
