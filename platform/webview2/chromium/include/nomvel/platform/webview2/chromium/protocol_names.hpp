#pragma once
// Every DevTools-protocol method and event the layer sends, handles or passes through for the engine, in one table:
// a check against the installed browser's own protocol description fails on any that is gone and lists those the
// browser marks experimental or deprecated. A name added to the layer's code belongs here too.

#include <array>
#include <string_view>

namespace nomvel::platform::webview2::chromium {

enum class ProtocolNameKind : bool { method, event };

struct ProtocolName {
  std::string_view name;  // "Domain.member"
  ProtocolNameKind kind;
};

inline constexpr auto kMethod = ProtocolNameKind::method;
inline constexpr auto kEvent = ProtocolNameKind::event;

inline constexpr std::array kLayerProtocolNames = {
    // The browser process and its targets.
    ProtocolName{"Browser.getVersion", kMethod},
    ProtocolName{"Browser.close", kMethod},
    ProtocolName{"Browser.getWindowForTarget", kMethod},
    ProtocolName{"Target.setDiscoverTargets", kMethod},
    ProtocolName{"Target.setAutoAttach", kMethod},
    ProtocolName{"Target.attachToTarget", kMethod},
    ProtocolName{"Target.closeTarget", kMethod},
    ProtocolName{"Target.attachedToTarget", kEvent},
    ProtocolName{"Target.detachedFromTarget", kEvent},
    ProtocolName{"Target.targetInfoChanged", kEvent},
    // Views and their documents.
    ProtocolName{"Page.enable", kMethod},
    ProtocolName{"Page.navigate", kMethod},
    ProtocolName{"Page.frameNavigated", kEvent},
    ProtocolName{"Page.navigatedWithinDocument", kEvent},
    // Navigations and history: the document pause, commits, loads, failures, history steps.
    ProtocolName{"Fetch.enable", kMethod},
    ProtocolName{"Fetch.continueRequest", kMethod},
    ProtocolName{"Fetch.failRequest", kMethod},
    ProtocolName{"Fetch.requestPaused", kEvent},
    ProtocolName{"Network.enable", kMethod},
    ProtocolName{"Network.requestWillBeSent", kEvent},
    ProtocolName{"Network.responseReceived", kEvent},
    ProtocolName{"Network.loadingFailed", kEvent},
    ProtocolName{"Page.setLifecycleEventsEnabled", kMethod},
    ProtocolName{"Page.stopLoading", kMethod},
    ProtocolName{"Page.setDocumentContent", kMethod},
    ProtocolName{"Page.frameStartedNavigating", kEvent},
    ProtocolName{"Page.frameRequestedNavigation", kEvent},
    ProtocolName{"Page.lifecycleEvent", kEvent},
    ProtocolName{"Page.frameStoppedLoading", kEvent},
    ProtocolName{"Target.getTargetInfo", kMethod},
    ProtocolName{"Target.targetDestroyed", kEvent},
    // Scripts, worlds and messages.
    ProtocolName{"Page.addScriptToEvaluateOnNewDocument", kMethod},
    ProtocolName{"Page.removeScriptToEvaluateOnNewDocument", kMethod},
    ProtocolName{"Runtime.enable", kMethod},
    ProtocolName{"Runtime.evaluate", kMethod},
    ProtocolName{"Runtime.runIfWaitingForDebugger", kMethod},
    ProtocolName{"Runtime.addBinding", kMethod},
    ProtocolName{"Runtime.removeBinding", kMethod},
    ProtocolName{"Runtime.bindingCalled", kEvent},
    ProtocolName{"Runtime.executionContextCreated", kEvent},
    ProtocolName{"Runtime.executionContextDestroyed", kEvent},
    ProtocolName{"Runtime.executionContextsCleared", kEvent},
    // Settings.
    ProtocolName{"Emulation.setUserAgentOverride", kMethod},
    ProtocolName{"Emulation.setScriptExecutionDisabled", kMethod},
    ProtocolName{"Emulation.setDefaultBackgroundColorOverride", kMethod},
    ProtocolName{"Network.setUserAgentOverride", kMethod},
    // Emulations: zoom, sound, icons.
    ProtocolName{"Emulation.setDeviceMetricsOverride", kMethod},
    ProtocolName{"Emulation.clearDeviceMetricsOverride", kMethod},
    ProtocolName{"WebAudio.enable", kMethod},
    ProtocolName{"WebAudio.contextCreated", kEvent},
    ProtocolName{"WebAudio.contextChanged", kEvent},
    ProtocolName{"WebAudio.contextWillBeDestroyed", kEvent},
    ProtocolName{"Network.loadNetworkResource", kMethod},
    ProtocolName{"IO.read", kMethod},
    ProtocolName{"IO.close", kMethod},
    // Downloads, authentication, certificates, permissions and script dialogs.
    ProtocolName{"Browser.setDownloadBehavior", kMethod},
    ProtocolName{"Browser.cancelDownload", kMethod},
    ProtocolName{"Browser.downloadWillBegin", kEvent},
    ProtocolName{"Browser.downloadProgress", kEvent},
    ProtocolName{"Fetch.authRequired", kEvent},
    ProtocolName{"Fetch.continueWithAuth", kMethod},
    ProtocolName{"Security.enable", kMethod},
    ProtocolName{"Security.setOverrideCertificateErrors", kMethod},
    ProtocolName{"Security.certificateError", kEvent},
    ProtocolName{"Security.handleCertificateError", kMethod},
    ProtocolName{"Page.javascriptDialogOpening", kEvent},
    ProtocolName{"Page.handleJavaScriptDialog", kMethod},
    ProtocolName{"Browser.setPermission", kMethod},
    ProtocolName{"Page.captureSnapshot", kMethod},
    // Process failures, capture, suspension and memory.
    ProtocolName{"Target.targetCrashed", kEvent},
    ProtocolName{"Inspector.enable", kMethod},
    ProtocolName{"Inspector.targetCrashed", kEvent},
    ProtocolName{"Page.captureScreenshot", kMethod},
    ProtocolName{"Page.setWebLifecycleState", kMethod},
    // Browser extensions.
    ProtocolName{"Extensions.loadUnpacked", kMethod},
    ProtocolName{"Extensions.getExtensions", kMethod},
    ProtocolName{"Extensions.uninstall", kMethod},
    // Profiles: the colour scheme, cookies, clearing, DevTools windows.
    ProtocolName{"Emulation.setEmulatedMedia", kMethod},
    ProtocolName{"Network.getCookies", kMethod},
    ProtocolName{"Network.getAllCookies", kMethod},
    ProtocolName{"Network.setCookie", kMethod},
    ProtocolName{"Network.deleteCookies", kMethod},
    ProtocolName{"Network.clearBrowserCookies", kMethod},
    ProtocolName{"Network.clearBrowserCache", kMethod},
    ProtocolName{"Storage.clearDataForOrigin", kMethod},
    ProtocolName{"Target.openDevTools", kMethod},
    // Passed through for the engine on a view's caller session (the layer itself reloads, reads and steps through
    // the history and drops the opening entry too).
    ProtocolName{"Page.getFrameTree", kMethod},
    ProtocolName{"Page.createIsolatedWorld", kMethod},
    ProtocolName{"Page.reload", kMethod},
    ProtocolName{"Page.getNavigationHistory", kMethod},
    ProtocolName{"Page.navigateToHistoryEntry", kMethod},
    ProtocolName{"Page.resetNavigationHistory", kMethod},
    ProtocolName{"Runtime.disable", kMethod},
    ProtocolName{"Runtime.callFunctionOn", kMethod},
    ProtocolName{"Input.dispatchMouseEvent", kMethod},
    ProtocolName{"Input.dispatchKeyEvent", kMethod},
    ProtocolName{"Input.insertText", kMethod},
    ProtocolName{"HeapProfiler.collectGarbage", kMethod},
    ProtocolName{"Page.interstitialShown", kEvent},
    // The frames each renderer process serves, from a page's short trace.
    ProtocolName{"Target.detachFromTarget", kMethod},
    ProtocolName{"Tracing.start", kMethod},
    ProtocolName{"Tracing.end", kMethod},
    ProtocolName{"Tracing.dataCollected", kEvent},
    ProtocolName{"Tracing.tracingComplete", kEvent},
};

}  // namespace nomvel::platform::webview2::chromium
