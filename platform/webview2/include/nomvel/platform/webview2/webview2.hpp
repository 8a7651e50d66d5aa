#pragma once
// The web-view layer as engine code calls it: the WebView2 objects and members the system uses, as abstract C++
// classes with the WebView2 names. Two implementations fill them: the browser driven over its DevTools pipe, and the
// deterministic fake of the tests (`webview2/fake`). Engine code depends on these classes only.
//
// Shape, in place of COM:
// - Objects are held by std::shared_ptr (the reference count). No QueryInterface: a versioned group of members
//   (ICoreWebView2_13, ICoreWebView2Settings9, ...) is its own class, reached through an `as_*` accessor that answers
//   E_NOINTERFACE when the implementation does not offer it; callers keep that branch.
// - Getters answer Result<T> (the value or the call's HRESULT); puts and actions answer an Hr.
// - Handlers and completions run on the UI loop (platform::UiLoop) of the environment, first in first out per
//   object, never inside the call that started them. A handler answers an Hr as WebView2's Invoke does; the layer
//   ignores it, as WebView2 does.
// - Event arguments that carry a deferral derive from enable_shared_from_this: a handler that answers later keeps
//   the arguments and the deferral. A deferral destroyed without Complete() is completed by the layer with the
//   member's refusing default, so every item is answered exactly once.
// - Texts are UTF-8; WebView2's CoTaskMemFree'd wide strings have no counterpart. Collections (process infos,
//   cookie lists) are vectors; value objects WebView2 builds through factories (responses, requests, find and
//   controller options) are plain values that the factories still answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {

class BrowserExtension;
class Controller;
class CookieManager;
class DevToolsSession;
class DownloadOperation;
class Environment;
class Find;
class Profile;
class Profile2;
class Settings;
class WebView;

// NOLINTBEGIN(readability-identifier-naming): WebView2's member and interface names.

template <class Sender, class Args>
using EventHandler = std::function<Hr(Sender& sender, Args& args)>;

// ICoreWebView2Deferral.
class Deferral {
 public:
  virtual ~Deferral() = default;
  // Once; a second call answers E_UNEXPECTED and changes nothing.
  virtual Hr Complete() = 0;
};

// The stream CapturePreview writes into: IStream's writing member with its HRESULTs. The engine's bounded capture
// stream implements it; the layer writes through it and sets no bound of its own.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // `written` (when given) is set to the count taken. STG_E_MEDIUMFULL once the stream's ceiling would be crossed.
  virtual Hr Write(const void* data, std::uint32_t count, std::uint32_t* written) = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Event arguments.

class NavigationStartingEventArgs {
 public:
  virtual ~NavigationStartingEventArgs() = default;
  virtual Result<std::string> get_Uri() = 0;
  virtual Result<bool> get_IsUserInitiated() = 0;
  virtual Result<bool> get_IsRedirected() = 0;
  virtual Result<std::uint64_t> get_NavigationId() = 0;
  virtual Result<bool> get_Cancel() = 0;
  virtual Hr put_Cancel(bool cancel) = 0;
};

class ContentLoadingEventArgs {
 public:
  virtual ~ContentLoadingEventArgs() = default;
  virtual Result<bool> get_IsErrorPage() = 0;
  virtual Result<std::uint64_t> get_NavigationId() = 0;
};

class NavigationCompletedEventArgs {
 public:
  virtual ~NavigationCompletedEventArgs() = default;
  virtual Result<bool> get_IsSuccess() = 0;
  virtual Result<WebErrorStatus> get_WebErrorStatus() = 0;
  virtual Result<std::uint64_t> get_NavigationId() = 0;
  // ICoreWebView2NavigationCompletedEventArgs2: the document's HTTP status, 0 when no response came.
  virtual Result<int> get_HttpStatusCode() = 0;
};

class SourceChangedEventArgs {
 public:
  virtual ~SourceChangedEventArgs() = default;
  virtual Result<bool> get_IsNewDocument() = 0;
};

// Events whose arguments WebView2 leaves empty (HistoryChanged, DocumentTitleChanged, WindowCloseRequested,
// NewBrowserVersionAvailable, find counts).
class EmptyEventArgs {
 public:
  virtual ~EmptyEventArgs() = default;
};

class WebResourceRequestedEventArgs : public std::enable_shared_from_this<WebResourceRequestedEventArgs> {
 public:
  virtual ~WebResourceRequestedEventArgs() = default;
  virtual Result<WebResourceRequest> get_Request() = 0;
  virtual Result<WebResourceContext> get_ResourceContext() = 0;
  // The answer; without one (or with none put by the time the deferral completes) the request is continued.
  virtual Result<std::optional<WebResourceResponse>> get_Response() = 0;
  virtual Hr put_Response(WebResourceResponse response) = 0;
  virtual Result<std::shared_ptr<Deferral>> GetDeferral() = 0;
};

class ProcessFailedEventArgs {
 public:
  virtual ~ProcessFailedEventArgs() = default;
  virtual Result<ProcessFailedKind> get_ProcessFailedKind() = 0;
};

class BrowserProcessExitedEventArgs {
 public:
  virtual ~BrowserProcessExitedEventArgs() = default;
  virtual Result<BrowserProcessExitKind> get_BrowserProcessExitKind() = 0;
  virtual Result<std::uint32_t> get_BrowserProcessId() = 0;
};

class NewWindowRequestedEventArgs : public std::enable_shared_from_this<NewWindowRequestedEventArgs> {
 public:
  virtual ~NewWindowRequestedEventArgs() = default;
  virtual Result<std::string> get_Uri() = 0;
  virtual Result<bool> get_IsUserInitiated() = 0;
  virtual Result<bool> get_Handled() = 0;
  // Handled without a new window: nothing opens.
  virtual Hr put_Handled(bool handled) = 0;
  virtual Hr put_NewWindow(std::shared_ptr<WebView> view) = 0;
  virtual Result<std::shared_ptr<Deferral>> GetDeferral() = 0;
};

