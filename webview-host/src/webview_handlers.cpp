// The fail-closed event handlers: prompts, permissions, new windows, downloads, saves, navigations and titles.

#include "nomvel/webview_host/webview_handlers.hpp"

#include "nomvel/webview_host/bounded_text.hpp"
#include "nomvel/webview_host/host_windows.hpp"

namespace nomvel::webview_host {

namespace {

wv::Hr last_win32_hr() { return wv::HRESULT_FROM_WIN32(w32::GetLastError()); }

// The commit of a navigation's first content: the owner is told, and the view stays out of sight until it shows.
void commit_navigation(const HandlerContext& context) {
  if (!context.callbacks->commit) return;
  context.callbacks->commit();
  (void)host_win32::ShowWindow(context.container, w32::SW_HIDE);
  if (const auto controller = context.controller.lock()) (void)controller->put_IsVisible(false);
}

void report_state(const HandlerContext& context, std::string uri, std::uint64_t id, std::uint8_t state) {
  if (context.callbacks->navigation_state) context.callbacks->navigation_state(NavigationStateEvent{std::move(uri), id, state});
}

}  // namespace

PermissionKindMapping map_permission_kind(wv::PermissionKind kind) {
  using K = wv::PermissionKind;
  using C = PermissionKindCode;
  switch (kind) {
    case K::MICROPHONE: return {C::Microphone, true};
    case K::CAMERA: return {C::Camera, true};
    case K::GEOLOCATION: return {C::Geolocation, true};
    case K::NOTIFICATIONS: return {C::Notifications, true};
    case K::OTHER_SENSORS: return {C::Sensors, true};
    case K::CLIPBOARD_READ: return {C::ClipboardRead, true};
    case K::MULTIPLE_AUTOMATIC_DOWNLOADS: return {C::AutomaticDownloads, true};
    case K::FILE_READ_WRITE: return {C::FileReadWrite, false};
    case K::AUTOPLAY: return {C::Autoplay, false};
    case K::LOCAL_FONTS: return {C::LocalFonts, true};
    case K::MIDI_SYSTEM_EXCLUSIVE_MESSAGES: return {C::MidiSysex, true};
    case K::WINDOW_MANAGEMENT: return {C::WindowManagement, false};
    case K::UNKNOWN_PERMISSION: break;
  }
  return {C::Unknown, false};
}

std::uint8_t navigation_failure_kind(wv::WebErrorStatus status) {
  using S = wv::WebErrorStatus;
  switch (status) {
    case S::CERTIFICATE_EXPIRED: return 0;
    case S::CERTIFICATE_IS_INVALID: return 1;
    case S::CERTIFICATE_COMMON_NAME_IS_INCORRECT: return 2;
    case S::CERTIFICATE_REVOKED: return 3;
    case S::DISCONNECTED: return 5;
    case S::HOST_NAME_NOT_RESOLVED: return 6;
    case S::SERVER_UNREACHABLE:
    case S::CONNECTION_RESET:
    case S::CANNOT_CONNECT: return 7;
    case S::TIMEOUT: return 8;
    case S::CLIENT_CERTIFICATE_CONTAINS_ERRORS: return 9;
    case S::CONNECTION_ABORTED:
    case S::OPERATION_CANCELED: return kFailureCancelled;
    default: return 12;
  }
}

bool HandlerContext::save_as_callback_applies() const {
  return callbacks->save_as && !flags.refuse_downloads && callbacks->context_menu && callbacks->download_intercept;
}

// ---------------------------------------------------------------------------------------------------------------
// Prompts, permissions, windows, downloads and saves.

wv::Hr on_window_close_requested(const HandlerContext& context, wv::WebView& sender, wv::EmptyEventArgs& args) {
  if (context.callbacks->close_requested) {
    context.callbacks->close_requested(sender, args);
  } else if (context.flags.close_on_request && host_win32::DestroyWindow(context.container) == w32::FALSE) {
    return last_win32_hr();
  }
  return wv::S_OK;
}

wv::Hr on_new_window_requested(const HandlerContext& context, wv::NewWindowRequestedEventArgs& args) {
  if (const wv::Hr hr = args.put_Handled(true); hr.failed()) return hr;
  if (!context.callbacks->new_window) return wv::S_OK;
  const auto uri = args.get_Uri();
  if (!uri) return uri.error();
  auto bounded = read_bounded_webview_text(*uri, kNavigationUriBound);
  if (!bounded) return wv::S_OK;
  const auto user_initiated = args.get_IsUserInitiated();
  if (!user_initiated) return user_initiated.error();
  const InputState input = context.callbacks->input_state ? context.callbacks->input_state() : InputState{};
  auto deferral = args.GetDeferral();
  if (!deferral) return deferral.error();
  context.callbacks->new_window(NewWindowRequest{std::move(*bounded), *user_initiated, new_window_in_foreground(input),
                                                 DeferredNewWindowRequest(args.shared_from_this(), *deferral)});
  return wv::S_OK;
}

wv::Hr on_context_menu_requested(const HandlerContext& context, wv::ContextMenuRequestedEventArgs& args) {
  if (const wv::Hr hr = args.put_Handled(true); hr.failed()) return hr;
  if (context.callbacks->context_menu && context.callbacks->context_menu(args)) return args.put_Handled(false);
  return wv::S_OK;
}

wv::Hr refuse_download(wv::DownloadStartingEventArgs& args) { return args.put_Cancel(true); }

wv::Hr intercept_download(const HandlerContext& context, wv::DownloadStartingEventArgs& args) {
  if (const wv::Hr hr = args.put_Cancel(true); hr.failed()) return hr;
  if (const wv::Hr hr = args.put_Handled(true); hr.failed()) return hr;
  if (context.callbacks->download_intercept) context.callbacks->download_intercept(args);
  return wv::S_OK;
}

wv::Hr on_download_starting(const HandlerContext& context, wv::DownloadStartingEventArgs& args) {
  if (const wv::Hr hr = args.put_Cancel(true); hr.failed()) return hr;
  const auto operation = args.get_DownloadOperation();
  if (!operation) return operation.error();
  if (!*operation) return wv::E_POINTER;
  const auto uri = (*operation)->get_Uri();
  if (!uri) return uri.error();
  const auto bounded = read_bounded_webview_text(*uri, kNavigationUriBound);
  if (!bounded) return wv::S_OK;

  if (context.callbacks->download_completed) {
    auto reported = std::make_shared<bool>(false);
    auto added = (*operation)->add_StateChanged(
        [callbacks = context.callbacks, reported](wv::DownloadOperation& changed, wv::EmptyEventArgs&) {
          const auto state = changed.get_State();
          if (!state) return state.error();
          if (*reported || *state == wv::DownloadState::IN_PROGRESS) return wv::S_OK;
          *reported = true;
          const auto again = changed.get_Uri();
          if (!again) return again.error();
          const auto uri_now = read_bounded_webview_text(*again, kNavigationUriBound);
          if (!uri_now) return wv::S_OK;
          if (*state == wv::DownloadState::COMPLETED) {
            const auto path = changed.get_ResultFilePath();
            if (!path) return path.error();
            callbacks->download_completed(*uri_now, *path, true);
          } else {
            callbacks->download_completed(*uri_now, std::nullopt, false);
          }
          return wv::S_OK;
        });
    if (!added) return added.error();
  }
  if (!context.callbacks->download_started) return wv::S_OK;
  auto path = args.get_ResultFilePath();
  if (!path) return path.error();
  if (!context.callbacks->download_started(*bounded, *path)) return wv::S_OK;
  if (const wv::Hr hr = args.put_ResultFilePath(std::move(*path)); hr.failed()) return hr;
  if (const wv::Hr hr = args.put_Handled(true); hr.failed()) return hr;
  return args.put_Cancel(false);
}

wv::Hr on_permission_requested(const HandlerContext& context, wv::PermissionRequestedEventArgs& args) {
  if (const wv::Hr hr = args.put_State(wv::PermissionState::DENY); hr.failed()) return hr;
  (void)args.put_SavesInProfile(false);
  const auto kind = args.get_PermissionKind();
  if (!kind) return kind.error();
  const PermissionKindMapping mapped = map_permission_kind(*kind);
  if (mapped.code == PermissionKindCode::ClipboardRead && context.flags.clipboard_read) {
    return args.put_State(wv::PermissionState::ALLOW);
  }
  if (!context.callbacks->permission_policy) return wv::S_OK;
  const std::uint8_t decision = context.callbacks->permission_policy(mapped.code);
  if (decision == kPermissionAllow) return args.put_State(wv::PermissionState::ALLOW);
  if (decision == kPermissionAsk && mapped.prompt_allowed) {
    if (context.callbacks->permission_prompt) {
      // Denied until the owner answers; a deferral the layer cannot give leaves the browser's own prompt.
      if (auto deferral = args.GetDeferral(); deferral && *deferral) {
        const auto uri = args.get_Uri();
        auto held = args.weak_from_this().lock();
        if (uri && held && context.callbacks->permission_prompt(mapped.code, *uri, std::move(held), *deferral)) {
          return wv::S_OK;
        }
        (void)(*deferral)->Complete();
      }
    }
    if (context.flags.save_prompt_answers) (void)args.put_SavesInProfile(true);
    return args.put_State(wv::PermissionState::DEFAULT);
  }
  return wv::S_OK;
}

wv::Hr refuse_basic_authentication(wv::BasicAuthenticationRequestedEventArgs& args) { return args.put_Cancel(true); }

wv::Hr refuse_client_certificate(wv::ClientCertificateRequestedEventArgs& args) {
  if (const wv::Hr hr = args.put_Cancel(true); hr.failed()) return hr;
  return args.put_Handled(true);
}

wv::Hr on_save_as_ui_showing(const HandlerContext& context, wv::WebView& sender, wv::SaveAsUIShowingEventArgs& args) {
  if (const wv::Hr hr = args.put_Cancel(true); hr.failed()) return hr;
  if (context.save_as_flag && *context.save_as_flag) {
    if (const wv::Hr hr = args.put_SuppressDefaultDialog(false); hr.failed()) return hr;
    return args.put_Cancel(false);
  }
  if (const wv::Hr hr = args.put_SuppressDefaultDialog(true); hr.failed()) return hr;
  if (context.save_as_callback_applies() && context.callbacks->save_as(sender)) return args.put_Cancel(false);
  return wv::S_OK;
}

// ---------------------------------------------------------------------------------------------------------------
// Navigations and titles.

wv::Hr on_navigation_starting(const HandlerContext& context, wv::NavigationStartingEventArgs& args) {
  if (const wv::Hr hr = args.put_Cancel(true); hr.failed()) return hr;
  const auto uri = args.get_Uri();
  if (!uri) return uri.error();
  auto bounded = read_bounded_webview_text(*uri, kNavigationUriBound);
  if (!bounded) return wv::S_OK;
  if (context.callbacks->navigation && !context.callbacks->navigation(*bounded)) return wv::S_OK;
  if (!context.callbacks->navigation_state) return args.put_Cancel(false);

  const auto id = args.get_NavigationId();
  if (!id) return id.error();
  const auto redirected = args.get_IsRedirected();
  if (!redirected) return redirected.error();
  const std::uint8_t start = *redirected ? kNavigationRedirected : kNavigationStarted;
  if (context.navigations->record_navigation_start(*id, *bounded)) {
    if (const wv::Hr hr = args.put_Cancel(false); hr.failed()) return hr;
    report_state(context, std::move(*bounded), *id, start);
    return wv::S_OK;
  }
  report_state(context, *bounded, *id, start);
  report_state(context, std::move(*bounded), *id, kNavigationFailed);
  return wv::S_OK;
}

wv::Hr track_content_loading(const HandlerContext& context, wv::ContentLoadingEventArgs& args) {
  const auto id = args.get_NavigationId();
  if (!id) return id.error();
  const auto error_page = args.get_IsErrorPage();
  if (!error_page) return error_page.error();
  if (!*error_page) {
    auto uri = context.navigations->take_started_navigation(*id);
    if (!uri) return wv::S_OK;
    commit_navigation(context);
    report_state(context, std::move(*uri), *id, kNavigationContentLoading);
    return wv::S_OK;
  }
  if (context.navigations->mark_error_page_navigation(*id)) commit_navigation(context);
  return wv::S_OK;
}

wv::Hr track_navigation_completed(const HandlerContext& context, wv::NavigationCompletedEventArgs& args) {
  const auto id = args.get_NavigationId();
  if (!id) return id.error();
  const auto success = args.get_IsSuccess();
  if (!success) return success.error();
  wv::WebErrorStatus status = wv::WebErrorStatus::UNKNOWN;
  if (!*success) {
    const auto read = args.get_WebErrorStatus();
    if (!read) return read.error();
    status = *read;
  }
  auto record = context.navigations->finish_navigation_record(*id);
  if (!record) return wv::S_OK;
  auto& [uri, error_page] = *record;
  if (*success) {
    report_state(context, std::move(uri), *id, kNavigationFinished);
    return wv::S_OK;
  }
  const std::uint8_t kind = navigation_failure_kind(status);
  if (context.callbacks->failure && kind != kFailureCancelled) {
    context.callbacks->failure(NavigationFailure{*id, kind, error_page ? std::optional(uri) : std::nullopt});
  }
  report_state(context, std::move(uri), *id, kind == kFailureCancelled ? kNavigationCancelled : kNavigationFailed);
  return wv::S_OK;
}

wv::Hr report_page_load(const HandlerContext& context, wv::WebView& sender, bool finished) {
  const auto source = sender.get_Source();
  if (!source) return source.error();
  const auto uri = read_bounded_webview_text(*source, kNavigationUriBound);
  if (uri && context.callbacks->page_load) context.callbacks->page_load(finished, *uri);
  return wv::S_OK;
}

wv::Hr report_document_title(const HandlerContext& context, wv::WebView& sender) {
  const auto title = bounded_document_title(sender);
  if (!title) return title.error();
  if (*title && context.callbacks->title) context.callbacks->title(**title);
  return wv::S_OK;
}

}  // namespace nomvel::webview_host
