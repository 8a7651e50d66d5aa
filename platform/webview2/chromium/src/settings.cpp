/*
 * Implements the Settings interface over a shared Navigation object. The switch for the built-in
 * error page is passed straight through to Navigation in both directions, so no second copy of its
 * state exists here. The remaining getters and setters answer with a fixed error and change
 * nothing, and so do the casts to later interface groups.
 */
#include "settings.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

class ChromiumSettings final : public Settings {
 public:
  explicit ChromiumSettings(std::shared_ptr<Navigation> navigation) : navigation_(std::move(navigation)) {}

  // Without the built-in error page, a failed navigation leaves an empty document.
  Result<bool> get_IsBuiltInErrorPageEnabled() override { return navigation_->builtin_error_page(); }
  // Reports S_OK unconditionally, since set_builtin_error_page's outcome is not consulted. A
  // following get reads the value back from Navigation.
  Hr put_IsBuiltInErrorPageEnabled(bool enabled) override {
    navigation_->set_builtin_error_page(enabled);
    return S_OK;
  }

  // From here on a getter carries E_NOTIMPL as the error of its Result, while the matching setter
  // ignores its argument and returns the same code directly. A caller thus sees that the value was
  // not stored.
  Result<bool> get_IsScriptEnabled() override { return std::unexpected(E_NOTIMPL); }
  Hr put_IsScriptEnabled(bool) override { return E_NOTIMPL; }
  Result<bool> get_IsWebMessageEnabled() override { return std::unexpected(E_NOTIMPL); }
  Hr put_IsWebMessageEnabled(bool) override { return E_NOTIMPL; }
  Result<bool> get_AreDefaultScriptDialogsEnabled() override { return std::unexpected(E_NOTIMPL); }
  Hr put_AreDefaultScriptDialogsEnabled(bool) override { return E_NOTIMPL; }
  Result<bool> get_IsStatusBarEnabled() override { return std::unexpected(E_NOTIMPL); }
  Hr put_IsStatusBarEnabled(bool) override { return E_NOTIMPL; }
  Result<bool> get_AreDevToolsEnabled() override { return std::unexpected(E_NOTIMPL); }
  Hr put_AreDevToolsEnabled(bool) override { return E_NOTIMPL; }
  Result<bool> get_AreDefaultContextMenusEnabled() override { return std::unexpected(E_NOTIMPL); }
  Hr put_AreDefaultContextMenusEnabled(bool) override { return E_NOTIMPL; }
  Result<bool> get_AreHostObjectsAllowed() override { return std::unexpected(E_NOTIMPL); }
  Hr put_AreHostObjectsAllowed(bool) override { return E_NOTIMPL; }
  Result<bool> get_IsZoomControlEnabled() override { return std::unexpected(E_NOTIMPL); }
  Hr put_IsZoomControlEnabled(bool) override { return E_NOTIMPL; }
  // A cast fails with E_NOINTERFACE instead of handing out a null pointer, so callers must test
  // the Result before using it.
  Result<Settings2*> as_Settings2() override { return std::unexpected(E_NOINTERFACE); }
  Result<Settings3*> as_Settings3() override { return std::unexpected(E_NOINTERFACE); }
  Result<Settings4*> as_Settings4() override { return std::unexpected(E_NOINTERFACE); }
  Result<Settings5*> as_Settings5() override { return std::unexpected(E_NOINTERFACE); }
  Result<Settings6*> as_Settings6() override { return std::unexpected(E_NOINTERFACE); }
  Result<Settings7*> as_Settings7() override { return std::unexpected(E_NOINTERFACE); }
  Result<Settings9*> as_Settings9() override { return std::unexpected(E_NOINTERFACE); }

 private:
  // Shared ownership keeps the Navigation alive for as long as a caller holds these settings.
  std::shared_ptr<Navigation> navigation_;
};

}  // namespace

std::shared_ptr<Settings> make_settings(std::shared_ptr<Navigation> navigation) {
  return std::make_shared<ChromiumSettings>(std::move(navigation));
}

}  // namespace nomvel::platform::webview2::chromium