class DownloadStartingEventArgs : public std::enable_shared_from_this<DownloadStartingEventArgs> {
 public:
  virtual ~DownloadStartingEventArgs() = default;
  virtual Result<std::shared_ptr<DownloadOperation>> get_DownloadOperation() = 0;
  virtual Result<bool> get_Cancel() = 0;
  virtual Hr put_Cancel(bool cancel) = 0;
  virtual Result<std::string> get_ResultFilePath() = 0;
  virtual Hr put_ResultFilePath(std::string path) = 0;
  virtual Result<bool> get_Handled() = 0;
  virtual Hr put_Handled(bool handled) = 0;
  virtual Result<std::shared_ptr<Deferral>> GetDeferral() = 0;
};

class PermissionRequestedEventArgs : public std::enable_shared_from_this<PermissionRequestedEventArgs> {
 public:
  virtual ~PermissionRequestedEventArgs() = default;
  virtual Result<std::string> get_Uri() = 0;
  virtual Result<PermissionKind> get_PermissionKind() = 0;
  virtual Result<bool> get_IsUserInitiated() = 0;
  virtual Result<PermissionState> get_State() = 0;
  virtual Hr put_State(PermissionState state) = 0;
  // ICoreWebView2PermissionRequestedEventArgs3.
  virtual Result<bool> get_SavesInProfile() = 0;
  virtual Hr put_SavesInProfile(bool saves) = 0;
  virtual Result<std::shared_ptr<Deferral>> GetDeferral() = 0;
};

// ICoreWebView2BasicAuthenticationResponse. The credentials are read from the caller's buffers, which stay the
// caller's to wipe; the response keeps its own copies in memory it wipes before releasing it.
class BasicAuthenticationResponse {
 public:
  virtual ~BasicAuthenticationResponse() = default;
  virtual Result<std::string> get_UserName() = 0;
  virtual Hr put_UserName(std::string_view user_name) = 0;
  virtual Result<std::string> get_Password() = 0;
  virtual Hr put_Password(std::string_view password) = 0;
};

class BasicAuthenticationRequestedEventArgs
    : public std::enable_shared_from_this<BasicAuthenticationRequestedEventArgs> {
 public:
  virtual ~BasicAuthenticationRequestedEventArgs() = default;
  virtual Result<std::string> get_Uri() = 0;
  virtual Result<std::string> get_Challenge() = 0;
  virtual Result<std::shared_ptr<BasicAuthenticationResponse>> get_Response() = 0;
  virtual Result<bool> get_Cancel() = 0;
  virtual Hr put_Cancel(bool cancel) = 0;
  virtual Result<std::shared_ptr<Deferral>> GetDeferral() = 0;
};

class ClientCertificateRequestedEventArgs : public std::enable_shared_from_this<ClientCertificateRequestedEventArgs> {
 public:
  virtual ~ClientCertificateRequestedEventArgs() = default;
  virtual Result<std::string> get_Host() = 0;
  virtual Result<std::int32_t> get_Port() = 0;
  virtual Result<bool> get_Cancel() = 0;
  virtual Hr put_Cancel(bool cancel) = 0;
  virtual Result<bool> get_Handled() = 0;
  virtual Hr put_Handled(bool handled) = 0;
  virtual Result<std::shared_ptr<Deferral>> GetDeferral() = 0;
};

class ServerCertificateErrorDetectedEventArgs
    : public std::enable_shared_from_this<ServerCertificateErrorDetectedEventArgs> {
 public:
  virtual ~ServerCertificateErrorDetectedEventArgs() = default;
  virtual Result<WebErrorStatus> get_ErrorStatus() = 0;
  virtual Result<std::string> get_RequestUri() = 0;
  // The certificate the server presented, in PEM form (get_ServerCertificate's ToPemEncoding); an error when it
  // could not be had.
  virtual Result<std::string> get_ServerCertificatePem() = 0;
  virtual Result<ServerCertificateErrorAction> get_Action() = 0;
  virtual Hr put_Action(ServerCertificateErrorAction action) = 0;
  virtual Result<std::shared_ptr<Deferral>> GetDeferral() = 0;
};

class LaunchingExternalUriSchemeEventArgs : public std::enable_shared_from_this<LaunchingExternalUriSchemeEventArgs> {
 public:
  virtual ~LaunchingExternalUriSchemeEventArgs() = default;
  virtual Result<std::string> get_Uri() = 0;
  virtual Result<std::string> get_InitiatingOrigin() = 0;
  virtual Result<bool> get_IsUserInitiated() = 0;
  virtual Result<bool> get_Cancel() = 0;
  virtual Hr put_Cancel(bool cancel) = 0;
  virtual Result<std::shared_ptr<Deferral>> GetDeferral() = 0;
};

class SaveAsUIShowingEventArgs : public std::enable_shared_from_this<SaveAsUIShowingEventArgs> {
 public:
  virtual ~SaveAsUIShowingEventArgs() = default;
  virtual Result<std::string> get_ContentMimeType() = 0;
  virtual Result<bool> get_Cancel() = 0;
  virtual Hr put_Cancel(bool cancel) = 0;
  virtual Result<bool> get_SuppressDefaultDialog() = 0;
  virtual Hr put_SuppressDefaultDialog(bool suppress) = 0;
  virtual Result<std::shared_ptr<Deferral>> GetDeferral() = 0;
  // Where the page goes without a dialog: the default folder and the page's title, unless a handler put another.
  virtual Result<std::string> get_SaveAsFilePath() = 0;
  virtual Hr put_SaveAsFilePath(std::string path) = 0;
};

class WebMessageReceivedEventArgs {
 public:
  virtual ~WebMessageReceivedEventArgs() = default;
  virtual Result<std::string> get_Source() = 0;
  // Fails (E_INVALIDARG) when the page posted something other than a string.
  virtual Result<std::string> TryGetWebMessageAsString() = 0;
};

class DevToolsProtocolEventReceivedEventArgs {
 public:
  virtual ~DevToolsProtocolEventReceivedEventArgs() = default;
  virtual Result<std::string> get_ParameterObjectAsJson() = 0;
};

