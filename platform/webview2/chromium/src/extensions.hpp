#pragma once
// The browser extensions of a browser's default profile: unpacked folders loaded over the DevTools pipe (the browser
// runs with --enable-unsafe-extension-debugging when the environment enables extensions). The protocol loads,
// lists and uninstalls; an extension switched off is uninstalled and kept here with its folder, and switching it
// on loads the folder again (the browser derives the id from the folder, so it keeps its id). Extensions load into
// the browser's default context only: the system gives each profile its own folder, and so its own browser.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

class ChromiumExtension;

class BrowserExtensions final : public Profile7, public std::enable_shared_from_this<BrowserExtensions> {
 public:
  BrowserExtensions(UiLoop& loop, cdp::Connection& connection) : loop_(loop), connection_(connection) {}

  Hr AddBrowserExtension(std::string extension_folder_path, ProfileAddBrowserExtensionCompleted completed) override;
  Hr GetBrowserExtensions(ProfileGetBrowserExtensionsCompleted completed) override;

  // For the extensions' own members.
  Hr enable(const std::shared_ptr<ChromiumExtension>& extension, bool enabled, BrowserExtensionEnableCompleted done);
  Hr remove(const std::shared_ptr<ChromiumExtension>& extension, BrowserExtensionRemoveCompleted done);

 private:
  // Loads `folder`; `loaded` gets the id, or nothing when the browser refused.
  void load(const std::string& folder, std::move_only_function<void(std::optional<std::string> id)> loaded);
  void post(std::move_only_function<void()> closure) { (void)loop_.post(std::move(closure)); }

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::map<std::string, std::shared_ptr<ChromiumExtension>, std::less<>> known_;  // by id
};

// A named profile's extensions: the browser loads extensions into its default context only, so a named profile
// holds none. Its listing is empty (a caller that checks what runs in the profile gets its true answer) and adding
// one is refused.
class NamedProfileExtensions final : public Profile7 {
 public:
  explicit NamedProfileExtensions(UiLoop& loop) : loop_(loop) {}
  Hr AddBrowserExtension(std::string extension_folder_path, ProfileAddBrowserExtensionCompleted completed) override;
  Hr GetBrowserExtensions(ProfileGetBrowserExtensionsCompleted completed) override;

 private:
  UiLoop& loop_;
};

class ChromiumExtension final : public BrowserExtension, public std::enable_shared_from_this<ChromiumExtension> {
 public:
  ChromiumExtension(std::weak_ptr<BrowserExtensions> owner, std::string id, std::string name, std::string folder)
      : owner_(std::move(owner)), id_(std::move(id)), name_(std::move(name)), folder_(std::move(folder)) {}
  Result<std::string> get_Id() override { return id_; }
  Result<std::string> get_Name() override { return name_; }
  Result<bool> get_IsEnabled() override { return enabled_; }
  Hr Remove(BrowserExtensionRemoveCompleted completed) override;
  Hr Enable(bool is_enabled, BrowserExtensionEnableCompleted completed) override;

  const std::string& folder() const { return folder_; }
  void set_name(std::string name) { name_ = std::move(name); }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool removed = false;

 private:
  std::weak_ptr<BrowserExtensions> owner_;
  std::string id_;
  std::string name_;
  std::string folder_;
  bool enabled_ = true;
};

}  // namespace nomvel::platform::webview2::chromium
