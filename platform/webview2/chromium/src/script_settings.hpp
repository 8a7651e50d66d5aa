#pragma once
// A view's settings. Those that change what a document may run or is told are built on the browser: scripts on or
// off, the page bridge, host objects (which never exist here) and the user agent. A setting whose effect the layer
// does not produce yet reads as the browser behaves (on) and refuses to be switched off (E_NOTIMPL) rather than
// answering a change it does not make.

#include <memory>
#include <string>

#include "keys.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

class ViewScripts;

class ScriptSettings final : public Settings, public Settings2, public Settings7, public Settings8 {
 public:
  explicit ScriptSettings(std::weak_ptr<ViewScripts> scripts) : scripts_(std::move(scripts)) {}

  Result<bool> get_IsScriptEnabled() override { return script_enabled_; }
  Hr put_IsScriptEnabled(bool enabled) override;
  Result<bool> get_IsWebMessageEnabled() override { return web_message_enabled_; }
  Hr put_IsWebMessageEnabled(bool enabled) override;
  Result<bool> get_AreHostObjectsAllowed() override { return host_objects_allowed_; }
  Hr put_AreHostObjectsAllowed(bool allowed) override;

  // Off, the page's dialogs are answered unseen (script_dialogs.hpp).
  Result<bool> get_AreDefaultScriptDialogsEnabled() override;
  Hr put_AreDefaultScriptDialogsEnabled(bool enabled) override;
  Result<bool> get_IsStatusBarEnabled() override { return true; }
  Hr put_IsStatusBarEnabled(bool enabled) override { return as_built(enabled); }
  // Kept for read-back: the browser's own ways into DevTools are closed whatever it says, and OpenDevToolsWindow
  // opens them on request.
  Result<bool> get_AreDevToolsEnabled() override { return devtools_enabled_; }
  Hr put_AreDevToolsEnabled(bool enabled) override {
    devtools_enabled_ = enabled;
    return S_OK;
  }
  Result<bool> get_AreDefaultContextMenusEnabled() override {
    return input_ ? input_->get_AreDefaultContextMenusEnabled() : true;
  }
  Hr put_AreDefaultContextMenusEnabled(bool enabled) override {
    return input_ ? input_->put_AreDefaultContextMenusEnabled(enabled) : as_built(enabled);
  }
  Result<bool> get_IsZoomControlEnabled() override { return input_ ? input_->get_IsZoomControlEnabled() : true; }
  Hr put_IsZoomControlEnabled(bool enabled) override {
    return input_ ? input_->put_IsZoomControlEnabled(enabled) : as_built(enabled);
  }
  // Without the built-in error page, a failed navigation leaves an empty document.
  Result<bool> get_IsBuiltInErrorPageEnabled() override;
  Hr put_IsBuiltInErrorPageEnabled(bool enabled) override;

  // ICoreWebView2Settings2.
  Result<std::string> get_UserAgent() override;
  Hr put_UserAgent(std::string agent) override;

  Result<Settings2*> as_Settings2() override { return this; }
  Result<Settings3*> as_Settings3() override { return offered<Settings3>(); }
  Result<Settings4*> as_Settings4() override {
    if (!preferences_) return std::unexpected(E_NOINTERFACE);
    return preferences_.get();
  }
  // The profile's stored preferences (profile_preferences.hpp).
  void set_preferences(std::shared_ptr<Settings4> preferences) { preferences_ = std::move(preferences); }
  Result<Settings5*> as_Settings5() override { return offered<Settings5>(); }
  Result<Settings6*> as_Settings6() override { return offered<Settings6>(); }
  // ICoreWebView2Settings7: the browser's PDF viewer has no switch for its toolbar, so its save and print buttons
  // stay. What they do still passes through the layer: a save is a DownloadStarting the view decides, a print opens
  // the print preview. The value is kept for read-back.
  Result<std::uint32_t> get_HiddenPdfToolbarItems() override { return hidden_pdf_items_; }
  Hr put_HiddenPdfToolbarItems(std::uint32_t items) override {
    hidden_pdf_items_ = items;
    return S_OK;
  }
  Result<Settings7*> as_Settings7() override { return this; }
  // ICoreWebView2Settings8: the browser has no reputation service to switch; the value is kept for read-back.
  Result<bool> get_IsReputationCheckingRequired() override { return reputation_required_; }
  Hr put_IsReputationCheckingRequired(bool required) override {
    reputation_required_ = required;
    return S_OK;
  }
  Result<Settings8*> as_Settings8() override { return this; }
  Result<Settings9*> as_Settings9() override { return offered<Settings9>(); }
  // The view's input emulations, which hold the settings of keys, zoom, pinch, swipe, regions and menus.
  void set_input(std::shared_ptr<InputSettings> input) { input_ = std::move(input); }

 private:
  static Hr as_built(bool enabled) { return enabled ? S_OK : E_NOTIMPL; }
  template <class Group>
  Result<Group*> offered() {
    if (!input_) return std::unexpected(E_NOINTERFACE);
    return static_cast<Group*>(input_.get());
  }
  std::shared_ptr<ViewScripts> live();

  std::weak_ptr<ViewScripts> scripts_;
  bool script_enabled_ = true;
  bool web_message_enabled_ = true;
  bool host_objects_allowed_ = true;
  std::string user_agent_;
  std::shared_ptr<InputSettings> input_;
  bool devtools_enabled_ = true;
  bool reputation_required_ = true;
  std::uint32_t hidden_pdf_items_ = 0;
  std::shared_ptr<Settings4> preferences_;
};

}  // namespace nomvel::platform::webview2::chromium