// ICoreWebView2AcceleratorKeyPressedEventArgs: a key of the host's shortcut table (or, with browser accelerator keys
// off, one of the browser's own) typed while the view has the focus. Handled: the page never sees it.
class AcceleratorKeyPressedEventArgs {
 public:
  virtual ~AcceleratorKeyPressedEventArgs() = default;
  virtual Result<KeyEventKind> get_KeyEventKind() = 0;
  virtual Result<std::uint32_t> get_VirtualKey() = 0;
  virtual Result<std::int32_t> get_KeyEventLParam() = 0;
  virtual Result<PhysicalKeyStatus> get_PhysicalKeyStatus() = 0;
  virtual Result<bool> get_Handled() = 0;
  virtual Hr put_Handled(bool handled) = 0;
};

// ICoreWebView2ContextMenuTarget: what was under the pointer.
class ContextMenuTarget {
 public:
  virtual ~ContextMenuTarget() = default;
  virtual Result<ContextMenuTargetKind> get_Kind() = 0;
  virtual Result<bool> get_IsEditable() = 0;
  virtual Result<bool> get_IsRequestedForMainFrame() = 0;
  virtual Result<std::string> get_PageUri() = 0;
  virtual Result<std::string> get_FrameUri() = 0;
  virtual Result<bool> get_HasLinkUri() = 0;
  virtual Result<std::string> get_LinkUri() = 0;
  virtual Result<bool> get_HasLinkText() = 0;
  virtual Result<std::string> get_LinkText() = 0;
  virtual Result<bool> get_HasSourceUri() = 0;
  virtual Result<std::string> get_SourceUri() = 0;
  virtual Result<bool> get_HasSelection() = 0;
  virtual Result<std::string> get_SelectionText() = 0;
};

class ContextMenuItemCollection;

// ICoreWebView2ContextMenuItem.
class ContextMenuItem {
 public:
  virtual ~ContextMenuItem() = default;
  virtual Result<std::string> get_Name() = 0;
  virtual Result<std::string> get_Label() = 0;
  virtual Result<std::int32_t> get_CommandId() = 0;
  virtual Result<std::string> get_ShortcutKeyDescription() = 0;
  virtual Result<ContextMenuItemKind> get_Kind() = 0;
  virtual Result<bool> get_IsEnabled() = 0;
  virtual Hr put_IsEnabled(bool enabled) = 0;
  virtual Result<bool> get_IsChecked() = 0;
  virtual Hr put_IsChecked(bool checked) = 0;
  virtual Result<std::shared_ptr<ContextMenuItemCollection>> get_Children() = 0;
};

// ICoreWebView2ContextMenuItemCollection.
class ContextMenuItemCollection {
 public:
  virtual ~ContextMenuItemCollection() = default;
  virtual Result<std::uint32_t> get_Count() = 0;
  virtual Result<std::shared_ptr<ContextMenuItem>> GetValueAtIndex(std::uint32_t index) = 0;
  virtual Hr RemoveValueAtIndex(std::uint32_t index) = 0;
  virtual Hr InsertValueAtIndex(std::uint32_t index, std::shared_ptr<ContextMenuItem> item) = 0;
};

// ICoreWebView2ContextMenuRequestedEventArgs. Not handled: the layer shows its default menu of the items left.
class ContextMenuRequestedEventArgs : public std::enable_shared_from_this<ContextMenuRequestedEventArgs> {
 public:
  virtual ~ContextMenuRequestedEventArgs() = default;
  virtual Result<std::shared_ptr<ContextMenuItemCollection>> get_MenuItems() = 0;
  virtual Result<std::shared_ptr<ContextMenuTarget>> get_ContextMenuTarget() = 0;
  // In the view's coordinates.
  virtual Result<POINT> get_Location() = 0;
  virtual Result<std::int32_t> get_SelectedCommandId() = 0;
  virtual Hr put_SelectedCommandId(std::int32_t command_id) = 0;
  virtual Result<bool> get_Handled() = 0;
  virtual Hr put_Handled(bool handled) = 0;
  virtual Result<std::shared_ptr<Deferral>> GetDeferral() = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Completions (the *CompletedHandler interfaces): called once, on the loop.

using CreateEnvironmentCompleted = std::move_only_function<void(Hr, std::shared_ptr<Environment>)>;
using CreateControllerCompleted = std::move_only_function<void(Hr, std::shared_ptr<Controller>)>;
using ExecuteScriptCompleted = std::move_only_function<void(Hr, std::string result_json)>;
using AddScriptCompleted = std::move_only_function<void(Hr, std::string id)>;
using CallDevToolsProtocolMethodCompleted = std::move_only_function<void(Hr, std::string result_json)>;
using GetCookiesCompleted = std::move_only_function<void(Hr, std::vector<Cookie>)>;
using CapturePreviewCompleted = std::move_only_function<void(Hr)>;
using FindStartCompleted = std::move_only_function<void(Hr)>;
// GetFavicon's stream, as bytes.
using GetFaviconCompleted = std::move_only_function<void(Hr, std::string image)>;
using ClearServerCertificateErrorActionsCompleted = std::move_only_function<void(Hr)>;
using ShowSaveAsUICompleted = std::move_only_function<void(Hr, SaveAsUIResult)>;
using SetPermissionStateCompleted = std::move_only_function<void(Hr)>;
using GetNonDefaultPermissionSettingsCompleted = std::move_only_function<void(Hr, std::vector<PermissionSetting>)>;
using TrySuspendCompleted = std::move_only_function<void(Hr, bool is_successful)>;
using ProfileAddBrowserExtensionCompleted = std::move_only_function<void(Hr, std::shared_ptr<BrowserExtension>)>;
using ProfileGetBrowserExtensionsCompleted =
    std::move_only_function<void(Hr, std::vector<std::shared_ptr<BrowserExtension>>)>;
using BrowserExtensionRemoveCompleted = std::move_only_function<void(Hr)>;
using BrowserExtensionEnableCompleted = std::move_only_function<void(Hr)>;
using ClearBrowsingDataCompleted = std::move_only_function<void(Hr, ClearBrowsingDataOutcome)>;

// ---------------------------------------------------------------------------------------------------------------
// Environment.

// One entry of GetProcessInfos.
struct ProcessInfo {
  ProcessKind kind = ProcessKind::BROWSER;
  std::int32_t process_id = 0;
};

// ICoreWebView2FrameInfo with ICoreWebView2FrameInfo2's id: a frame one renderer process serves.
struct FrameInfo {
  std::string name;
  std::string source;
  // The number WebView2 gives the frame; a view's main frame answers its WebView_20 get_FrameId.
  std::uint32_t frame_id = 0;
};

// One entry of GetProcessExtendedInfos: a process and the frames it serves (none for other kinds than renderers).
struct ProcessExtendedInfo {
  ProcessInfo process_info;
  std::vector<FrameInfo> associated_frame_infos;
};

using GetProcessExtendedInfosCompleted = std::move_only_function<void(Hr, std::vector<ProcessExtendedInfo>)>;

// ICoreWebView2Environment5: the browser's exit.
class Environment5 {
 public:
  virtual ~Environment5() = default;
  virtual Result<EventToken> add_BrowserProcessExited(
      EventHandler<Environment, BrowserProcessExitedEventArgs> handler) = 0;
  virtual Hr remove_BrowserProcessExited(EventToken token) = 0;
};

// ICoreWebView2Environment7.
class Environment7 {
 public:
  virtual ~Environment7() = default;
  virtual Result<std::string> get_UserDataFolder() = 0;
};

// ICoreWebView2Environment8.
class Environment8 {
 public:
  virtual ~Environment8() = default;
  virtual Result<std::vector<ProcessInfo>> GetProcessInfos() = 0;
};

// ICoreWebView2Environment13: the processes with the frames each serves. The completion runs once, on the loop.
class Environment13 {
 public:
  virtual ~Environment13() = default;
  virtual Hr GetProcessExtendedInfos(GetProcessExtendedInfosCompleted completed) = 0;
};

// The environment interface that carries CreateFindOptions (interface id 2AC5EBFB-E654-5961-A667-7971885C7B27).
class EnvironmentFind {
 public:
  virtual ~EnvironmentFind() = default;
  virtual Result<FindOptions> CreateFindOptions() = 0;
};

// ICoreWebView2Environment10: controllers with options.
class Environment10 {
 public:
  virtual ~Environment10() = default;
  virtual Result<ControllerOptions> CreateCoreWebView2ControllerOptions() = 0;
  virtual Hr CreateCoreWebView2ControllerWithOptions(HWND parent, ControllerOptions options,
                                                      CreateControllerCompleted completed) = 0;
};

class Environment {
 public:
  virtual ~Environment() = default;

