/*
 * Checks and restricts a privileged WebView2 webview when the host lends it, and keeps the outcome
 * for later readers. install_browser_window_set_up hooks this into the window's configuration; the
 * hook runs the checks, which stop at the first failing step, and the result goes into a slot
 * shared under a mutex. The hook then reads the slot back to decide its answer. Step failures
 * travel as a Fault and become a StartupFailure only at the end, where the runtime's version is
 * added if it was read.
 */
#include "nomvel/desktop/browser_window_set_up.hpp"

#include <utility>
#include <variant>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace wv = platform::webview2;

namespace {

// A step's failure: a runtime error with its code, or a start-up failure of a kind of its own.
using Fault = std::variant<std::pair<wv::Hr, std::string>, StartupFailure>;

Fault hr_fault(wv::Hr hr, std::string text) { return std::pair{hr, std::move(text)}; }
Fault hr_fault(wv::Hr hr) { return hr_fault(hr, wv::hr_message(hr)); }

// Turns an interface query into a pointer that is never null. A failed query keeps its own code,
// which lets to_failure recognise E_NOINTERFACE; a query that succeeds with null becomes
// E_POINTER.
template <class Group>
std::expected<Group*, Fault> group(wv::Result<Group*> answer, std::string_view name) {
  if (!answer || *answer == nullptr) {
    return std::unexpected(
        hr_fault(answer ? wv::E_POINTER : answer.error(), std::string(kMissingInterface) + std::string(name)));
  }
  return *answer;
}

// The runtime's text within its bounds: valid UTF-8, at most `units` UTF-16 units and `bytes` bytes.
bool within_bounds(std::string_view text, std::size_t units, std::size_t bytes) {
  // Invalid UTF-8 yields no count and so fails. Both limits are needed because the measures
  // differ: the euro sign is one UTF-16 unit but three bytes.
  const auto counted = core::utf8::count_utf16_units(text);
  return counted && *counted <= units && text.size() <= bytes;
}

StartupFailure to_failure(Fault fault, const std::optional<std::string>& version) {
  StartupFailure failure;
  if (auto* own = std::get_if<StartupFailure>(&fault)) {
    failure = std::move(*own);
  } else {
    auto& [hr, text] = std::get<0>(fault);
    // A missing interface means that the installed runtime is too old for what is asked of it, so
    // it gets a problem kind of its own; other codes share one.
    failure.problem = hr == wv::E_NOINTERFACE ? StartupProblem::WebViewOutdated : StartupProblem::Other;
    failure.detail = std::move(text);
  }
  // The version is absent when the failure came before it was read. A preview failure keeps its
  // detail unchanged.
  if (version && failure.problem != StartupProblem::WebViewPreview) failure.detail += "; WebView2 runtime " + *version;
  return failure;
}

void log_line(const BrowserWindowSetUpRequest& request, std::string_view line) {
  if (request.log) request.log(line);
}

// Only success or failure is passed on. The token is dropped, so handlers added here are not
// removed again by this code.
template <class Registered>
std::expected<void, Fault> registered(const wv::Result<Registered>& token) {
  if (!token) return std::unexpected(hr_fault(token.error()));
  return {};
}

// Answers each of these events in code, so that the runtime does not fall back on its own prompt
// or default action. The first registration that fails ends the work, and those made before it
// remain.
std::expected<void, Fault> install_handlers(wv::WebView& view, wv::WebView_5& view5, wv::WebView_10& view10,
                                            wv::WebView_18& view18, wv::WebView_25& view25,
                                            const std::string& asset_host) {
  if (auto r = registered(view.add_PermissionRequested([](wv::WebView&, wv::PermissionRequestedEventArgs& args) {
        return args.put_State(wv::PermissionState::DENY);
      }));
      !r) {
    return r;
  }
  // Cancelling refuses the sign-in request without a credentials dialog.
  if (auto r = registered(view10.add_BasicAuthenticationRequested(
          [](wv::WebView&, wv::BasicAuthenticationRequestedEventArgs& args) { return args.put_Cancel(true); }));
      !r) {
    return r;
  }
  if (auto r = registered(
          view5.add_ClientCertificateRequested([](wv::WebView&, wv::ClientCertificateRequestedEventArgs& args) {
            // Cancel comes first, and its failure is returned at once, so the event is marked
            // handled only when the request has really been cancelled.
            if (const auto hr = args.put_Cancel(true); hr.failed()) return hr;
            return args.put_Handled(true);
          }));
      !r) {
    return r;
  }
  if (auto r = registered(view25.add_SaveAsUIShowing([](wv::WebView&, wv::SaveAsUIShowingEventArgs& args) {
        // Both calls are needed: suppressing the dialog alone would let the save go ahead
        // silently, and Cancel is what stops it.
        if (const auto hr = args.put_Cancel(true); hr.failed()) return hr;
        return args.put_SuppressDefaultDialog(true);
      }));
      !r) {
    return r;
  }
  // The host name is captured by value because the handler outlives this call and the request it
  // came from.
  if (auto r = registered(
          view.add_FrameNavigationStarting([asset_host](wv::WebView&, wv::NavigationStartingEventArgs& args) {
            // Cancelled first, so that a frame whose address cannot be read stays so.
            if (const auto hr = args.put_Cancel(true); hr.failed()) return hr;
            const auto uri = args.get_Uri();
            if (!uri || !privileged_frame_may_load(*uri, asset_host)) return wv::S_OK;
            return args.put_Cancel(false);
          }));
      !r) {
    return r;
  }
  return registered(view18.add_LaunchingExternalUriScheme(
      [](wv::WebView&, wv::LaunchingExternalUriSchemeEventArgs& args) { return args.put_Cancel(true); }));
}

// Runs the steps in order and returns at the first fault; the environment must not be null.
// Settings changed before a fault are not put back, so a failed view must not be used as if it
// were untouched.
std::expected<void, Fault> check(wv::Controller& controller, const std::shared_ptr<wv::Environment>& environment,
                                 const BrowserWindowSetUpRequest& request, std::optional<std::string>& version) {
  auto version_text = environment->get_BrowserVersionString();
  // The text is bounded before it is logged or copied into any message.
  if (!version_text || !within_bounds(*version_text, kVersionTextLimit, kVersionTextLimit)) {
    return std::unexpected(hr_fault(wv::E_INVALIDARG, std::string(kVersionMalformed)));
  }
  // Stored before it is parsed, so that even a rejected version and every later fault can be
  // reported with it.
  version = *version_text;
  log_line(request, std::string(kPrivilegedVersionLog) + *version);
  if (auto stable = core::parse_stable_webview2_version(*version); !stable) {
    return std::unexpected(runtime_version_failure(*version, stable.error()));
  }

  auto environment7 = group(environment->as_Environment7(), "Environment7");
  if (!environment7) return std::unexpected(std::move(environment7.error()));
  auto folder = (*environment7)->get_UserDataFolder();
  if (!folder || !within_bounds(*folder, kFolderUnitLimit, kFolderByteLimit)) {
    return std::unexpected(hr_fault(wv::E_INVALIDARG, std::string(kFolderMalformed)));
  }
  const auto& platform = request.platform ? *request.platform : core::system_webview2_platform();
  auto same = core::check_webview2_path_pair(request.expected_user_data, *folder, platform);
  // There are two distinct refusals: E_FAIL when the paths could not be compared, and
  // E_ACCESSDENIED when they were compared and differ.
  if (!same) return std::unexpected(hr_fault(wv::E_FAIL, same.error().message));
  if (!*same) {
    return std::unexpected(hr_fault(wv::E_ACCESSDENIED, "actual privileged WebView2 user-data folder " + *folder +
                                                            " does not match " + request.expected_user_data));
  }
  // Only the presence of this interface is tested; its pointer is not used.
  if (auto environment10 = group(environment->as_Environment10(), "Environment10"); !environment10) {
    return std::unexpected(std::move(environment10.error()));
  }

  auto core_view = controller.get_CoreWebView2();
  if (!core_view) return std::unexpected(hr_fault(core_view.error()));
  // A call can succeed and still hand back null, so the error and the pointer are tested
  // separately before the view is dereferenced.
  if (!*core_view) return std::unexpected(hr_fault(wv::E_POINTER));
  wv::WebView& view = **core_view;

  auto view18 = group(view.as_WebView_18(), "ICoreWebView2_18");
  if (!view18) return std::unexpected(std::move(view18.error()));
  auto view13 = group(view.as_WebView_13(), "ICoreWebView2_13");
  if (!view13) return std::unexpected(std::move(view13.error()));
  auto profile = (*view13)->get_Profile();
  if (!profile) return std::unexpected(hr_fault(profile.error()));
  if (!*profile) return std::unexpected(hr_fault(wv::E_POINTER));
  auto in_private = (*profile)->get_IsInPrivateModeEnabled();
  if (!in_private) return std::unexpected(hr_fault(in_private.error()));
  // install_browser_window_set_up asks for a private profile; this confirms that the view really
  // got one.
  if (!*in_private) return std::unexpected(StartupFailure{StartupProblem::Other, std::string(kProfileNotPrivate)});

  auto settings = view.get_Settings();
  if (!settings) return std::unexpected(hr_fault(settings.error()));
  if (!*settings) return std::unexpected(hr_fault(wv::E_POINTER));
  wv::Settings& base = **settings;
  if (const auto hr = base.put_AreDefaultScriptDialogsEnabled(false); hr.failed()) return std::unexpected(hr_fault(hr));
  if (const auto hr = base.put_AreDefaultContextMenusEnabled(false); hr.failed()) return std::unexpected(hr_fault(hr));
  auto settings3 = group(base.as_Settings3(), "Settings3");
  if (!settings3) return std::unexpected(std::move(settings3.error()));
  if (const auto hr = (*settings3)->put_AreBrowserAcceleratorKeysEnabled(false); hr.failed()) {
    return std::unexpected(hr_fault(hr));
  }
  // The setting is read back because a successful put is not taken as proof that it holds. Keys
  // that remain enabled fail the set-up.
  auto accelerators = (*settings3)->get_AreBrowserAcceleratorKeysEnabled();
  if (!accelerators) return std::unexpected(hr_fault(accelerators.error()));
  if (*accelerators) return std::unexpected(hr_fault(wv::E_ACCESSDENIED, std::string(kAcceleratorsRemained)));

  // Nothing is read back from this hook, so it cannot fail the set-up by a result.
  if (request.apply_reputation) request.apply_reputation(view);

  auto settings4 = group(base.as_Settings4(), "Settings4");
  if (!settings4) return std::unexpected(std::move(settings4.error()));
  if (const auto hr = (*settings4)->put_IsPasswordAutosaveEnabled(false); hr.failed()) {
    return std::unexpected(hr_fault(hr));
  }
  if (const auto hr = (*settings4)->put_IsGeneralAutofillEnabled(false); hr.failed()) {
    return std::unexpected(hr_fault(hr));
  }
  auto passwords = (*settings4)->get_IsPasswordAutosaveEnabled();
  if (!passwords) return std::unexpected(hr_fault(passwords.error()));
  auto autofill = (*settings4)->get_IsGeneralAutofillEnabled();
  if (!autofill) return std::unexpected(hr_fault(autofill.error()));
  // Both values are read back after both were set, and either one still on is enough to fail.
  if (*passwords || *autofill) {
    return std::unexpected(hr_fault(wv::E_ACCESSDENIED, std::string(kPasswordAutofillRemained)));
  }

  // Zoom is locked for this label only. Pinch zoom is a separate setting on a newer interface, so
  // Settings5 is required here and not for other windows.
  if (request.label == "panel") {
    if (const auto hr = base.put_IsZoomControlEnabled(false); hr.failed()) return std::unexpected(hr_fault(hr));
    auto settings5 = group(base.as_Settings5(), "Settings5");
    if (!settings5) return std::unexpected(std::move(settings5.error()));
    if (const auto hr = (*settings5)->put_IsPinchZoomEnabled(false); hr.failed()) {
      return std::unexpected(hr_fault(hr));
    }
  }

  // The remaining interfaces are all obtained before the first handler is added, so a runtime
  // lacking one fails with no handler installed.
  auto view10 = group(view.as_WebView_10(), "ICoreWebView2_10");
  if (!view10) return std::unexpected(std::move(view10.error()));
  auto view5 = group(view.as_WebView_5(), "ICoreWebView2_5");
  if (!view5) return std::unexpected(std::move(view5.error()));
  auto view25 = group(view.as_WebView_25(), "ICoreWebView2_25");
  if (!view25) return std::unexpected(std::move(view25.error()));
  if (auto installed = install_handlers(view, **view5, **view10, **view18, **view25, request.asset_host); !installed) {
    return installed;
  }

  // The environment is registered only after every earlier step has passed, and a refusal still
  // fails the set-up.
  if (request.register_environment) {
    if (auto refused = request.register_environment(environment); !refused) {
      return std::unexpected(hr_fault(wv::E_FAIL, std::move(refused.error())));
    }
  }
  const auto process = view.get_BrowserProcessId();
  // A process number that cannot be read is recorded as 0 and is not a failure.
  if (request.record_browser_process) request.record_browser_process(process.value_or(0));
  return {};
}

}  // namespace

