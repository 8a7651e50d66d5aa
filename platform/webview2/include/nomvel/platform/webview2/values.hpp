#pragma once
// The value objects of the web-view layer: the constants the engine passes and compares (with their WebView2
// numbers), event tokens, rectangles and colours, the requests and responses of custom protocols, find options,
// environment and controller options, cookies and the history entries of a view. Texts are UTF-8.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/json/json.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::webview2 {

// Window handles and rectangles are the window stand-ins' own: a controller is hosted in a container window.
using win32::HWND;
using win32::POINT;
using win32::RECT;

// Names one handler registration; answered by add_*, given back to remove_*. Never 0 for a live registration.
struct EventToken {
  std::int64_t value = 0;
  friend constexpr bool operator==(EventToken, EventToken) = default;
};

// NOLINTBEGIN(readability-identifier-naming): the WebView2 constant names without their COREWEBVIEW2_ prefix.
enum class WebErrorStatus : std::uint8_t {
  UNKNOWN = 0,
  CERTIFICATE_COMMON_NAME_IS_INCORRECT = 1,
  CERTIFICATE_EXPIRED = 2,
  CLIENT_CERTIFICATE_CONTAINS_ERRORS = 3,
  CERTIFICATE_REVOKED = 4,
  CERTIFICATE_IS_INVALID = 5,
  SERVER_UNREACHABLE = 6,
  TIMEOUT = 7,
  ERROR_HTTP_INVALID_SERVER_RESPONSE = 8,
  CONNECTION_ABORTED = 9,
  CONNECTION_RESET = 10,
  DISCONNECTED = 11,
  CANNOT_CONNECT = 12,
  HOST_NAME_NOT_RESOLVED = 13,
  OPERATION_CANCELED = 14,
  REDIRECT_FAILED = 15,
  UNEXPECTED_ERROR = 16,
  VALID_AUTHENTICATION_CREDENTIALS_REQUIRED = 17,
  VALID_PROXY_AUTHENTICATION_REQUIRED = 18,
};

enum class ProcessFailedKind : std::uint8_t {
  BROWSER_PROCESS_EXITED = 0,
  RENDER_PROCESS_EXITED = 1,
  RENDER_PROCESS_UNRESPONSIVE = 2,
  FRAME_RENDER_PROCESS_EXITED = 3,
  UTILITY_PROCESS_EXITED = 4,
  SANDBOX_HELPER_PROCESS_EXITED = 5,
  GPU_PROCESS_EXITED = 6,
  PPAPI_PLUGIN_PROCESS_EXITED = 7,
  PPAPI_BROKER_PROCESS_EXITED = 8,
  UNKNOWN_PROCESS_EXITED = 9,
};