  virtual Hr CreateCoreWebView2Controller(HWND parent, CreateControllerCompleted completed) = 0;
  // Fails E_INVALIDARG for a status code outside 100..999.
  virtual Result<WebResourceResponse> CreateWebResourceResponse(std::optional<std::string> content,
                                                                int status_code, std::string reason_phrase,
                                                                std::string headers) = 0;
  // ICoreWebView2Environment2.
  virtual Result<WebResourceRequest> CreateWebResourceRequest(std::string uri, std::string method,
                                                              std::optional<std::string> content,
                                                              std::string headers) = 0;
  virtual Result<std::string> get_BrowserVersionString() = 0;
  virtual Result<EventToken> add_NewBrowserVersionAvailable(EventHandler<Environment, EmptyEventArgs> handler) = 0;
  virtual Hr remove_NewBrowserVersionAvailable(EventToken token) = 0;

  virtual Result<Environment5*> as_Environment5() = 0;
  virtual Result<Environment7*> as_Environment7() = 0;
  virtual Result<Environment8*> as_Environment8() = 0;
  virtual Result<Environment10*> as_Environment10() = 0;
  virtual Result<EnvironmentFind*> as_EnvironmentFind() = 0;
  virtual Result<Environment13*> as_Environment13() = 0;

  // The loop its handlers and completions run on.
  virtual UiLoop& loop() = 0;
};

// The loader's entry points (CreateCoreWebView2EnvironmentWithOptions and the version query).
class Loader {
 public:
  virtual ~Loader() = default;
  // A second environment for the same user-data folder is the same environment; with other options it fails with
  // HRESULT_FROM_WIN32(ERROR_INVALID_STATE).
  virtual Hr CreateCoreWebView2EnvironmentWithOptions(std::string browser_folder, std::string user_data_folder,
                                                      EnvironmentOptions options,
                                                      CreateEnvironmentCompleted completed) = 0;
  virtual Result<std::string> GetAvailableCoreWebView2BrowserVersionString(std::string browser_folder) = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Controller.

// ICoreWebView2Controller2.
class Controller2 {
 public:
  virtual ~Controller2() = default;
  virtual Result<Color> get_DefaultBackgroundColor() = 0;
  virtual Hr put_DefaultBackgroundColor(Color color) = 0;
};

// ICoreWebView2Controller4.
class Controller4 {
 public:
  virtual ~Controller4() = default;
  // Whether files and other content dragged in from outside the program may be dropped on the view (default TRUE).
  virtual Result<bool> get_AllowExternalDrop() = 0;
  virtual Hr put_AllowExternalDrop(bool allow) = 0;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual Result<std::shared_ptr<WebView>> get_CoreWebView2() = 0;
  virtual Result<bool> get_IsVisible() = 0;
  virtual Hr put_IsVisible(bool visible) = 0;
  virtual Result<RECT> get_Bounds() = 0;
  virtual Hr put_Bounds(RECT bounds) = 0;
  virtual Result<HWND> get_ParentWindow() = 0;
  virtual Hr put_ParentWindow(HWND parent) = 0;
  virtual Hr NotifyParentWindowPositionChanged() = 0;
  virtual Hr MoveFocus(MoveFocusReason reason) = 0;
  virtual Result<double> get_ZoomFactor() = 0;
  virtual Hr put_ZoomFactor(double factor) = 0;
  // Raised for a change of the factor, by put_ZoomFactor or by the user's zoom keys and wheel.
  virtual Result<EventToken> add_ZoomFactorChanged(EventHandler<Controller, EmptyEventArgs> handler) = 0;
  virtual Hr remove_ZoomFactorChanged(EventToken token) = 0;
  virtual Result<EventToken> add_AcceleratorKeyPressed(
      EventHandler<Controller, AcceleratorKeyPressedEventArgs> handler) = 0;
  virtual Hr remove_AcceleratorKeyPressed(EventToken token) = 0;
  // Tears the view down; later calls on it and its web view answer HRESULT_FROM_WIN32(ERROR_INVALID_STATE), as
  // WebView2's closed objects do.
  virtual Hr Close() = 0;