void verify_privileged_webview2_hardening(wv::Controller& controller,
                                          const std::shared_ptr<wv::Environment>& environment,
                                          const BrowserWindowSetUpRequest& request) {
  std::optional<std::string> version;
  // Starting from a fault means that a null environment is reported as E_POINTER without running
  // the checks.
  std::expected<void, Fault> checked = std::unexpected(hr_fault(wv::E_POINTER));
  if (environment) checked = check(controller, environment, request, version);
  // The lock is taken after the checks, so the request's hooks run without it, apart from the
  // failure log below. The slot pointer must not be null.
  const std::scoped_lock lock(request.slot->mutex);
  if (checked) {
    request.slot->ran = true;
    return;
  }
  auto failure = to_failure(std::move(checked.error()), version);
  log_line(request, std::string(kHardeningFailedLog) + failure.detail);
  request.slot->failure = std::move(failure);
}

std::expected<void, StartupFailure> browser_window_set_up_result(bool lent, BrowserWindowSetUpSlot& slot) {
  if (!lent) return std::unexpected(StartupFailure{StartupProblem::Other, std::string(kSetUpNotReady)});
  const std::scoped_lock lock(slot.mutex);
  // A recorded failure is looked at before the ran flag, so it wins even if a later run succeeded.
  // With neither set, the checks never ran, and that counts as a failure too.
  if (slot.failure) return std::unexpected(*slot.failure);
  if (slot.ran) return {};
  return std::unexpected(StartupFailure{StartupProblem::Other, std::string(kSetUpDidNotRun)});
}

