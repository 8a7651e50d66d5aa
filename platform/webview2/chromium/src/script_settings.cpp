/*
 * Applies a view's settings to the objects that carry them out, all reached through a weak pointer
 * to the view's scripts. Script, web message and user agent values are also kept here, while the
 * error page and dialog switches live only in the navigation and dialogs objects and are read from
 * there. Once the scripts are gone or closed, the methods here fail with ERROR_INVALID_STATE and
 * change nothing.
 */
#include "script_settings.hpp"

#include "navigation.hpp"
#include "script_dialogs.hpp"
#include "scripting.hpp"

namespace nomvel::platform::webview2::chromium {

// Treats closed scripts like destroyed ones, so callers need a single null test; the returned
// shared_ptr keeps the scripts alive for the rest of the call.
std::shared_ptr<ViewScripts> ScriptSettings::live() {
  auto scripts = scripts_.lock();
  return scripts && !scripts->closed() ? scripts : nullptr;
}

Hr ScriptSettings::put_IsScriptEnabled(bool enabled) {
  auto scripts = live();
  if (!scripts) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // Only a change is passed on: putting true on a fresh view, where the value starts as true,
  // leaves the scripts untouched.
  if (enabled != script_enabled_) scripts->set_script_enabled(enabled);
  script_enabled_ = enabled;
  return S_OK;
}

Hr ScriptSettings::put_IsWebMessageEnabled(bool enabled) {
  auto scripts = live();
  if (!scripts) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // Takes effect from the next document on, as it does in WebView2.
  if (enabled != web_message_enabled_) scripts->set_web_message_enabled(enabled);
  web_message_enabled_ = enabled;
  return S_OK;
}

Hr ScriptSettings::put_AreHostObjectsAllowed(bool allowed) {
  if (!live()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // No host object is ever added to a page here, so there is nothing to withhold; the value is kept for read-back.
  host_objects_allowed_ = allowed;
  return S_OK;
}

Result<bool> ScriptSettings::get_IsBuiltInErrorPageEnabled() {
  auto scripts = live();
  auto navigation = scripts ? scripts->navigation() : nullptr;
  if (!navigation) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  return navigation->builtin_error_page();
}

Hr ScriptSettings::put_IsBuiltInErrorPageEnabled(bool enabled) {
  auto scripts = live();
  auto navigation = scripts ? scripts->navigation() : nullptr;
  if (!navigation) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  navigation->set_builtin_error_page(enabled);
  return S_OK;
}

Result<bool> ScriptSettings::get_AreDefaultScriptDialogsEnabled() {
  auto scripts = live();
  auto dialogs = scripts ? scripts->dialogs() : nullptr;
  if (!dialogs) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  return dialogs->enabled();
}

Hr ScriptSettings::put_AreDefaultScriptDialogsEnabled(bool enabled) {
  auto scripts = live();
  auto dialogs = scripts ? scripts->dialogs() : nullptr;
  if (!dialogs) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  dialogs->set_enabled(enabled);
  return S_OK;
}

Result<std::string> ScriptSettings::get_UserAgent() {
  auto scripts = live();
  if (!scripts) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // An empty user_agent_ means that no override is set, so after putting "X" and then "" this
  // reads the default again.
  return user_agent_.empty() ? scripts->default_user_agent() : user_agent_;
}

Hr ScriptSettings::put_UserAgent(std::string agent) {
  auto scripts = live();
  if (!scripts) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // Copied rather than moved, because agent is still needed for the call below.
  user_agent_ = agent;
  // Empty restores the browser's own agent.
  scripts->set_user_agent(std::move(agent));
  return S_OK;
}

}  // namespace nomvel::platform::webview2::chromium