  virtual Result<Controller2*> as_Controller2() = 0;
  virtual Result<Controller4*> as_Controller4() = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Settings.

// ICoreWebView2Settings2.
class Settings2 {
 public:
  virtual ~Settings2() = default;
  virtual Result<std::string> get_UserAgent() = 0;
  virtual Hr put_UserAgent(std::string agent) = 0;
};
// ICoreWebView2Settings3.
class Settings3 {
 public:
  virtual ~Settings3() = default;
  virtual Result<bool> get_AreBrowserAcceleratorKeysEnabled() = 0;
  virtual Hr put_AreBrowserAcceleratorKeysEnabled(bool enabled) = 0;
};
// ICoreWebView2Settings4.
class Settings4 {
 public:
  virtual ~Settings4() = default;
  virtual Result<bool> get_IsPasswordAutosaveEnabled() = 0;
  virtual Hr put_IsPasswordAutosaveEnabled(bool enabled) = 0;
  virtual Result<bool> get_IsGeneralAutofillEnabled() = 0;
  virtual Hr put_IsGeneralAutofillEnabled(bool enabled) = 0;
};
// ICoreWebView2Settings5.
class Settings5 {
 public:
  virtual ~Settings5() = default;
  virtual Result<bool> get_IsPinchZoomEnabled() = 0;
  virtual Hr put_IsPinchZoomEnabled(bool enabled) = 0;
};
// ICoreWebView2Settings6.
class Settings6 {
 public:
  virtual ~Settings6() = default;
  virtual Result<bool> get_IsSwipeNavigationEnabled() = 0;
  virtual Hr put_IsSwipeNavigationEnabled(bool enabled) = 0;
};
// ICoreWebView2Settings7.
class Settings7 {
 public:
  virtual ~Settings7() = default;
  virtual Result<std::uint32_t> get_HiddenPdfToolbarItems() = 0;
  virtual Hr put_HiddenPdfToolbarItems(std::uint32_t items) = 0;
};
// ICoreWebView2Settings8. This platform has no reputation service: the value is kept and read back, without effect.
class Settings8 {
 public:
  virtual ~Settings8() = default;
  virtual Result<bool> get_IsReputationCheckingRequired() = 0;
  virtual Hr put_IsReputationCheckingRequired(bool required) = 0;
};
// ICoreWebView2Settings9.
class Settings9 {
 public:
  virtual ~Settings9() = default;
  virtual Result<bool> get_IsNonClientRegionSupportEnabled() = 0;
  virtual Hr put_IsNonClientRegionSupportEnabled(bool enabled) = 0;
};

class Settings {
 public:
  virtual ~Settings() = default;
  virtual Result<bool> get_IsScriptEnabled() = 0;
  virtual Hr put_IsScriptEnabled(bool enabled) = 0;
  virtual Result<bool> get_IsWebMessageEnabled() = 0;
  virtual Hr put_IsWebMessageEnabled(bool enabled) = 0;
  virtual Result<bool> get_AreDefaultScriptDialogsEnabled() = 0;
  virtual Hr put_AreDefaultScriptDialogsEnabled(bool enabled) = 0;
  virtual Result<bool> get_IsStatusBarEnabled() = 0;
  virtual Hr put_IsStatusBarEnabled(bool enabled) = 0;
  virtual Result<bool> get_AreDevToolsEnabled() = 0;
  virtual Hr put_AreDevToolsEnabled(bool enabled) = 0;
  virtual Result<bool> get_AreDefaultContextMenusEnabled() = 0;
  virtual Hr put_AreDefaultContextMenusEnabled(bool enabled) = 0;
  virtual Result<bool> get_AreHostObjectsAllowed() = 0;
  virtual Hr put_AreHostObjectsAllowed(bool allowed) = 0;
  virtual Result<bool> get_IsZoomControlEnabled() = 0;
  virtual Hr put_IsZoomControlEnabled(bool enabled) = 0;
  virtual Result<bool> get_IsBuiltInErrorPageEnabled() = 0;
  virtual Hr put_IsBuiltInErrorPageEnabled(bool enabled) = 0;

  virtual Result<Settings2*> as_Settings2() = 0;
  virtual Result<Settings3*> as_Settings3() = 0;
  virtual Result<Settings4*> as_Settings4() = 0;
  virtual Result<Settings5*> as_Settings5() = 0;
  virtual Result<Settings6*> as_Settings6() = 0;
  virtual Result<Settings7*> as_Settings7() = 0;
  virtual Result<Settings8*> as_Settings8() = 0;
  virtual Result<Settings9*> as_Settings9() = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Profile and cookies.

class CookieManager {
 public:
  virtual ~CookieManager() = default;
  virtual Result<Cookie> CreateCookie(std::string name, std::string value, std::string domain, std::string path) = 0;
  // A copy that may be added to another profile's manager.
  virtual Result<Cookie> CopyCookie(const Cookie& cookie) = 0;
  // Synchronous as in WebView2: a later GetCookies on this manager sees the write.
  virtual Hr AddOrUpdateCookie(Cookie cookie) = 0;
  virtual Hr DeleteCookie(const Cookie& cookie) = 0;
  virtual Hr DeleteAllCookies() = 0;
  // An empty URI lists every cookie of the profile.
  virtual Hr GetCookies(std::string uri, GetCookiesCompleted completed) = 0;
};

// ICoreWebView2Profile4: the permission settings the profile keeps per origin (kept across browser starts, except in
// a private profile).
class Profile4 {
 public:
  virtual ~Profile4() = default;
  // DEFAULT removes the origin's setting of that kind. An origin that is not a web origin fails with E_INVALIDARG.
  virtual Hr SetPermissionState(PermissionKind kind, std::string origin, PermissionState state,
                                SetPermissionStateCompleted completed) = 0;
  virtual Hr GetNonDefaultPermissionSettings(GetNonDefaultPermissionSettingsCompleted completed) = 0;
};

// ICoreWebView2BrowserExtension: an unpacked extension added to a profile.
class BrowserExtension {
 public:
  virtual ~BrowserExtension() = default;
  virtual Result<std::string> get_Id() = 0;
  virtual Result<std::string> get_Name() = 0;
  virtual Hr Remove(BrowserExtensionRemoveCompleted completed) = 0;
  virtual Result<bool> get_IsEnabled() = 0;
  virtual Hr Enable(bool is_enabled, BrowserExtensionEnableCompleted completed) = 0;
};

// ICoreWebView2Profile7: the profile's browser extensions.
class Profile7 {
 public:
  virtual ~Profile7() = default;
  // Loads the unpacked extension in `extension_folder_path` and enables it.
  virtual Hr AddBrowserExtension(std::string extension_folder_path,
                                 ProfileAddBrowserExtensionCompleted completed) = 0;
  virtual Hr GetBrowserExtensions(ProfileGetBrowserExtensionsCompleted completed) = 0;
};

class Profile {
 public:
  virtual ~Profile() = default;
  virtual Result<std::string> get_ProfileName() = 0;
  virtual Result<bool> get_IsInPrivateModeEnabled() = 0;
  virtual Result<PreferredColorScheme> get_PreferredColorScheme() = 0;
  virtual Hr put_PreferredColorScheme(PreferredColorScheme scheme) = 0;