void install_browser_window_set_up(platform::host::WindowConfig& config, BrowserWindowSetUpRequest request,
                                   std::function<void(const StartupFailure&)> failed) {
  config.private_profile = true;
  // The closure owns the request and the failure callback, so both live as long as the
  // configuration's hook does.
  config.on_webview_lent = [request = std::move(request), failed = std::move(failed)](
                               platform::host::HostWindow&, wv::Controller& controller,
                               const std::shared_ptr<wv::Environment>& environment) {
    verify_privileged_webview2_hardening(controller, environment, request);
    // The answer is read from the slot, so the hook and later readers agree. The slot's lock is
    // already released when the failure callback runs.
    auto result = browser_window_set_up_result(true, *request.slot);
    if (!result && failed) failed(result.error());
    return result.has_value();
  };
}

bool privileged_frame_may_load(std::string_view uri, std::string_view asset_host) {
  // Length and UTF-8 are checked before parsing. UTF-16 units never outnumber UTF-8 bytes, so with
  // equal limits the byte count is the one that decides.
  if (!within_bounds(uri, kFrameUriLimit, kFrameUriLimit)) return false;
  const auto parsed = url::parse(uri);
  if (!parsed || !parsed->username().empty() || !parsed->password().empty()) return false;
  if (parsed->href() == "about:blank") return true;
  return parsed->scheme() == "http" && parsed->host() == asset_host && !parsed->port();
}

}  // namespace nomvel::desktop