// How long a visible view's renderer may leave a liveness probe unanswered before it is reported
// RENDER_PROCESS_UNRESPONSIVE. A hidden view is not probed.
inline constexpr std::chrono::milliseconds kUnresponsiveAfter{5'000};

enum class BrowserProcessExitKind : std::uint8_t { NORMAL = 0, FAILED = 1 };

enum class ProcessKind : std::uint8_t {
  BROWSER = 0,
  RENDERER = 1,
  UTILITY = 2,
  SANDBOX_HELPER = 3,
  GPU = 4,
  PPAPI_PLUGIN = 5,
  PPAPI_BROKER = 6,
};

enum class PreferredColorScheme : std::uint8_t { AUTO = 0, LIGHT = 1, DARK = 2 };

enum class MoveFocusReason : std::uint8_t { PROGRAMMATIC = 0, NEXT = 1, PREVIOUS = 2 };

enum class WebResourceContext : std::uint8_t {
  ALL = 0,
  DOCUMENT = 1,
  STYLESHEET = 2,
  IMAGE = 3,
  MEDIA = 4,
  FONT = 5,
  SCRIPT = 6,
  XML_HTTP_REQUEST = 7,
  FETCH = 8,
  TEXT_TRACK = 9,
  EVENT_SOURCE = 10,
  WEBSOCKET = 11,
  MANIFEST = 12,
  SIGNED_EXCHANGE = 13,
  PING = 14,
  CSP_VIOLATION_REPORT = 15,
  OTHER = 16,
};

enum class DownloadState : std::uint8_t { IN_PROGRESS = 0, INTERRUPTED = 1, COMPLETED = 2 };

// Why a download stopped; a browser may report a value outside the list, which callers treat as unknown.
enum class DownloadInterruptReason : std::uint8_t {
  NONE = 0,
  FILE_FAILED = 1,
  FILE_ACCESS_DENIED = 2,
  FILE_NO_SPACE = 3,
  FILE_NAME_TOO_LONG = 4,
  FILE_TOO_LARGE = 5,
  FILE_MALICIOUS = 6,
  FILE_TRANSIENT_ERROR = 7,
  FILE_BLOCKED_BY_POLICY = 8,
  FILE_SECURITY_CHECK_FAILED = 9,
  FILE_TOO_SHORT = 10,
  FILE_HASH_MISMATCH = 11,
  NETWORK_FAILED = 12,
  NETWORK_TIMEOUT = 13,
  NETWORK_DISCONNECTED = 14,
  NETWORK_SERVER_DOWN = 15,
  NETWORK_INVALID_REQUEST = 16,
  SERVER_FAILED = 17,
  SERVER_NO_RANGE = 18,
  SERVER_BAD_CONTENT = 19,
  SERVER_UNAUTHORIZED = 20,
  SERVER_CERTIFICATE_PROBLEM = 21,
  SERVER_FORBIDDEN = 22,
  SERVER_UNEXPECTED_RESPONSE = 23,
  SERVER_CONTENT_LENGTH_MISMATCH = 24,
  SERVER_CROSS_ORIGIN_REDIRECT = 25,
  USER_CANCELED = 26,
  USER_SHUTDOWN = 27,
  USER_PAUSED = 28,
  DOWNLOAD_PROCESS_CRASHED = 29,
};

enum class CapturePreviewImageFormat : std::uint8_t { PNG = 0, JPEG = 1 };

enum class MemoryUsageTargetLevel : std::uint8_t { NORMAL = 0, LOW = 1 };

enum class PermissionKind : std::uint8_t {
  UNKNOWN_PERMISSION = 0,
  MICROPHONE = 1,
  CAMERA = 2,
  GEOLOCATION = 3,
  NOTIFICATIONS = 4,
  OTHER_SENSORS = 5,
  CLIPBOARD_READ = 6,
  MULTIPLE_AUTOMATIC_DOWNLOADS = 7,
  FILE_READ_WRITE = 8,
  AUTOPLAY = 9,
  LOCAL_FONTS = 10,
  MIDI_SYSTEM_EXCLUSIVE_MESSAGES = 11,
  WINDOW_MANAGEMENT = 12,
};

enum class PermissionState : std::uint8_t { DEFAULT = 0, ALLOW = 1, DENY = 2 };

enum class ServerCertificateErrorAction : std::uint8_t { ALWAYS_ALLOW = 0, CANCEL = 1, DEFAULT = 2 };

enum class KeyEventKind : std::uint8_t { KEY_DOWN = 0, KEY_UP = 1, SYSTEM_KEY_DOWN = 2, SYSTEM_KEY_UP = 3 };

enum class ContextMenuTargetKind : std::uint8_t { PAGE = 0, IMAGE = 1, SELECTED_TEXT = 2, AUDIO = 3, VIDEO = 4 };

enum class ContextMenuItemKind : std::uint8_t { COMMAND = 0, CHECK_BOX = 1, RADIO = 2, SEPARATOR = 3, SUBMENU = 4 };

enum class FaviconImageFormat : std::uint8_t { PNG = 0, JPEG = 1 };

enum class PrintDialogKind : std::uint8_t { BROWSER = 0, SYSTEM = 1 };

enum class SaveAsUIResult : std::uint8_t {
  SUCCESS = 0,
  INVALID_PATH = 1,
  FILE_ALREADY_EXISTS = 2,
  KIND_NOT_SUPPORTED = 3,
  CANCELLED = 4,
};

// ICoreWebView2PermissionSetting: one setting a profile keeps for an origin.
struct PermissionSetting {
  PermissionKind kind = PermissionKind::UNKNOWN_PERMISSION;
  std::string origin;
  PermissionState state = PermissionState::DEFAULT;
  friend bool operator==(const PermissionSetting&, const PermissionSetting&) = default;
};
// COREWEBVIEW2_BROWSING_DATA_KINDS: flags, combined with |.
enum class BrowsingDataKinds : std::uint32_t {
  FILE_SYSTEMS = 1u << 0,
  INDEXED_DB = 1u << 1,
  LOCAL_STORAGE = 1u << 2,
  WEB_SQL = 1u << 3,
  CACHE_STORAGE = 1u << 4,
  ALL_DOM_STORAGE = 1u << 5,
  COOKIES = 1u << 6,
  ALL_SITE = 1u << 7,
  DISK_CACHE = 1u << 8,
  DOWNLOAD_HISTORY = 1u << 9,
  GENERAL_AUTOFILL = 1u << 10,
  PASSWORD_AUTOSAVE = 1u << 11,
  BROWSING_HISTORY = 1u << 12,
  SETTINGS = 1u << 13,
  ALL_PROFILE = 1u << 14,
  SERVICE_WORKERS = 1u << 15,
};
constexpr BrowsingDataKinds operator|(BrowsingDataKinds a, BrowsingDataKinds b) {
  return static_cast<BrowsingDataKinds>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
// Whether `kinds` holds any of the flags of `any`.
constexpr bool has_any(BrowsingDataKinds kinds, BrowsingDataKinds any) {
  return (static_cast<std::uint32_t>(kinds) & static_cast<std::uint32_t>(any)) != 0;
}
// COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS: who sends a request a filter covers (a dedicated worker's
// requests are its document's), combined with |.
enum class WebResourceRequestSourceKinds : std::uint32_t {
  NONE = 0,
  DOCUMENT = 1u << 0,
  SHARED_WORKER = 1u << 1,
  SERVICE_WORKER = 1u << 2,
  ALL = 0xFFFF'FFFFu,
};
constexpr WebResourceRequestSourceKinds operator|(WebResourceRequestSourceKinds a, WebResourceRequestSourceKinds b) {
  return static_cast<WebResourceRequestSourceKinds>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool has_any(WebResourceRequestSourceKinds kinds, WebResourceRequestSourceKinds any) {
  return (static_cast<std::uint32_t>(kinds) & static_cast<std::uint32_t>(any)) != 0;
}
// NOLINTEND(readability-identifier-naming)

// COREWEBVIEW2_COLOR.
struct Color {
  std::uint8_t A = 0, R = 0, G = 0, B = 0;  // NOLINT(readability-identifier-naming)
  friend constexpr bool operator==(Color, Color) = default;
};

// COREWEBVIEW2_PHYSICAL_KEY_STATUS.
struct PhysicalKeyStatus {
  std::uint32_t RepeatCount = 0;  // NOLINT(readability-identifier-naming)
  std::uint32_t ScanCode = 0;     // NOLINT(readability-identifier-naming)
  bool IsExtendedKey = false;     // NOLINT(readability-identifier-naming)
  bool IsMenuKeyDown = false;     // NOLINT(readability-identifier-naming)
  bool WasKeyDown = false;        // NOLINT(readability-identifier-naming)
  bool IsKeyReleased = false;     // NOLINT(readability-identifier-naming)
  friend constexpr bool operator==(PhysicalKeyStatus, PhysicalKeyStatus) = default;
};

// What a handler may answer a request with: ICoreWebView2WebResourceResponse as CreateWebResourceResponse builds
// it. Headers are the one text WebView2 takes: one "Name: value" line per header, lines ended by "\n".
struct WebResourceResponse {
  std::uint16_t status_code = 200;
  std::string reason_phrase;
  std::string headers;
  std::optional<std::string> content;  // no stream when absent
  friend bool operator==(const WebResourceResponse&, const WebResourceResponse&) = default;
};

// ICoreWebView2WebResourceRequest as CreateWebResourceRequest builds it and WebResourceRequested shows it.
struct WebResourceRequest {
  std::string uri;
  std::string method = "GET";
  std::optional<std::string> content;
  std::string headers;  // as in WebResourceResponse
  friend bool operator==(const WebResourceRequest&, const WebResourceRequest&) = default;
};

// Whether `url` is on a made-up host: http or https with a host name "<name>.localhost". The browser would send such
// a request to loopback; the layer answers one that no handler answered 404 itself, so none ever reaches a socket.
bool on_made_up_host(std::string_view url);

// ICoreWebView2FindOptions as CreateFindOptions builds it.
struct FindOptions {
  std::string find_term;
  bool is_case_sensitive = false;
  bool should_highlight_all_matches = true;
  bool suppress_default_find_dialog = true;
  friend bool operator==(const FindOptions&, const FindOptions&) = default;
};

// ICoreWebView2EnvironmentOptions: what starts a browser for a user-data folder. A second environment for the same
// folder must come with equal options.
struct EnvironmentOptions {
  std::string additional_browser_arguments;
  std::string language;
  std::string target_compatible_browser_version;
  bool allow_single_sign_on_using_os_primary_account = false;
  bool are_browser_extensions_enabled = false;
  friend bool operator==(const EnvironmentOptions&, const EnvironmentOptions&) = default;
};
NOMVEL_JSON_TYPE(EnvironmentOptions);

// ICoreWebView2ControllerOptions (with ICoreWebView2ControllerOptions3's background colour).
struct ControllerOptions {
  std::string profile_name;
  bool is_in_private_mode_enabled = false;
  std::optional<Color> default_background_color;
  friend bool operator==(const ControllerOptions&, const ControllerOptions&) = default;
};
NOMVEL_JSON_TYPE(ControllerOptions);
NOMVEL_JSON_TYPE(Color);

// ICoreWebView2Cookie's fields, copied whole so that a transfer between profiles keeps every one.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  double expires = -1;  // seconds since 1970; -1 for a session cookie
  bool is_http_only = false;
  std::string same_site = "Lax";  // "None", "Lax" or "Strict"
  bool is_secure = false;
  bool is_session() const { return expires < 0; }
  friend bool operator==(const Cookie&, const Cookie&) = default;
};
NOMVEL_JSON_TYPE(Cookie);
NOMVEL_JSON_HOLDS_REALS(Cookie);

// What a finished ClearBrowsingData* call reports beside its HRESULT. The browser clears no time ranges: a
// ClearBrowsingDataInTimeRange clears its kinds whole and says so here, so that the caller can tell the person.
struct ClearBrowsingDataOutcome {
  bool range_ignored = false;
  friend constexpr bool operator==(ClearBrowsingDataOutcome, ClearBrowsingDataOutcome) = default;
};

// One entry of a view's history, as the DevTools protocol's Page.getNavigationHistory gives it.
struct NavigationEntry {
  std::int64_t id = 0;
  std::string url;
  std::string user_typed_url;
  std::string title;
  std::string transition_type = "typed";
  friend bool operator==(const NavigationEntry&, const NavigationEntry&) = default;
};
NOMVEL_JSON_TYPE(NavigationEntry);

struct NavigationHistory {
  std::int64_t current_index = 0;
  std::vector<NavigationEntry> entries;
  friend bool operator==(const NavigationHistory&, const NavigationHistory&) = default;
};
NOMVEL_JSON_TYPE(NavigationHistory);

}  // namespace nomvel::platform::webview2