  virtual Result<Profile4*> as_Profile4() = 0;
  virtual Result<Profile2*> as_Profile2() = 0;
  virtual Result<Profile7*> as_Profile7() = 0;
};

// ICoreWebView2Profile2: clearing the profile's browsing data. The completion runs once, on the loop.
class Profile2 {
 public:
  virtual ~Profile2() = default;
  virtual Hr ClearBrowsingData(BrowsingDataKinds kinds, ClearBrowsingDataCompleted completed) = 0;
  // Times in seconds since 1970.
  virtual Hr ClearBrowsingDataInTimeRange(BrowsingDataKinds kinds, double start_time, double end_time,
                                          ClearBrowsingDataCompleted completed) = 0;
  virtual Hr ClearBrowsingDataAll(ClearBrowsingDataCompleted completed) = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Find and downloads.

class Find {
 public:
  virtual ~Find() = default;
  virtual Hr Start(FindOptions options, FindStartCompleted completed) = 0;
  virtual Hr FindNext() = 0;
  virtual Hr FindPrevious() = 0;
  virtual Hr Stop() = 0;
  virtual Result<std::int32_t> get_MatchCount() = 0;
  // 0-based; -1 when nothing is active.
  virtual Result<std::int32_t> get_ActiveMatchIndex() = 0;
  virtual Result<EventToken> add_MatchCountChanged(EventHandler<Find, EmptyEventArgs> handler) = 0;
  virtual Hr remove_MatchCountChanged(EventToken token) = 0;
  virtual Result<EventToken> add_ActiveMatchIndexChanged(EventHandler<Find, EmptyEventArgs> handler) = 0;
  virtual Hr remove_ActiveMatchIndexChanged(EventToken token) = 0;
};

class DownloadOperation {
 public:
  virtual ~DownloadOperation() = default;
  virtual Result<std::string> get_Uri() = 0;
  virtual Result<DownloadState> get_State() = 0;
  virtual Result<std::int64_t> get_BytesReceived() = 0;
  // -1 when unknown.
  virtual Result<std::int64_t> get_TotalBytesToReceive() = 0;
  virtual Result<DownloadInterruptReason> get_InterruptReason() = 0;
  virtual Result<std::string> get_ResultFilePath() = 0;
  virtual Hr Cancel() = 0;
  // The browser keeps no partial bytes for a later resume: Pause answers E_NOTIMPL and CanResume is false.
  virtual Hr Pause() = 0;
  virtual Hr Resume() = 0;
  virtual Result<bool> get_CanResume() = 0;
  virtual Result<EventToken> add_StateChanged(EventHandler<DownloadOperation, EmptyEventArgs> handler) = 0;
  virtual Hr remove_StateChanged(EventToken token) = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// DevTools protocol.

class DevToolsProtocolEventReceiver {
 public:
  virtual ~DevToolsProtocolEventReceiver() = default;
  virtual Result<EventToken> add_DevToolsProtocolEventReceived(
      EventHandler<WebView, DevToolsProtocolEventReceivedEventArgs> handler) = 0;
  virtual Hr remove_DevToolsProtocolEventReceived(EventToken token) = 0;
};

// The view's caller session: the protocol session that serves CallDevToolsProtocolMethod and the event receivers,
// apart from the one the layer drives itself, so that the engine's own Runtime.enable/disable cannot disturb the
// layer's navigation tracking.
class DevToolsSession {
 public:
  virtual ~DevToolsSession() = default;
  // A protocol error answer completes with E_FAIL and the error object's JSON.
  virtual Hr CallDevToolsProtocolMethod(std::string method, std::string params_json,
                                        CallDevToolsProtocolMethodCompleted completed) = 0;
  virtual Result<std::shared_ptr<DevToolsProtocolEventReceiver>> GetDevToolsProtocolEventReceiver(
      std::string event_name) = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Web view.

// ICoreWebView2_2.
class WebView_2 {
 public:
  virtual ~WebView_2() = default;
  virtual Result<std::shared_ptr<CookieManager>> get_CookieManager() = 0;
  virtual Result<std::shared_ptr<Environment>> get_Environment() = 0;
};
// ICoreWebView2_3.
class WebView_3 {
 public:
  virtual ~WebView_3() = default;
  // Completes with FALSE while the view is visible (or playing audio); any other call on a suspended view
  // resumes it first.
  virtual Hr TrySuspend(TrySuspendCompleted completed) = 0;
  virtual Hr Resume() = 0;
  virtual Result<bool> get_IsSuspended() = 0;
};
// ICoreWebView2_4.
class WebView_4 {
 public:
  virtual ~WebView_4() = default;
  virtual Result<EventToken> add_DownloadStarting(EventHandler<WebView, DownloadStartingEventArgs> handler) = 0;
  virtual Hr remove_DownloadStarting(EventToken token) = 0;
};
// ICoreWebView2_5.
class WebView_5 {
 public:
  virtual ~WebView_5() = default;
  virtual Result<EventToken> add_ClientCertificateRequested(
      EventHandler<WebView, ClientCertificateRequestedEventArgs> handler) = 0;
  virtual Hr remove_ClientCertificateRequested(EventToken token) = 0;
};
// ICoreWebView2_8: the view's sound.
class WebView_8 {
 public:
  virtual ~WebView_8() = default;
  virtual Result<EventToken> add_IsMutedChanged(EventHandler<WebView, EmptyEventArgs> handler) = 0;
  virtual Hr remove_IsMutedChanged(EventToken token) = 0;
  virtual Result<bool> get_IsMuted() = 0;
  virtual Hr put_IsMuted(bool muted) = 0;
  virtual Result<EventToken> add_IsDocumentPlayingAudioChanged(EventHandler<WebView, EmptyEventArgs> handler) = 0;
  virtual Hr remove_IsDocumentPlayingAudioChanged(EventToken token) = 0;
  virtual Result<bool> get_IsDocumentPlayingAudio() = 0;
};
// ICoreWebView2_10.
class WebView_10 {
 public:
  virtual ~WebView_10() = default;
  virtual Hr NavigateWithWebResourceRequest(WebResourceRequest request) = 0;
  virtual Result<EventToken> add_BasicAuthenticationRequested(
      EventHandler<WebView, BasicAuthenticationRequestedEventArgs> handler) = 0;
  virtual Hr remove_BasicAuthenticationRequested(EventToken token) = 0;
};
// ICoreWebView2_11.
class WebView_11 {
 public:
  virtual ~WebView_11() = default;
  virtual Result<EventToken> add_ContextMenuRequested(
      EventHandler<WebView, ContextMenuRequestedEventArgs> handler) = 0;
  virtual Hr remove_ContextMenuRequested(EventToken token) = 0;
};
// ICoreWebView2_13.
class WebView_13 {
 public:
  virtual ~WebView_13() = default;
  virtual Result<std::shared_ptr<Profile>> get_Profile() = 0;
};
// ICoreWebView2_14.
class WebView_14 {
 public:
  virtual ~WebView_14() = default;
  virtual Result<EventToken> add_ServerCertificateErrorDetected(
      EventHandler<WebView, ServerCertificateErrorDetectedEventArgs> handler) = 0;
  virtual Hr remove_ServerCertificateErrorDetected(EventToken token) = 0;
  virtual Hr ClearServerCertificateErrorActions(ClearServerCertificateErrorActionsCompleted completed) = 0;
};
// ICoreWebView2_16.
class WebView_16 {
 public:
  virtual ~WebView_16() = default;
  virtual Hr ShowPrintUI(PrintDialogKind kind) = 0;
};
// ICoreWebView2_15: the page's icon.
class WebView_15 {
 public:
  virtual ~WebView_15() = default;
  virtual Result<EventToken> add_FaviconChanged(EventHandler<WebView, EmptyEventArgs> handler) = 0;
  virtual Hr remove_FaviconChanged(EventToken token) = 0;
  // Empty while the document names none and has no default icon.
  virtual Result<std::string> get_FaviconUri() = 0;
  virtual Hr GetFavicon(FaviconImageFormat format, GetFaviconCompleted completed) = 0;
};
// ICoreWebView2_18.
class WebView_18 {
 public:
  virtual ~WebView_18() = default;
  virtual Result<EventToken> add_LaunchingExternalUriScheme(
      EventHandler<WebView, LaunchingExternalUriSchemeEventArgs> handler) = 0;
  virtual Hr remove_LaunchingExternalUriScheme(EventToken token) = 0;
};
// ICoreWebView2_19.
class WebView_19 {
 public:
  virtual ~WebView_19() = default;
  virtual Result<MemoryUsageTargetLevel> get_MemoryUsageTargetLevel() = 0;
  virtual Hr put_MemoryUsageTargetLevel(MemoryUsageTargetLevel level) = 0;
};
// ICoreWebView2_20.
class WebView_20 {
 public:
  virtual ~WebView_20() = default;
  // The main frame's id: not 0, unique among the environment's views, the same for the view's whole life.
  virtual Result<std::uint32_t> get_FrameId() = 0;
};
// ICoreWebView2_22: filters that say whose requests they cover. AddWebResourceRequestedFilter is the same as
// DOCUMENT; a filter is removed with the kinds it was added with.
class WebView_22 {
 public:
  virtual ~WebView_22() = default;
  virtual Hr AddWebResourceRequestedFilterWithRequestSourceKinds(std::string uri, WebResourceContext context,
                                                                 WebResourceRequestSourceKinds kinds) = 0;
  virtual Hr RemoveWebResourceRequestedFilterWithRequestSourceKinds(std::string uri, WebResourceContext context,
                                                                    WebResourceRequestSourceKinds kinds) = 0;
};
// ICoreWebView2_25.
class WebView_25 {
 public:
  virtual ~WebView_25() = default;
  virtual Result<EventToken> add_SaveAsUIShowing(EventHandler<WebView, SaveAsUIShowingEventArgs> handler) = 0;
  virtual Hr remove_SaveAsUIShowing(EventToken token) = 0;
  // As the page's own save (Ctrl+S): SaveAsUIShowing first; then, unless cancelled, the page is written to the
  // event's path without a dialog (SuppressDefaultDialog) or to the path the layer's save dialog answers.
  virtual Hr ShowSaveAsUI(ShowSaveAsUICompleted completed) = 0;
};
// The view interface that carries get_Find (interface id 62E50381-5BF5-51A8-AAE0-F20A3A9C8A90).
class WebViewFind {
 public:
  virtual ~WebViewFind() = default;
  virtual Result<std::shared_ptr<Find>> get_Find() = 0;
};

class WebView {
 public:
  virtual ~WebView() = default;

