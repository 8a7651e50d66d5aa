#pragma once
// A page's permission request as the web-view layer hands it to a view's prompt handler, its own deferral: denied
// until answered, the answer given when the deferral completes.

#include <string>
#include <utility>

#include "nomvel/platform/webview2/webview2.hpp"

namespace held_permission {

namespace wv = nomvel::platform::webview2;

class HeldPermissionRequest final : public wv::PermissionRequestedEventArgs, public wv::Deferral {
 public:
  explicit HeldPermissionRequest(std::string uri = "https://two.test/") : uri_(std::move(uri)) {}
  wv::PermissionState state = wv::PermissionState::DENY;
  int completed = 0;
  wv::Result<std::string> get_Uri() override { return uri_; }
  wv::Result<wv::PermissionKind> get_PermissionKind() override { return wv::PermissionKind::GEOLOCATION; }
  wv::Result<bool> get_IsUserInitiated() override { return true; }
  wv::Result<wv::PermissionState> get_State() override { return state; }
  wv::Hr put_State(wv::PermissionState given) override {
    state = given;
    return wv::S_OK;
  }
  wv::Result<bool> get_SavesInProfile() override { return false; }
  wv::Hr put_SavesInProfile(bool) override { return wv::S_OK; }
  wv::Result<std::shared_ptr<wv::Deferral>> GetDeferral() override { return std::unexpected(wv::E_NOTIMPL); }
  wv::Hr Complete() override {
    ++completed;
    return wv::S_OK;
  }

 private:
  std::string uri_;
};

}  // namespace held_permission