  // Navigation. Navigate returns before any event; the events follow on the loop.
  virtual Hr Navigate(std::string uri) = 0;
  virtual Hr NavigateToString(std::string html) = 0;
  virtual Hr Reload() = 0;
  virtual Hr Stop() = 0;
  virtual Hr GoBack() = 0;
  virtual Hr GoForward() = 0;
  virtual Result<bool> get_CanGoBack() = 0;
  virtual Result<bool> get_CanGoForward() = 0;
  virtual Result<std::string> get_Source() = 0;
  virtual Result<std::string> get_DocumentTitle() = 0;
  virtual Result<std::uint32_t> get_BrowserProcessId() = 0;
  virtual Result<std::shared_ptr<Settings>> get_Settings() = 0;
  virtual Hr OpenDevToolsWindow() = 0;

  virtual Result<EventToken> add_NavigationStarting(EventHandler<WebView, NavigationStartingEventArgs> handler) = 0;
  virtual Hr remove_NavigationStarting(EventToken token) = 0;
  virtual Result<EventToken> add_ContentLoading(EventHandler<WebView, ContentLoadingEventArgs> handler) = 0;
  virtual Hr remove_ContentLoading(EventToken token) = 0;
  virtual Result<EventToken> add_SourceChanged(EventHandler<WebView, SourceChangedEventArgs> handler) = 0;
  virtual Hr remove_SourceChanged(EventToken token) = 0;
  virtual Result<EventToken> add_HistoryChanged(EventHandler<WebView, EmptyEventArgs> handler) = 0;
  virtual Hr remove_HistoryChanged(EventToken token) = 0;
  virtual Result<EventToken> add_DocumentTitleChanged(EventHandler<WebView, EmptyEventArgs> handler) = 0;
  virtual Hr remove_DocumentTitleChanged(EventToken token) = 0;
  virtual Result<EventToken> add_NavigationCompleted(EventHandler<WebView, NavigationCompletedEventArgs> handler) = 0;
  virtual Hr remove_NavigationCompleted(EventToken token) = 0;
  virtual Result<EventToken> add_NewWindowRequested(EventHandler<WebView, NewWindowRequestedEventArgs> handler) = 0;
  virtual Hr remove_NewWindowRequested(EventToken token) = 0;
  virtual Result<EventToken> add_WindowCloseRequested(EventHandler<WebView, EmptyEventArgs> handler) = 0;
  virtual Hr remove_WindowCloseRequested(EventToken token) = 0;
  virtual Result<EventToken> add_ProcessFailed(EventHandler<WebView, ProcessFailedEventArgs> handler) = 0;
  virtual Hr remove_ProcessFailed(EventToken token) = 0;
  virtual Result<EventToken> add_WebMessageReceived(EventHandler<WebView, WebMessageReceivedEventArgs> handler) = 0;
  virtual Hr remove_WebMessageReceived(EventToken token) = 0;
  // Navigations of frames inside the document: the same arguments as NavigationStarting; a cancel stops the load.
  virtual Result<EventToken> add_FrameNavigationStarting(
      EventHandler<WebView, NavigationStartingEventArgs> handler) = 0;
  virtual Hr remove_FrameNavigationStarting(EventToken token) = 0;
  virtual Result<EventToken> add_PermissionRequested(
      EventHandler<WebView, PermissionRequestedEventArgs> handler) = 0;
  virtual Hr remove_PermissionRequested(EventToken token) = 0;
  virtual Result<bool> get_ContainsFullScreenElement() = 0;
  virtual Result<EventToken> add_ContainsFullScreenElementChanged(EventHandler<WebView, EmptyEventArgs> handler) = 0;
  virtual Hr remove_ContainsFullScreenElementChanged(EventToken token) = 0;

  // Script.
  virtual Hr ExecuteScript(std::string script, ExecuteScriptCompleted completed) = 0;
  virtual Hr AddScriptToExecuteOnDocumentCreated(std::string script, AddScriptCompleted completed) = 0;
  virtual Hr RemoveScriptToExecuteOnDocumentCreated(std::string id) = 0;

  // Custom protocols and request filtering.
  virtual Hr AddWebResourceRequestedFilter(std::string uri, WebResourceContext context) = 0;
  virtual Hr RemoveWebResourceRequestedFilter(std::string uri, WebResourceContext context) = 0;
  virtual Result<EventToken> add_WebResourceRequested(
      EventHandler<WebView, WebResourceRequestedEventArgs> handler) = 0;
  virtual Hr remove_WebResourceRequested(EventToken token) = 0;

  virtual Hr CapturePreview(CapturePreviewImageFormat format, std::shared_ptr<CaptureStream> stream,
                            CapturePreviewCompleted completed) = 0;

  // The caller session of the view's DevTools protocol.
  virtual DevToolsSession& devtools() = 0;
  Hr CallDevToolsProtocolMethod(std::string method, std::string params_json,
                                CallDevToolsProtocolMethodCompleted completed) {
    return devtools().CallDevToolsProtocolMethod(std::move(method), std::move(params_json), std::move(completed));
  }
  Result<std::shared_ptr<DevToolsProtocolEventReceiver>> GetDevToolsProtocolEventReceiver(std::string event_name) {
    return devtools().GetDevToolsProtocolEventReceiver(std::move(event_name));
  }

  virtual Result<WebView_2*> as_WebView_2() = 0;
  virtual Result<WebView_3*> as_WebView_3() = 0;
  virtual Result<WebView_4*> as_WebView_4() = 0;
  virtual Result<WebView_5*> as_WebView_5() = 0;
  virtual Result<WebView_8*> as_WebView_8() = 0;
  virtual Result<WebView_10*> as_WebView_10() = 0;
  virtual Result<WebView_11*> as_WebView_11() = 0;
  virtual Result<WebView_13*> as_WebView_13() = 0;
  virtual Result<WebView_14*> as_WebView_14() = 0;
  virtual Result<WebView_15*> as_WebView_15() = 0;
  virtual Result<WebView_16*> as_WebView_16() = 0;
  virtual Result<WebView_18*> as_WebView_18() = 0;
  virtual Result<WebView_19*> as_WebView_19() = 0;
  virtual Result<WebView_20*> as_WebView_20() = 0;
  virtual Result<WebView_25*> as_WebView_25() = 0;
  virtual Result<WebViewFind*> as_WebViewFind() = 0;
  virtual Result<WebView_22*> as_WebView_22() = 0;
};

// NOLINTEND(readability-identifier-naming)

}  // namespace nomvel::platform::webview2
