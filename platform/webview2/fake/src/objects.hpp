/*
 * Plays WebView2's environment, profiles, controllers and views in memory, so that a host can be
 * tested without a browser. Calls come in through the abstract classes, and many first pass
 * FakeWorld::enter, where a test can make them fail. What the page does comes from the fake's own
 * methods, such as set_full_screen, which queue steps on the world's loop; the steps change fields
 * and then raise events. A controller owns its view, a view its environment and profile, and the
 * links back are weak. All of them refer to one FakeWorld, which must outlive them.
 */
#pragma once
// The fake's objects behind the abstract classes. Private to the fake: tests reach them through the interface and
// FakeWorld.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/platform/secret.hpp"
#include "nomvel/platform/webview2/accelerator_keys.hpp"
#include "nomvel/platform/webview2/context_menu.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/navigation_args.hpp"
#include "nomvel/platform/webview2/secret_devtools.hpp"

namespace nomvel::platform::webview2::fake {

class FakeController;
// Named ahead because the environment, the controller and the find object hold pointers or
// references to the view, whose class comes last.
class FakeWebView;

// The one answer for use after close, shared by the live() and set() helpers and by the methods
// that test closed_ themselves, so a caller can compare against a single value.
inline const Hr kClosedObject = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

template <class T>
Result<T*> offered(const FakeWorld& world, Interface group, T* self) {
  // The world is asked on every call, so withholding a group takes effect at the next as_ call,
  // while pointers given out earlier keep working. The pointer does not own anything: it is good
  // as long as the object it came from.
  if (world.withheld(group)) return std::unexpected(E_NOINTERFACE);
  return self;
}

// A deferral counted by the ledger. Complete() queues `on_complete`; destroyed uncompleted, it records the fault
// and queues `on_drop`, the member's refusing default.
class FakeDeferral final : public Deferral {
 public:
  // Takes both endings up front: exactly one of them fits a deferral's life, the first for a
  // completed one, the second for one let go without completion. The member name says which event
  // the deferral belongs to when the ledger records it.
  FakeDeferral(FakeWorld& world, std::string member, LoopClosure on_complete, LoopClosure on_drop)
      : loop_(world.loop()),
        ledger_(world.shared_ledger()),
        member_(std::move(member)),
        on_complete_(std::move(on_complete)),
        on_drop_(std::move(on_drop)) {}
  ~FakeDeferral() override;
  Hr Complete() override;

 private:
  // A plain reference, so the loop has to outlive each deferral a handler may still hold. The
  // ledger below is shared instead and lives as long as its last holder.
  UiLoop& loop_;
  std::shared_ptr<Ledger> ledger_;
  std::string member_;
  LoopClosure on_complete_;
  LoopClosure on_drop_;
  // Tells the destructor which way the deferral ended; while it is false, destruction counts as a
  // fault.
  bool completed_ = false;
};

// One request held until it is answered: with a response, or continued (no response). Exactly once.
class PausedRequest {
 public:
  using Answer = std::move_only_function<void(std::optional<WebResourceResponse>)>;
  // Ownership of the callback moves in here, so the request is the one place from which it can be
  // answered. An empty optional given to answer() means that the request goes on to its normal
  // source.
  PausedRequest(std::shared_ptr<Ledger> ledger, Answer answer)
      : ledger_(std::move(ledger)), answer_(std::move(answer)) {}
  ~PausedRequest();
  // A copy would be a second object able to answer the same request. Deleting the copy operations
  // also leaves the class without implicit moves, so a request that must change hands is held
  // through a pointer.
  PausedRequest(const PausedRequest&) = delete;
  PausedRequest& operator=(const PausedRequest&) = delete;
  void answer(std::optional<WebResourceResponse> response);

 private:
  std::shared_ptr<Ledger> ledger_;
  Answer answer_;
  // Guards the exactly-once rule, since the callback itself could be called again.
  bool answered_ = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Settings, profile, cookies.

class FakeSettings final : public Settings,
                           public Settings2,
                           public Settings3,
                           public Settings4,
                           public Settings5,
                           public Settings6,
                           public Settings7,
                           public Settings8,
                           public Settings9 {
 public:
  // Each view has a settings object of its own, so a put on one view does not change another. The
  // world is kept for the calls that a test may fail, withhold or make sticky.
  explicit FakeSettings(FakeWorld& world) : world_(world) {}

  // The getters read the field directly, without FakeWorld::enter, so they do not fail on an
  // injected error and are not counted as calls.
  Result<bool> get_IsScriptEnabled() override { return script_; }
  // A put names its member as text because one helper serves all the plain flags. The name is what
  // tells these calls apart for a test, so it has to match the method it stands in.
  Hr put_IsScriptEnabled(bool v) override { return put("put_IsScriptEnabled", script_, v); }
  Result<bool> get_IsWebMessageEnabled() override { return web_message_; }
  Hr put_IsWebMessageEnabled(bool v) override { return put("put_IsWebMessageEnabled", web_message_, v); }
  Result<bool> get_AreDefaultScriptDialogsEnabled() override { return dialogs_; }
  Hr put_AreDefaultScriptDialogsEnabled(bool v) override { return put("put_AreDefaultScriptDialogsEnabled", dialogs_, v); }
  Result<bool> get_IsStatusBarEnabled() override { return status_bar_; }
  Hr put_IsStatusBarEnabled(bool v) override { return put("put_IsStatusBarEnabled", status_bar_, v); }
  Result<bool> get_AreDevToolsEnabled() override { return devtools_; }
  Hr put_AreDevToolsEnabled(bool v) override { return put("put_AreDevToolsEnabled", devtools_, v); }
  Result<bool> get_AreDefaultContextMenusEnabled() override { return context_menus_; }
  Hr put_AreDefaultContextMenusEnabled(bool v) override {
    return put("put_AreDefaultContextMenusEnabled", context_menus_, v);
  }
  Result<bool> get_AreHostObjectsAllowed() override { return host_objects_; }
  Hr put_AreHostObjectsAllowed(bool v) override { return put("put_AreHostObjectsAllowed", host_objects_, v); }
  Result<bool> get_IsZoomControlEnabled() override { return zoom_control_; }
  Hr put_IsZoomControlEnabled(bool v) override { return put("put_IsZoomControlEnabled", zoom_control_, v); }
  Result<bool> get_IsBuiltInErrorPageEnabled() override { return error_page_; }
  Hr put_IsBuiltInErrorPageEnabled(bool v) override { return put("put_IsBuiltInErrorPageEnabled", error_page_, v); }

  Result<std::string> get_UserAgent() override { return user_agent_; }
  Hr put_UserAgent(std::string agent) override;
  Result<bool> get_AreBrowserAcceleratorKeysEnabled() override {
    // A sticky setting reads as true whatever was put: with accelerators_ false and the setting
    // sticky the answer is still true. This lets a test play a browser that accepts a put without
    // applying it, which a host notices only by reading the value back. The view's
    // browser_accelerators_enabled() uses this getter, so typed keys follow the sticky value too.
    return accelerators_ || world_.sticky(StickySetting::AreBrowserAcceleratorKeysEnabled);
  }
  Hr put_AreBrowserAcceleratorKeysEnabled(bool v) override {
    return put("put_AreBrowserAcceleratorKeysEnabled", accelerators_, v);
  }
  Result<bool> get_IsPasswordAutosaveEnabled() override {
    // The field starts false, so true here comes either from a put that was accepted or from the
    // world holding the setting on.
    return password_autosave_ || world_.sticky(StickySetting::IsPasswordAutosaveEnabled);
  }
  Hr put_IsPasswordAutosaveEnabled(bool v) override {
    // Goes through put_preference and not put, because this value belongs to the stored profile:
    // repeating the present value is fine, changing it is refused.
    return put_preference("put_IsPasswordAutosaveEnabled", password_autosave_, v);
  }
  Result<bool> get_IsGeneralAutofillEnabled() override {
    return general_autofill_ || world_.sticky(StickySetting::IsGeneralAutofillEnabled);
  }
  Hr put_IsGeneralAutofillEnabled(bool v) override {
    // The same rule as for password saving: with the field at false, putting false succeeds and
    // putting true answers E_ACCESSDENIED.
    return put_preference("put_IsGeneralAutofillEnabled", general_autofill_, v);
  }
  Result<bool> get_IsPinchZoomEnabled() override { return pinch_zoom_; }
  Hr put_IsPinchZoomEnabled(bool v) override { return put("put_IsPinchZoomEnabled", pinch_zoom_, v); }
  Result<bool> get_IsSwipeNavigationEnabled() override { return swipe_; }
  Hr put_IsSwipeNavigationEnabled(bool v) override { return put("put_IsSwipeNavigationEnabled", swipe_, v); }
  Result<std::uint32_t> get_HiddenPdfToolbarItems() override { return hidden_pdf_items_; }
  Hr put_HiddenPdfToolbarItems(std::uint32_t items) override;
  Result<bool> get_IsReputationCheckingRequired() override {
    // The third of the settings that can be sticky besides the accelerators and password saving is
    // autofill; this one differs from those two preferences in that its put is an ordinary one.
    return reputation_required_ || world_.sticky(StickySetting::IsReputationCheckingRequired);
  }
  Hr put_IsReputationCheckingRequired(bool v) override {
    return put("put_IsReputationCheckingRequired", reputation_required_, v);
  }
  Result<bool> get_IsNonClientRegionSupportEnabled() override { return non_client_region_; }
  Hr put_IsNonClientRegionSupportEnabled(bool v) override {
    return put("put_IsNonClientRegionSupportEnabled", non_client_region_, v);
  }

  // The template argument is spelled out so that `this` is converted to the right base before the
  // call. With several bases their addresses can differ, so the pointer must not be cast from
  // another group's pointer.
  Result<Settings2*> as_Settings2() override { return offered<Settings2>(world_, Interface::Settings2, this); }
  Result<Settings3*> as_Settings3() override { return offered<Settings3>(world_, Interface::Settings3, this); }
  Result<Settings4*> as_Settings4() override { return offered<Settings4>(world_, Interface::Settings4, this); }
  Result<Settings5*> as_Settings5() override { return offered<Settings5>(world_, Interface::Settings5, this); }
  Result<Settings6*> as_Settings6() override { return offered<Settings6>(world_, Interface::Settings6, this); }
  Result<Settings7*> as_Settings7() override { return offered<Settings7>(world_, Interface::Settings7, this); }
  Result<Settings8*> as_Settings8() override { return offered<Settings8>(world_, Interface::Settings8, this); }
  Result<Settings9*> as_Settings9() override { return offered<Settings9>(world_, Interface::Settings9, this); }

 private:
  // The field comes by reference, which lets one function write whichever flag the caller names.
  // Member and field must be passed as a pair: a mismatch would compile and change the wrong
  // setting.
  Hr put(std::string_view member, bool& field, bool value);
  // The profile's stored preferences, as the browser layer seeds them before its browser starts: putting the value
  // they hold succeeds, another one would only apply at the next start and is refused (E_ACCESSDENIED).
  Hr put_preference(std::string_view member, bool& field, bool value);

  FakeWorld& world_;
  // WebView2's defaults.
  bool script_ = true, web_message_ = true, dialogs_ = true, status_bar_ = true, devtools_ = true;
  bool context_menus_ = true, host_objects_ = true, zoom_control_ = true, error_page_ = true;
  bool accelerators_ = true;
  // Seeded off in every profile.
  bool password_autosave_ = false, general_autofill_ = false;
  bool pinch_zoom_ = true, swipe_ = true, non_client_region_ = false, reputation_required_ = true;
  std::uint32_t hidden_pdf_items_ = 0;
  std::string user_agent_;
};

// One manager belongs to a profile and is handed to all views of it, so a cookie set through one
// view is there for the others. It is shared because callers may keep it, and shared_from_this
// lets queued work keep it alive until the answer.
class FakeCookieManager final : public CookieManager, public std::enable_shared_from_this<FakeCookieManager> {
 public:
  explicit FakeCookieManager(FakeWorld& world) : world_(world) {}
  Result<Cookie> CreateCookie(std::string name, std::string value, std::string domain, std::string path) override;
  Hr AddOrUpdateCookie(Cookie cookie) override;
  Hr DeleteCookie(const Cookie& cookie) override;
  Hr DeleteAllCookies() override;
  Hr GetCookies(std::string uri, GetCookiesCompleted completed) override;
  Result<Cookie> CopyCookie(const Cookie& cookie) override;

  // The profile's store was deleted with its folder: it lists nothing, and writes answer ERROR_INVALID_STATE.
  void dispose() {
    // One way: nothing in this class sets the flag back. Setting it along with the clearing is
    // what separates a deleted store from one that is merely empty.
    disposed_ = true;
    cookies_.clear();
  }
  // Empties the store but leaves it in use, so cookies can be added again afterwards; dispose() is
  // the call that ends it.
  void clear() { cookies_.clear(); }
  // What a page at `url` reads from `document.cookie`: its cookies but the HttpOnly ones, "name=value; ...".
  std::string page_cookies(std::string_view url) const;

 private:
  FakeWorld& world_;
  std::vector<Cookie> cookies_;
  bool disposed_ = false;
};

// A profile's extensions: each added folder once, by its id.
struct FakeExtensionShelf {
  // The shelf owns its extensions, and they point back to it weakly, which avoids a cycle. The
  // word `class` here also declares the extension type, whose definition follows. The order is the
  // order of adding, and GetBrowserExtensions lists it so.
  std::vector<std::shared_ptr<class FakeBrowserExtension>> installed;
};

class FakeBrowserExtension final : public BrowserExtension,
                                   public std::enable_shared_from_this<FakeBrowserExtension> {
 public:
  // Building the object does not put it on the shelf: the caller does that. Until then, and after
  // a removal, Remove and Enable answer E_INVALIDARG because they look for the object in the
  // shelf's list.
  FakeBrowserExtension(FakeWorld& world, std::weak_ptr<FakeExtensionShelf> shelf, std::string id, std::string name)
      : world_(world), shelf_(std::move(shelf)), id_(std::move(id)), name_(std::move(name)) {}
  // Id and name are copies held by the object, so they can still be read after the extension was
  // removed or its profile is gone.
  Result<std::string> get_Id() override { return id_; }
  Result<std::string> get_Name() override { return name_; }
  Hr Remove(BrowserExtensionRemoveCompleted completed) override;
  Result<bool> get_IsEnabled() override { return enabled_; }
  Hr Enable(bool is_enabled, BrowserExtensionEnableCompleted completed) override;

 private:
  FakeWorld& world_;
  // Locked at each use. An empty result means that the profile's shelf no longer exists, which
  // Remove and Enable treat as the extension not being installed.
  std::weak_ptr<FakeExtensionShelf> shelf_;
  std::string id_;
  std::string name_;
  // A newly added extension is on. Adding the same folder again returns the existing object, so a
  // flag switched off earlier stays off.
  bool enabled_ = true;
};

// Holds what the views of one profile share: cookies, kept permissions, extensions and page
// storage. Views own it through shared pointers and its environment keeps it as well, so closing
// the last view does not lose the data while the environment lives.
class FakeProfile final : public Profile,
                          public Profile2,
                          public Profile4,
                          public Profile7,
                          public std::enable_shared_from_this<FakeProfile> {
 public:
  // `permissions`: the profile's kept settings, which outlive the browser unless the profile is private.
  FakeProfile(FakeWorld& world, std::weak_ptr<FakeEnvironment> environment, std::string name, bool in_private,
              std::shared_ptr<std::vector<PermissionSetting>> permissions)
      : world_(world),
        environment_(std::move(environment)),
        name_(std::move(name)),
        in_private_(in_private),
        cookies_(std::make_shared<FakeCookieManager>(world)),
        permissions_(std::move(permissions)) {
    // These extensions are there from the start, without any AddBrowserExtension call, and appear
    // in the first listing. The id serves as the name too. The shelf can be used here because its
    // member initializer has run before the constructor's body.
    for (const std::string& id : world.component_extensions()) {
      extensions_->installed.push_back(std::make_shared<FakeBrowserExtension>(world, extensions_, id, id));
    }
  }
  Result<Profile7*> as_Profile7() override { return offered<Profile7>(world_, Interface::Profile7, this); }
  // Profile7: an added folder's id is the same each time (the browser derives it from the folder's path); its name
  // is the folder's last component.
  Hr AddBrowserExtension(std::string extension_folder_path, ProfileAddBrowserExtensionCompleted completed) override;
  Hr GetBrowserExtensions(ProfileGetBrowserExtensionsCompleted completed) override;
  Result<std::string> get_ProfileName() override { return name_; }
  Result<bool> get_IsInPrivateModeEnabled() override { return in_private_; }
  Result<PreferredColorScheme> get_PreferredColorScheme() override { return scheme_; }
  // The same value as the getter above without the Result wrapper, for the fake's own code, which
  // has no error to handle.
  PreferredColorScheme scheme() const { return scheme_; }
  Hr put_PreferredColorScheme(PreferredColorScheme scheme) override {
    // The injected failure is taken before the field is written, so a failed put leaves the old
    // scheme in place. A successful one applies at once, without waiting for the loop.
    if (const Hr hr = world_.enter("put_PreferredColorScheme").at_call(); hr.failed()) return hr;
    scheme_ = scheme;
    return S_OK;
  }
  const std::shared_ptr<FakeCookieManager>& cookies() const { return cookies_; }
  Result<Profile2*> as_Profile2() override { return offered<Profile2>(world_, Interface::Profile2, this); }
  // Profile2 (browsing_data.cpp).
  Hr ClearBrowsingData(BrowsingDataKinds kinds, ClearBrowsingDataCompleted completed) override;
  Hr ClearBrowsingDataInTimeRange(BrowsingDataKinds kinds, double start_time, double end_time,
                                  ClearBrowsingDataCompleted completed) override;
  Hr ClearBrowsingDataAll(ClearBrowsingDataCompleted completed) override;
  Hr SetPermissionState(PermissionKind kind, std::string origin, PermissionState state,
                        SetPermissionStateCompleted completed) override;
  Hr GetNonDefaultPermissionSettings(GetNonDefaultPermissionSettingsCompleted completed) override;
  Result<Profile4*> as_Profile4() override { return offered<Profile4>(world_, Interface::Profile4, this); }
  // Empty when the profile keeps no decision for this kind and origin, which differs from a
  // decision that was kept.
  std::optional<PermissionState> kept(PermissionKind kind, std::string_view origin) const;
  // The pages' `localStorage` of one origin, kept until the profile's site storage is cleared.
  std::map<std::string, std::string>& local_storage(const std::string& origin) { return local_storage_[origin]; }

 private:
  Hr clear(std::string_view member, BrowsingDataKinds kinds, bool range, ClearBrowsingDataCompleted completed,
           std::string detail = {});

  FakeWorld& world_;
  // The environment owns its profiles, so a strong pointer back would keep both alive for good.
  std::weak_ptr<FakeEnvironment> environment_;
  std::string name_;
  bool in_private_;
  PreferredColorScheme scheme_ = PreferredColorScheme::AUTO;
  std::shared_ptr<FakeCookieManager> cookies_;
  // Shared with whoever created the profile, which is how the decisions can outlast this object. A
  // change made here is seen by all holders of the list.
  std::shared_ptr<std::vector<PermissionSetting>> permissions_;
  // Shared so that tasks already queued can finish with the shelf after the profile has gone. It
  // is created with the profile and the constructor fills it, so it is never null.
  std::shared_ptr<FakeExtensionShelf> extensions_ = std::make_shared<FakeExtensionShelf>();
  // local_storage() indexes this map with [], so asking for a new origin creates an empty store
  // for it. Adding other origins leaves a returned reference valid, as std::map does not move its
  // elements; erasing that origin or clearing the map ends it.
  std::map<std::string, std::map<std::string, std::string>> local_storage_;  // by origin
};

// ---------------------------------------------------------------------------------------------------------------
// Environment and controller.

class FakeEnvironment final : public Environment,
                              public Environment5,
                              public Environment7,
                              public Environment8,
                              public Environment10,
                              public Environment13,
                              public EnvironmentFind,
                              public std::enable_shared_from_this<FakeEnvironment> {
 public:
  FakeEnvironment(FakeWorld& world, std::string folder, EnvironmentOptions options);

  Hr CreateCoreWebView2Controller(HWND parent, CreateControllerCompleted completed) override;
  Result<WebResourceResponse> CreateWebResourceResponse(std::optional<std::string> content, int status_code,
                                                        std::string reason_phrase, std::string headers) override;
  Result<WebResourceRequest> CreateWebResourceRequest(std::string uri, std::string method,
                                                      std::optional<std::string> content,
                                                      std::string headers) override;
  Result<std::string> get_BrowserVersionString() override;
  Result<EventToken> add_NewBrowserVersionAvailable(EventHandler<Environment, EmptyEventArgs> handler) override {
    // Registered straight in the list, without FakeWorld::enter, so a test cannot inject a failure
    // into this call as it can for most of the view's events.
    return version_handlers_.add(std::move(handler));
  }
  Hr remove_NewBrowserVersionAvailable(EventToken token) override { return version_handlers_.remove(token); }
  Result<EventToken> add_BrowserProcessExited(
      EventHandler<Environment, BrowserProcessExitedEventArgs> handler) override {
    return exit_handlers_.add(std::move(handler));
  }
  Hr remove_BrowserProcessExited(EventToken token) override { return exit_handlers_.remove(token); }
  Result<std::string> get_UserDataFolder() override { return folder_; }
  Result<std::vector<ProcessInfo>> GetProcessInfos() override;
  Hr GetProcessExtendedInfos(GetProcessExtendedInfosCompleted completed) override;
  // Hands out plain defaults. The caller fills them in and passes them by value to
  // CreateCoreWebView2ControllerWithOptions, so later edits to its own copy change nothing.
  Result<ControllerOptions> CreateCoreWebView2ControllerOptions() override { return ControllerOptions{}; }
  Hr CreateCoreWebView2ControllerWithOptions(HWND parent, ControllerOptions options,
                                             CreateControllerCompleted completed) override;
  Result<FindOptions> CreateFindOptions() override { return FindOptions{}; }

  Result<Environment5*> as_Environment5() override {
    return offered<Environment5>(world_, Interface::Environment5, this);
  }
  Result<Environment7*> as_Environment7() override {
    return offered<Environment7>(world_, Interface::Environment7, this);
  }
  Result<Environment8*> as_Environment8() override {
    return offered<Environment8>(world_, Interface::Environment8, this);
  }
  Result<Environment10*> as_Environment10() override {
    return offered<Environment10>(world_, Interface::Environment10, this);
  }
  Result<EnvironmentFind*> as_EnvironmentFind() override {
    return offered<EnvironmentFind>(world_, Interface::EnvironmentFind, this);
  }
  Result<Environment13*> as_Environment13() override {
    return offered<Environment13>(world_, Interface::Environment13, this);
  }
  UiLoop& loop() override { return world_.loop(); }

  FakeWorld& world() { return world_; }
  const EnvironmentOptions& options() const { return options_; }
  // Becomes true when the browser has gone; the object itself stays, so callers holding it can
  // still ask for its folder and options.
  bool exited() const { return exited_; }
  const std::string& folder() const { return folder_; }
  std::uint32_t browser_process_id() const { return browser_pid_; }
  // The browser's exit: every view's ProcessFailed, then BrowserProcessExited.
  void exit(BrowserProcessExitKind kind);
  void set_browser_process_id(std::uint32_t process) { browser_pid_ = process; }
  void announce_new_version();

 private:
  // Takes the member's name as a parameter because two public methods create controllers, with and
  // without options, and each is to be told apart by the name it was called under.
  Hr create_controller(std::string_view member, HWND parent, ControllerOptions options,
                       CreateControllerCompleted completed);
  // Controllers made with the same profile name and privacy are meant to share one profile object,
  // and with it cookies and storage.
  std::shared_ptr<FakeProfile> profile(const ControllerOptions& options);

  FakeWorld& world_;
  std::string folder_;
  EnvironmentOptions options_;
  std::uint32_t browser_pid_;
  bool exited_ = false;
  HandlerList<Environment, BrowserProcessExitedEventArgs> exit_handlers_;
  HandlerList<Environment, EmptyEventArgs> version_handlers_;
  // Weak, because each view owns its environment: strong pointers in both directions would never
  // be released. An entry whose view has gone fails to lock and has to be skipped.
  std::vector<std::weak_ptr<FakeWebView>> views_;
  // The key is the name together with the private flag, so a private and an ordinary profile of
  // the same name are two entries with separate cookies. The pointers are strong: a profile stays
  // until its environment goes, even with no view open on it.
  std::map<std::pair<std::string, bool>, std::shared_ptr<FakeProfile>> profiles_;
};

// The window side of a view: place, visibility, zoom and keys live here, the document in the view
// it owns. Its getters and setters answer kClosedObject after Close(). Keys are posted to the loop
// with shared_from_this, so the controller must be held by a shared_ptr before a key is typed.
class FakeController final : public Controller,
                             public Controller2,
                             public Controller4,
                             public std::enable_shared_from_this<FakeController> {
 public:
  FakeController(FakeWorld& world, HWND parent, std::shared_ptr<FakeWebView> view, ControllerOptions options);

  Result<std::shared_ptr<WebView>> get_CoreWebView2() override;
  // live() makes the closed check, so a getter added here should return through it and not hand
  // out the field directly.
  Result<bool> get_IsVisible() override { return live(visible_); }
  Hr put_IsVisible(bool visible) override;
  Result<RECT> get_Bounds() override { return live(bounds_); }
  Hr put_Bounds(RECT bounds) override;
  Result<HWND> get_ParentWindow() override { return live(parent_); }
  Hr put_ParentWindow(HWND parent) override;
  Hr NotifyParentWindowPositionChanged() override;
  Hr MoveFocus(MoveFocusReason reason) override;
  Result<double> get_ZoomFactor() override {
    // The injected error is looked at before the closed state, so a test that fails this call gets
    // its own error even from a closed controller.
    if (const Hr hr = world_.enter("get_ZoomFactor").at_call(); hr.failed()) return std::unexpected(hr);
    return live(zoom_);
  }
  Hr put_ZoomFactor(double factor) override;
  Result<EventToken> add_ZoomFactorChanged(EventHandler<Controller, EmptyEventArgs> handler) override {
    // An injected failure returns before the handler is added, so nothing is left to remove.
    // Handlers are not refused for a closed controller at this point.
    if (const Hr hr = world_.enter("add_ZoomFactorChanged").at_call(); hr.failed()) return std::unexpected(hr);
    return zoom_handlers_.add(std::move(handler));
  }
  Hr remove_ZoomFactorChanged(EventToken token) override { return zoom_handlers_.remove(token); }
  Result<EventToken> add_AcceleratorKeyPressed(
      EventHandler<Controller, AcceleratorKeyPressedEventArgs> handler) override {
    if (const Hr hr = world_.enter("add_AcceleratorKeyPressed").at_call(); hr.failed()) return std::unexpected(hr);
    return key_handlers_.add(std::move(handler));
  }
  Hr remove_AcceleratorKeyPressed(EventToken token) override { return key_handlers_.remove(token); }
  Hr Close() override;
  Result<Color> get_DefaultBackgroundColor() override { return live(background_); }
  Hr put_DefaultBackgroundColor(Color color) override;
  Result<Controller2*> as_Controller2() override {
    return offered<Controller2>(world_, Interface::Controller2, this);
  }
  Result<bool> get_AllowExternalDrop() override { return live(allow_drop_); }
  // Stored at once and without an event: the value is only there to be read back.
  Hr put_AllowExternalDrop(bool allow) override { return set(allow_drop_, allow); }
  // Given without asking offered(), so this group is there even when the world withholds others.
  Result<Controller4*> as_Controller4() override { return static_cast<Controller4*>(this); }

  // A key typed while the view has the focus (keys.cpp).
  void type_key(KeyChord chord);
  // The user's zoom keys or wheel: a step in or out, or back to 100% (0).
  void zoom_by_user(int direction);

 private:
  // Sets the factor; ZoomFactorChanged follows on the loop when it changed.
  void change_zoom(double factor);
  template <class T>
  Result<T> live(const T& value) const {
    // The check comes first, so the last value is not readable after close even though the field
    // still holds it.
    if (closed_) return std::unexpected(kClosedObject);
    return value;
  }
  template <class T>
  Hr set(T& field, T value) {
    // A closed controller keeps its field unchanged and reports the failure to the caller.
    if (closed_) return kClosedObject;
    field = std::move(value);
    return S_OK;
  }

  // Tells the page where the view now is: the parent's screen position plus the bounds' corner.
  void tell_position();

  FakeWorld& world_;
  HWND parent_;
  // The owning link: the view lives at least as long as its controller, and type_key and
  // zoom_by_user use it without a null check. Callers who took the view from get_CoreWebView2 may
  // hold it longer.
  std::shared_ptr<FakeWebView> view_;
  bool closed_ = false;
  bool close_attempted_ = false;
  bool visible_ = true;
  RECT bounds_{};
  // 1.0 is 100%. The user's steps keep it between 0.25 and 5.0, and direction 0 returns it to
  // exactly this value.
  double zoom_ = 1.0;
  Color background_{255, 255, 255, 255};
  bool allow_drop_ = true;
  HandlerList<Controller, EmptyEventArgs> zoom_handlers_;
  HandlerList<Controller, AcceleratorKeyPressedEventArgs> key_handlers_;
};

// ---------------------------------------------------------------------------------------------------------------
// Find and downloads.

class FakeFind final : public Find {
 public:
  // The view owns this object through find_ and hands out shares of it, while the way back is a
  // plain reference. A caller may therefore keep the Find but must not call it after its view was
  // destroyed.
  FakeFind(FakeWorld& world, FakeWebView& view) : world_(world), view_(view) {}
  Hr Start(FindOptions options, FindStartCompleted completed) override;
  Hr FindNext() override {
    if (const Hr hr = world_.enter("FindNext").at_call(); hr.failed()) return hr;
    // Next and previous differ only in the sign passed to step(). The injected error is tested
    // before, so a failed call leaves the active match where it was.
    return step(1);
  }
  Hr FindPrevious() override {
    if (const Hr hr = world_.enter("FindPrevious").at_call(); hr.failed()) return hr;
    return step(-1);
  }
  Hr Stop() override;
  // Both values can be asked at any time, also before Start, when they are 0 matches and index -1.
  Result<std::int32_t> get_MatchCount() override { return count_; }
  Result<std::int32_t> get_ActiveMatchIndex() override { return active_; }
  Result<EventToken> add_MatchCountChanged(EventHandler<Find, EmptyEventArgs> handler) override {
    if (const Hr hr = world_.enter("add_MatchCountChanged").at_call(); hr.failed()) return std::unexpected(hr);
    return count_handlers_.add(std::move(handler));
  }
  Hr remove_MatchCountChanged(EventToken token) override { return count_handlers_.remove(token); }
  Result<EventToken> add_ActiveMatchIndexChanged(EventHandler<Find, EmptyEventArgs> handler) override {
    if (const Hr hr = world_.enter("add_ActiveMatchIndexChanged").at_call(); hr.failed()) return std::unexpected(hr);
    return index_handlers_.add(std::move(handler));
  }
  Hr remove_ActiveMatchIndexChanged(EventToken token) override { return index_handlers_.remove(token); }

 private:
  Hr step(int direction);
  // One place for both numbers, so that count and active index change together and a handler of
  // either event does not see half of an update.
  void show(std::int32_t count, std::int32_t active, bool started = false);

  FakeWorld& world_;
  FakeWebView& view_;
  std::int32_t count_ = 0;
  // -1 stands for no active match, which keeps index 0 free for the first one.
  std::int32_t active_ = -1;
  HandlerList<Find, EmptyEventArgs> count_handlers_;
  HandlerList<Find, EmptyEventArgs> index_handlers_;
};

class FakeDownload final : public DownloadOperation, public std::enable_shared_from_this<FakeDownload> {
 public:
  // `body`: the bytes of the address's route in the fake web, written to the result path when the download
  // completes; without a route there is nothing to write.
  FakeDownload(FakeWorld& world, std::string uri, std::int64_t total, std::optional<std::string> body)
      : world_(world), uri_(std::move(uri)), total_(total), body_(std::move(body)) {}
  // The operation's getters read the fields without a closed check or an injected failure, so they
  // keep answering after the download has ended.
  Result<std::string> get_Uri() override { return uri_; }
  Result<DownloadState> get_State() override { return state_; }
  Result<std::int64_t> get_BytesReceived() override { return received_; }
  Result<std::int64_t> get_TotalBytesToReceive() override { return total_; }
  Result<DownloadInterruptReason> get_InterruptReason() override { return reason_; }
  Result<std::string> get_ResultFilePath() override { return path_; }
  Hr Cancel() override;
  Hr Pause() override;
  Hr Resume() override;
  Result<bool> get_CanResume() override { return resumable_; }
  Result<EventToken> add_StateChanged(EventHandler<DownloadOperation, EmptyEventArgs> handler) override {
    // Not counted by the world. A handler is told of an end only if end() is called with
    // `announce`, so code relying on the event also depends on that argument.
    return state_handlers_.add(std::move(handler));
  }
  Hr remove_StateChanged(EventToken token) override { return state_handlers_.remove(token); }

  // Replaces the result path without touching the state. It must be set before completion, since
  // the body is written to the path held at that moment.
  void set_path(std::string path) { path_ = std::move(path); }
  // Scripted as a browser that pauses and resumes (this one answers both E_NOTIMPL otherwise).
  void make_resumable() { resumable_ = true; }
  // A cancel only counted: the download stops when the test says so.
  void hold_cancel() { cancel_held_ = true; }
  int cancel_calls() const { return cancel_calls_; }
  // Leaves IN_PROGRESS once: later calls change nothing. `announce` queues StateChanged.
  void end(DownloadState state, DownloadInterruptReason reason, bool announce);

 private:
  FakeWorld& world_;
  std::string uri_;
  std::int64_t total_;
  // An absent body and an empty one differ: the first has nothing to write, the second is a route
  // that served zero bytes.
  std::optional<std::string> body_;
  std::int64_t received_ = 0;
  // The starting state, and the only one that end() leaves; completed and interrupted downloads
  // stay as they are.
  DownloadState state_ = DownloadState::IN_PROGRESS;
  DownloadInterruptReason reason_ = DownloadInterruptReason::NONE;
  std::string path_;
  bool resumable_ = false;
  bool cancel_held_ = false;
  int cancel_calls_ = 0;
  HandlerList<DownloadOperation, EmptyEventArgs> state_handlers_;
};

// ---------------------------------------------------------------------------------------------------------------
// Web view.

class FakeReceiver final : public DevToolsProtocolEventReceiver {
 public:
  Result<EventToken> add_DevToolsProtocolEventReceived(
      EventHandler<WebView, DevToolsProtocolEventReceivedEventArgs> handler) override {
    return handlers_.add(std::move(handler));
  }
  Hr remove_DevToolsProtocolEventReceived(EventToken token) override { return handlers_.remove(token); }
  // Public because the view raises the events on it directly; the receiver only keeps handlers. It
  // does not know its event's name, which is the key under which the view stores it.
  HandlerList<WebView, DevToolsProtocolEventReceivedEventArgs> handlers_;
};

// A page as the host sees it. Navigation runs as a chain of queued steps on one Navigation object,
// which ends in a commit and a single NavigationCompleted, while the simpler page changes are one
// queued step each. The many bases are the versioned groups, reached through the as_ methods so
// that a test can withhold one. Queued work takes shared_from_this, so a view must be owned by a
// shared_ptr.
class FakeWebView final : public WebView,
                          public WebView_2,
                          public WebView_3,
                          public WebView_4,
                          public WebView_5,
                          public WebView_8,
                          public WebView_10,
                          public WebView_11,
                          public WebView_13,
                          public WebView_14,
                          public WebView_15,
                          public WebView_16,
                          public WebView_18,
                          public WebView_19,
                          public WebView_20,
                          public WebView_22,
                          public WebView_25,
                          public WebViewFind,
                          public DevToolsSession,
                          public SecretDevToolsSession,
                          public std::enable_shared_from_this<FakeWebView> {
 public:
  FakeWebView(FakeWorld& world, std::shared_ptr<FakeEnvironment> environment, std::shared_ptr<FakeProfile> profile);

  // WebView.
  Hr Navigate(std::string uri) override;
  Hr NavigateToString(std::string html) override;
  Hr Reload() override;
  Hr Stop() override;
  // Both directions share go_to_entry, with the distance in entries and the name the call is
  // counted under. GoBack from entry 2 therefore aims at entry 1, and GoForward from there at
  // entry 2 again.
  Hr GoBack() override { return go_to_entry(-1, "GoBack"); }
  Hr GoForward() override { return go_to_entry(1, "GoForward"); }
  Result<bool> get_CanGoBack() override { return live(history_index_ > 0); }
  // The index is -1 while the history is empty: going back needs -1 > 0 and going forward 0 < 0,
  // so both are false. At index 0 of two entries only forward is possible.
  Result<bool> get_CanGoForward() override { return live(history_index_ + 1 < std::ssize(history_)); }
  Result<std::string> get_Source() override { return live(source_); }
  Result<std::string> get_DocumentTitle() override { return live(title_); }
  Result<std::uint32_t> get_BrowserProcessId() override { return live(environment_->browser_process_id()); }
  Result<std::shared_ptr<Settings>> get_Settings() override {
    // Cast to the interface because live() returns the type it is given. The object is the view's
    // own and not a copy, so a put through it counts for this view at once.
    return live(std::static_pointer_cast<Settings>(settings_));
  }
  Hr OpenDevToolsWindow() override;

  Result<EventToken> add_NavigationStarting(EventHandler<WebView, NavigationStartingEventArgs> h) override {
    // registered() takes the name for the world's count, the list for this event and the handler.
    // Name and list are not checked against each other, so a wrong pair would register the handler
    // for another event without any error.
    return registered("add_NavigationStarting", starting_, std::move(h));
  }
  // Removing goes straight to the list: it works on a closed view too and is not counted.
  Hr remove_NavigationStarting(EventToken t) override { return starting_.remove(t); }
  Result<EventToken> add_ContentLoading(EventHandler<WebView, ContentLoadingEventArgs> h) override {
    return registered("add_ContentLoading", content_loading_, std::move(h));
  }
  Hr remove_ContentLoading(EventToken t) override { return content_loading_.remove(t); }
  Result<EventToken> add_SourceChanged(EventHandler<WebView, SourceChangedEventArgs> h) override {
    return registered("add_SourceChanged", source_changed_, std::move(h));
  }
  Hr remove_SourceChanged(EventToken t) override { return source_changed_.remove(t); }
  Result<EventToken> add_HistoryChanged(EventHandler<WebView, EmptyEventArgs> h) override {
    // The same check as in registered(), written out here: an injected error returns before the
    // handler joins the list.
    if (const Hr hr = world_.enter("add_HistoryChanged").at_call(); hr.failed()) return std::unexpected(hr);
    return history_changed_.add(std::move(h));
  }
  Hr remove_HistoryChanged(EventToken t) override { return history_changed_.remove(t); }
  Result<EventToken> add_DocumentTitleChanged(EventHandler<WebView, EmptyEventArgs> h) override {
    return registered("add_DocumentTitleChanged", title_changed_, std::move(h));
  }
  Hr remove_DocumentTitleChanged(EventToken t) override { return title_changed_.remove(t); }
  Result<EventToken> add_NavigationCompleted(EventHandler<WebView, NavigationCompletedEventArgs> h) override {
    return registered("add_NavigationCompleted", completed_, std::move(h));
  }
  Hr remove_NavigationCompleted(EventToken t) override { return completed_.remove(t); }
  Result<EventToken> add_NewWindowRequested(EventHandler<WebView, NewWindowRequestedEventArgs> h) override {
    return registered("add_NewWindowRequested", new_window_, std::move(h));
  }
  Hr remove_NewWindowRequested(EventToken t) override { return new_window_.remove(t); }
  Result<EventToken> add_WindowCloseRequested(EventHandler<WebView, EmptyEventArgs> h) override {
    return registered("add_WindowCloseRequested", close_requested_, std::move(h));
  }
  Hr remove_WindowCloseRequested(EventToken t) override { return close_requested_.remove(t); }
  Result<EventToken> add_ProcessFailed(EventHandler<WebView, ProcessFailedEventArgs> h) override {
    return registered("add_ProcessFailed", process_failed_, std::move(h));
  }
  Hr remove_ProcessFailed(EventToken t) override { return process_failed_.remove(t); }
  Result<EventToken> add_WebMessageReceived(EventHandler<WebView, WebMessageReceivedEventArgs> h) override {
    return registered("add_WebMessageReceived", web_message_, std::move(h));
  }
  Hr remove_WebMessageReceived(EventToken t) override { return web_message_.remove(t); }
  Result<EventToken> add_FrameNavigationStarting(EventHandler<WebView, NavigationStartingEventArgs> h) override {
    // Added without a call to the world, so this registration can be neither counted nor made to
    // fail by a test.
    return frame_starting_.add(std::move(h));
  }
  Hr remove_FrameNavigationStarting(EventToken t) override { return frame_starting_.remove(t); }
  Result<EventToken> add_PermissionRequested(EventHandler<WebView, PermissionRequestedEventArgs> h) override {
    return registered("add_PermissionRequested", permission_, std::move(h));
  }
  Hr remove_PermissionRequested(EventToken t) override { return permission_.remove(t); }
  Result<bool> get_ContainsFullScreenElement() override { return live(full_screen_); }
  Result<EventToken> add_ContainsFullScreenElementChanged(EventHandler<WebView, EmptyEventArgs> h) override {
    return registered("add_ContainsFullScreenElementChanged", full_screen_changed_, std::move(h));
  }
  Hr remove_ContainsFullScreenElementChanged(EventToken t) override { return full_screen_changed_.remove(t); }
  Result<EventToken> add_ClientCertificateRequested(
      EventHandler<WebView, ClientCertificateRequestedEventArgs> h) override {
    return registered("add_ClientCertificateRequested", client_certificate_, std::move(h));
  }
  Hr remove_ClientCertificateRequested(EventToken t) override { return client_certificate_.remove(t); }
  Result<EventToken> add_BasicAuthenticationRequested(
      EventHandler<WebView, BasicAuthenticationRequestedEventArgs> h) override {
    return registered("add_BasicAuthenticationRequested", basic_auth_, std::move(h));
  }
  Hr remove_BasicAuthenticationRequested(EventToken t) override { return basic_auth_.remove(t); }
  Result<EventToken> add_ServerCertificateErrorDetected(
      EventHandler<WebView, ServerCertificateErrorDetectedEventArgs> h) override {
    return registered("add_ServerCertificateErrorDetected", certificate_error_, std::move(h));
  }
  Hr remove_ServerCertificateErrorDetected(EventToken t) override { return certificate_error_.remove(t); }
  Hr ClearServerCertificateErrorActions(ClearServerCertificateErrorActionsCompleted completed) override;
  Hr ShowPrintUI(PrintDialogKind kind) override;
  Result<EventToken> add_LaunchingExternalUriScheme(
      EventHandler<WebView, LaunchingExternalUriSchemeEventArgs> h) override {
    return registered("add_LaunchingExternalUriScheme", external_scheme_, std::move(h));
  }
  Hr remove_LaunchingExternalUriScheme(EventToken t) override { return external_scheme_.remove(t); }
  Result<EventToken> add_SaveAsUIShowing(EventHandler<WebView, SaveAsUIShowingEventArgs> h) override {
    return registered("add_SaveAsUIShowing", save_as_, std::move(h));
  }
  Hr remove_SaveAsUIShowing(EventToken t) override { return save_as_.remove(t); }
  Hr ShowSaveAsUI(ShowSaveAsUICompleted completed) override;

  Hr ExecuteScript(std::string script, ExecuteScriptCompleted completed) override;
  Hr AddScriptToExecuteOnDocumentCreated(std::string script, AddScriptCompleted completed) override;
  Hr RemoveScriptToExecuteOnDocumentCreated(std::string id) override;

  Hr AddWebResourceRequestedFilter(std::string uri, WebResourceContext context) override;
  Hr RemoveWebResourceRequestedFilter(std::string uri, WebResourceContext context) override;
  Hr AddWebResourceRequestedFilterWithRequestSourceKinds(std::string uri, WebResourceContext context,
                                                         WebResourceRequestSourceKinds kinds) override;
  Hr RemoveWebResourceRequestedFilterWithRequestSourceKinds(std::string uri, WebResourceContext context,
                                                            WebResourceRequestSourceKinds kinds) override;
  Result<EventToken> add_WebResourceRequested(EventHandler<WebView, WebResourceRequestedEventArgs> h) override {
    return registered("add_WebResourceRequested", resource_requested_, std::move(h));
  }
  Hr remove_WebResourceRequested(EventToken t) override {
    // The one removal on the view that passes through the world. When a test makes it fail, the
    // handler stays registered and goes on receiving requests, so the caller has to keep its
    // token.
    if (const Hr hr = world_.enter("remove_WebResourceRequested").at_call(); hr.failed()) return hr;
    return resource_requested_.remove(t);
  }

  Hr CapturePreview(CapturePreviewImageFormat format, std::shared_ptr<CaptureStream> stream,
                    CapturePreviewCompleted completed) override;

  // The view is its own protocol session. The reference is therefore good only while the view
  // exists, and no separate object has to be kept.
  DevToolsSession& devtools() override { return *this; }
  Hr CallDevToolsProtocolMethod(std::string method, std::string params_json,
                                CallDevToolsProtocolMethodCompleted completed) override;
  // Recorded and answered as the ordinary call: the fake keeps what it was sent for the tests to read.
  Hr CallDevToolsProtocolMethodWithSecret(std::string method, std::string_view params_json,
                                          CallDevToolsProtocolMethodCompleted completed) override {
    return CallDevToolsProtocolMethod(std::move(method), std::string(params_json), std::move(completed));
  }
  Result<std::shared_ptr<DevToolsProtocolEventReceiver>> GetDevToolsProtocolEventReceiver(
      std::string event_name) override;

  // Versioned groups.
  Result<std::shared_ptr<CookieManager>> get_CookieManager() override {
    // The manager belongs to the profile, so views of one profile return the same object. A caller
    // that kept it can use it after this view was closed, though asking the closed view for it
    // again fails.
    return live(std::static_pointer_cast<CookieManager>(profile_->cookies()));
  }
  Result<std::shared_ptr<Environment>> get_Environment() override {
    // The caller shares ownership, so a kept result keeps the environment, and with it all its
    // profiles, in memory.
    return live(std::static_pointer_cast<Environment>(environment_));
  }
  Result<EventToken> add_DownloadStarting(EventHandler<WebView, DownloadStartingEventArgs> h) override {
    return registered("add_DownloadStarting", download_starting_, std::move(h));
  }
  Hr remove_DownloadStarting(EventToken t) override { return download_starting_.remove(t); }
  Hr NavigateWithWebResourceRequest(WebResourceRequest request) override;
  Result<std::shared_ptr<Profile>> get_Profile() override {
    return live(std::static_pointer_cast<Profile>(profile_));
  }
  Result<std::shared_ptr<Find>> get_Find() override { return live(std::static_pointer_cast<Find>(find_)); }
  Result<EventToken> add_IsMutedChanged(EventHandler<WebView, EmptyEventArgs> h) override {
    return registered("add_IsMutedChanged", muted_changed_, std::move(h));
  }
  Hr remove_IsMutedChanged(EventToken t) override { return muted_changed_.remove(t); }
  Result<bool> get_IsMuted() override {
    // Counted, unlike most plain getters of the view, so a test can make this read fail; that
    // error comes before the one for a closed view.
    if (const Hr hr = world_.enter("get_IsMuted").at_call(); hr.failed()) return std::unexpected(hr);
    return live(muted_);
  }
  Hr put_IsMuted(bool muted) override;
  Result<EventToken> add_IsDocumentPlayingAudioChanged(EventHandler<WebView, EmptyEventArgs> h) override {
    return registered("add_IsDocumentPlayingAudioChanged", playing_audio_changed_, std::move(h));
  }
  Hr remove_IsDocumentPlayingAudioChanged(EventToken t) override { return playing_audio_changed_.remove(t); }
  Result<bool> get_IsDocumentPlayingAudio() override { return live(playing_audio_); }
  Result<EventToken> add_ContextMenuRequested(EventHandler<WebView, ContextMenuRequestedEventArgs> h) override {
    return registered("add_ContextMenuRequested", context_menu_, std::move(h));
  }
  Hr remove_ContextMenuRequested(EventToken t) override { return context_menu_.remove(t); }
  Result<EventToken> add_FaviconChanged(EventHandler<WebView, EmptyEventArgs> h) override {
    return registered("add_FaviconChanged", favicon_changed_, std::move(h));
  }
  Hr remove_FaviconChanged(EventToken t) override { return favicon_changed_.remove(t); }
  Result<std::string> get_FaviconUri() override { return live(favicon_uri_); }
  Hr GetFavicon(FaviconImageFormat format, GetFaviconCompleted completed) override;
  Hr TrySuspend(TrySuspendCompleted completed) override;
  Hr Resume() override;
  Result<bool> get_IsSuspended() override { return live(suspended_); }
  Result<MemoryUsageTargetLevel> get_MemoryUsageTargetLevel() override { return live(memory_level_); }
  Hr put_MemoryUsageTargetLevel(MemoryUsageTargetLevel level) override;
  // The view's number, unique in the world, unless the test has every frame answer 0.
  Result<std::uint32_t> get_FrameId() override {
    // The cast keeps the low 32 bits of a 64-bit number, so ids are distinct up to that range.
    // When zeroed, the host has to manage without telling frames apart by id.
    return live(world_.frame_ids_zeroed() ? 0u : static_cast<std::uint32_t>(number_));
  }

  // Each of these pairs an interface with its own entry in the world's list, and both must name
  // the same group. They have no closed check: a closed view still hands out its groups, and the
  // members behind them report the closed state.
  Result<WebView_2*> as_WebView_2() override { return offered<WebView_2>(world_, Interface::WebView_2, this); }
  Result<WebView_3*> as_WebView_3() override { return offered<WebView_3>(world_, Interface::WebView_3, this); }
  Result<WebView_4*> as_WebView_4() override { return offered<WebView_4>(world_, Interface::WebView_4, this); }
  Result<WebView_5*> as_WebView_5() override { return offered<WebView_5>(world_, Interface::WebView_5, this); }
  Result<WebView_8*> as_WebView_8() override { return offered<WebView_8>(world_, Interface::WebView_8, this); }
  Result<WebView_11*> as_WebView_11() override { return offered<WebView_11>(world_, Interface::WebView_11, this); }
  Result<WebView_15*> as_WebView_15() override { return offered<WebView_15>(world_, Interface::WebView_15, this); }
  Result<WebView_10*> as_WebView_10() override { return offered<WebView_10>(world_, Interface::WebView_10, this); }
  Result<WebView_13*> as_WebView_13() override { return offered<WebView_13>(world_, Interface::WebView_13, this); }
  Result<WebView_14*> as_WebView_14() override { return offered<WebView_14>(world_, Interface::WebView_14, this); }
  Result<WebView_16*> as_WebView_16() override { return offered<WebView_16>(world_, Interface::WebView_16, this); }
  Result<WebView_18*> as_WebView_18() override { return offered<WebView_18>(world_, Interface::WebView_18, this); }
  Result<WebView_19*> as_WebView_19() override { return offered<WebView_19>(world_, Interface::WebView_19, this); }
  Result<WebView_20*> as_WebView_20() override { return offered<WebView_20>(world_, Interface::WebView_20, this); }
  Result<WebView_22*> as_WebView_22() override { return offered<WebView_22>(world_, Interface::WebView_22, this); }
  Result<WebView_25*> as_WebView_25() override { return offered<WebView_25>(world_, Interface::WebView_25, this); }
  Result<WebViewFind*> as_WebViewFind() override {
    return offered<WebViewFind>(world_, Interface::WebViewFind, this);
  }

  // --- The fake's side.
  FakeWorld& world() { return world_; }
  // Fixed for the view's life and used in notes such as "view 3 key vk=80 ctrl outcome=page", so
  // lines of several views can be told apart.
  std::uint64_t number() const { return number_; }
  std::uint32_t renderer_process_id() const { return renderer_pid_; }
  bool closed() const { return closed_; }
  const std::string& document_body() const { return body_; }
  const std::vector<ServedRequest>& served() const { return served_; }
  std::vector<std::string> document_scripts() const;
  const std::vector<std::string>& executed_scripts() const { return executed_scripts_; }
  void close();
  // Whether its controller shows it: the page reads document.visibilityState from it, as in the browser.
  void set_visible(bool visible);
  // Where the page is on the screen (screenX, screenY).
  void set_screen_position(win32::POINT position) { screen_ = position; }
  // What a capture shows: the view's size, filled with its default background (the fake draws no page).
  void set_surface(RECT bounds, Color background) {
    // Called from outside with both values at once, because a capture needs the size and the
    // colour of the same moment. No event follows.
    surface_ = bounds;
    background_ = background;
  }
  void browser_exited();
  void crash_renderer();
  void fail_process(ProcessFailedKind kind);
  void hang_renderer();
  void recover_renderer();
  void page_request(std::string uri, WebResourceContext context, std::string method,
                    WebResourceRequestSourceKinds source);
  void page_request(WebResourceRequest request, WebResourceContext context, WebResourceRequestSourceKinds source);
  void post_web_message(nlohmann::json message);
  // The answer of the layer itself to a protocol method no test scripted; none for the rest.
  std::optional<std::expected<nlohmann::json, CdpError>> answer_protocol(const CdpCall& call);
  void raise_cdp_event(const std::string& name, std::string params_json);
  // A new execution context in the top document (isolated when `world` is not empty); its id.
  std::int64_t context_created(const std::string& world);
  // Derived from the number, so it stays the same over all navigations: view 3 always answers
  // "frame-3".
  std::string main_frame_id() const { return "frame-" + std::to_string(number_); }
  void request_window_close();
  void open_window(std::string uri, bool user_initiated);
  void emit_cdp_event(const std::string& name, std::string params_json);
  void start_download(std::string uri, std::int64_t total_bytes);
  void navigate_frame(std::string uri);
  void request_permission(std::string uri, PermissionKind kind, bool user_initiated);
  void request_basic_authentication(std::string uri, std::string challenge);
  void request_client_certificate(std::string host, std::int32_t port);
  void detect_server_certificate_error(std::string uri, WebErrorStatus status, std::string certificate_pem);
  void launch_external_uri_scheme(std::string uri, std::string initiating_origin, bool user_initiated);
  void show_save_as_ui();
  // The page's full-screen element, its sound, its icon and its context menu (emulations.cpp).
  void set_full_screen(bool full_screen);
  void set_playing_audio(bool playing);
  void change_favicon(std::string uri);
  void open_context_menu(ContextMenuHit hit);
  Hr choose_menu_item(std::string_view name);
  // A reference to the live list: it fills when a menu is shown and empties when an item is
  // chosen. A test that wants to compare later should copy it.
  const std::vector<std::string>& shown_menu() const { return shown_menu_; }
  // Asks through the getter and not the field, so a sticky setting counts as on even after it was
  // put to false. Should the getter fail, the browser's default of true applies. type_key uses the
  // answer to choose between "browser" and "swallowed".
  bool browser_accelerators_enabled() const { return settings_->get_AreBrowserAcceleratorKeysEnabled().value_or(true); }
  // When this is off, zoom_by_user returns without a change and without an event, and that
  // includes the way back to 100%.
  bool zoom_control_enabled() const { return settings_->get_IsZoomControlEnabled().value_or(true); }
  // SaveAsUIShowing and what follows; `completed` (if any) gets the result.
  void save_as(std::shared_ptr<CountedCompletion<Hr, SaveAsUIResult>> completed);
  // Writes the page's markup to `path`.
  SaveAsUIResult write_page(const std::string& path);
  void open_script_dialog(std::string type, std::move_only_function<void(std::optional<std::string>)> answered);
  void note(std::string line);
  // Queues `step` on the loop with this view kept alive; it does not run once the view is closed.
  void queue(std::move_only_function<void(FakeWebView&)> step);

 private:
  // The state of one navigation, from its start to its end. It is shared because queued steps hold
  // it while the view may already have moved on to another; each step can then tell from the
  // object whether it still matters. Fields that belong to one way of starting stay empty for the
  // others.
  struct Navigation {
    std::uint64_t id = 0;
    std::string uri;
    // Present even for an empty text, so navigating to an empty string is not mistaken for a
    // navigation to an address.
    std::optional<std::string> html;  // NavigateToString
    std::string headers;              // NavigateWithWebResourceRequest
    // An index into history_, set when an existing entry is visited again. Without it the
    // navigation is an ordinary one and does not refer to an earlier entry.
    std::optional<std::size_t> history_entry;  // GoBack/GoForward
    // Kept as SecretText and not as a string like its neighbours. It belongs to the current
    // address only, so it must not be carried along when the address changes.
    SecretText credentials;  // the "user:password" a handler gave for its current address
    bool challenged = false;
    bool redirected = false;
    int hops = 0;
    // Once set, current() is false even while nav_ still points here, so steps that were queued
    // before the end do not act any more.
    bool ended = false;
    bool allowed = false;  // its NavigationStarting let it go: under way until it commits or ends
  };
  using Nav = std::shared_ptr<Navigation>;
  // A script whose answer is postponed. Three lists of the view hold such entries, each for
  // another reason. Moving one out of its list does not answer it: the completion has to be called
  // or dropped by whoever takes it.
  struct HeldScript {
    std::string script;
    std::string document;
    std::shared_ptr<CountedCompletion<Hr, std::string>> completion;
  };

  template <class T>
  Result<T> live(T value) const {
    // The argument is evaluated before the closed check, so an expression passed in must still be
    // valid on a closed view. It is passed by value, which suits the temporary pointers and flags
    // given here.
    if (closed_) return std::unexpected(kClosedObject);
    return value;
  }
  // A handler registration, counted as a call of `member` (so a test can fail it and see where it came).
  template <class List, class Handler>
  Result<EventToken> registered(std::string_view member, List& list, Handler handler) {
    // The world is asked first, and on failure the list stays as it was. The list is a template
    // parameter because each event has its own argument type.
    if (const Hr hr = world_.enter(member).at_call(); hr.failed()) return std::unexpected(hr);
    return list.add(std::move(handler));
  }
  Hr begin(std::string_view member, std::shared_ptr<Navigation> nav);
  // True for one navigation at most. If a second one starts and replaces nav_, the first fails the
  // pointer comparison, and its queued steps can see that they are out of date. The flag covers
  // the other case, a navigation that has ended without a successor.
  bool current(const Nav& nav) const { return nav == nav_ && !nav->ended; }
  void then(const Nav& nav, std::move_only_function<void(FakeWebView&, const Nav&)> step);
  void step_starting(const Nav& nav);
  void step_request(const Nav& nav);
  void continue_document(const Nav& nav);
  void deliver(const Nav& nav, const Route& route);
  // At a commit of a web origin: the kinds decided ahead, from the profile's kept settings or the handlers.
  void decide_permissions(const std::string& url);
  // A document behind authentication, or one whose certificate fails, asks the view's handlers first.
  void challenge_document(const Nav& nav, const Route& route);
  void certificate_failure(const Nav& nav, const Route& route);
  void commit(const Nav& nav, int status, std::string body, std::optional<WebErrorStatus> failure);
  // The one NavigationCompleted of `nav`: raised now, or queued.
  void finish(const Nav& nav, bool success, WebErrorStatus status, int http_status, bool queued);
  void answer_script(std::string script, const std::shared_ptr<CountedCompletion<Hr, std::string>>& done);
  // Answers waiting scripts with one result for all, so an outcome that ends the wait, such as a
  // failure, reaches each caller and leaves none pending.
  void release_held(Hr hr);
  // The scripts made while navigations were under way, once none is: failed when a new document committed
  // meanwhile, else answered by the document they were made for.
  void release_in_flight(bool committed);
  // A suspended view wakes before it serves any other call.
  void wake();
  // The liveness probe of a hung renderer: reported once the view has been visible and hung that long.
  void probe_unresponsive();
  // Raises WebResourceRequested for a request that a filter matches; false when none does.
  bool intercept(WebResourceRequest request, WebResourceContext context, PausedRequest::Answer answer,
                 WebResourceRequestSourceKinds source = WebResourceRequestSourceKinds::DOCUMENT);
  bool filtered(std::string_view uri, WebResourceContext context, WebResourceRequestSourceKinds source) const;
  void serve_page_request(std::string uri, WebResourceContext context, std::optional<WebResourceResponse> response);
  // `delta` is relative to history_index_, and the member name is carried along so that a failure
  // can be injected for back and forward separately.
  Hr go_to_entry(int delta, std::string_view member);
  bool same_document(std::string_view uri) const;
  void step_within_document(std::string uri);

  FakeWorld& world_;
  // A strong pointer, so a view keeps its browser environment alive even when the host has
  // released its own. The environment refers back weakly through views_.
  std::shared_ptr<FakeEnvironment> environment_;
  std::shared_ptr<FakeProfile> profile_;
  // Settings and find belong to this view alone, while the profile above may serve several views.
  std::shared_ptr<FakeSettings> settings_;
  std::shared_ptr<FakeFind> find_;
  const std::uint64_t number_;
  const std::uint32_t renderer_pid_;
  bool visible_ = true;
  win32::POINT screen_{};
  RECT surface_{};
  Color background_{255, 255, 255, 255};
  // The capture's picture in `format`; none when it cannot be encoded.
  std::optional<std::string> surface_picture(CapturePreviewImageFormat format) const;
  bool closed_ = false;
  bool crashed_ = false;
  bool hung_ = false;
  bool hang_reported_ = false;
  std::uint64_t hang_probe_ = 0;  // the probe timer that counts; an earlier one that fires does nothing
  bool suspended_ = false;
  MemoryUsageTargetLevel memory_level_ = MemoryUsageTargetLevel::NORMAL;

  std::string source_ = "about:blank";
  std::string title_ = "about:blank";
  std::string body_;
  std::vector<NavigationEntry> history_;
  // The position in history_, with -1 for no entry yet. It is signed for that reason, and
  // comparisons with the history's size use std::ssize. Otherwise it stays between 0 and the last
  // entry, and the can-go checks of the view and of the context menu rely on it.
  std::ptrdiff_t history_index_ = -1;
  std::int64_t next_entry_id_ = 0;
  std::uint64_t next_navigation_id_ = 0;
  // The latest navigation, which current() compares against. It may be one that has already ended,
  // so a non-null pointer alone does not mean that something is loading.
  Nav nav_;
  std::vector<HeldScript> held_;   // waiting for an unresponsive renderer
  std::vector<HeldScript> stale_;  // delivered after the next navigation
  std::vector<HeldScript> in_flight_;  // made while a navigation was under way, held until none is
  std::vector<std::pair<std::string, std::string>> document_scripts_;  // (id, script)
  std::vector<std::string> executed_scripts_;  // every ExecuteScript, in call order
  std::uint64_t next_script_id_ = 0;
  // Two filters are equal only when address text, context and source kinds all agree. The pattern
  // is compared as written, without its wildcard meaning, so removing a filter takes the same
  // three values that added it.
  struct Filter {
    std::string uri;
    WebResourceContext context = WebResourceContext::ALL;
    WebResourceRequestSourceKinds kinds = WebResourceRequestSourceKinds::DOCUMENT;
    friend bool operator==(const Filter&, const Filter&) = default;
  };
  std::vector<Filter> filters_;
  std::vector<ServedRequest> served_;
  // One receiver for each protocol event name, shared with the callers who asked for it. The
  // transparent comparison lets a name be looked up without building a std::string first.
  std::map<std::string, std::shared_ptr<FakeReceiver>, std::less<>> receivers_;
  // The caller session's Runtime domain: while on, every new context (a document's, an isolated world's) is told.
  bool caller_runtime_ = false;
  std::int64_t next_context_id_ = 0;

  // A separate list for each event. A token is meaningful only to the list that gave it, so each
  // remove method must use the same list as its add method.
  HandlerList<WebView, NavigationStartingEventArgs> starting_;
  HandlerList<WebView, ContentLoadingEventArgs> content_loading_;
  HandlerList<WebView, SourceChangedEventArgs> source_changed_;
  HandlerList<WebView, EmptyEventArgs> history_changed_;
  HandlerList<WebView, EmptyEventArgs> title_changed_;
  HandlerList<WebView, NavigationCompletedEventArgs> completed_;
  HandlerList<WebView, NewWindowRequestedEventArgs> new_window_;
  HandlerList<WebView, EmptyEventArgs> close_requested_;
  HandlerList<WebView, ProcessFailedEventArgs> process_failed_;
  HandlerList<WebView, WebMessageReceivedEventArgs> web_message_;
  HandlerList<WebView, WebResourceRequestedEventArgs> resource_requested_;
  HandlerList<WebView, DownloadStartingEventArgs> download_starting_;
  HandlerList<WebView, NavigationStartingEventArgs> frame_starting_;
  HandlerList<WebView, PermissionRequestedEventArgs> permission_;
  HandlerList<WebView, ClientCertificateRequestedEventArgs> client_certificate_;
  HandlerList<WebView, BasicAuthenticationRequestedEventArgs> basic_auth_;
  HandlerList<WebView, ServerCertificateErrorDetectedEventArgs> certificate_error_;
  HandlerList<WebView, LaunchingExternalUriSchemeEventArgs> external_scheme_;
  HandlerList<WebView, SaveAsUIShowingEventArgs> save_as_;
  std::uint64_t next_frame_navigation_id_ = 0;

  // Shared by the handler's choice and the test's choice of a menu item. It acts at once, so
  // callers must already be on the loop or in the test's own turn.
  void run_menu_command(const ContextMenuCommand& command, const ContextMenuHit& hit);
  // This flag and playing_audio_ are written inside queued steps, so the getters answer the old
  // value until the loop has run.
  bool full_screen_ = false;
  // Written directly by put_IsMuted, before its event is queued: a caller reads its own change at
  // once, while handlers hear of it later.
  bool muted_ = false;
  bool playing_audio_ = false;
  bool saving_ = false;  // a Save As is on its way, from its call until its result
  // Compared before each change, so announcing the same address twice raises one event. When it is
  // empty, GetFavicon has nothing to look up and answers E_FAIL.
  std::string favicon_uri_;
  std::vector<std::string> shown_menu_;  // the layer's own menu while it is open, by item name
  // Has a value exactly while the layer's menu is open, and is set and reset together with
  // shown_menu_. This tells an open menu that has no named items from no menu at all. The hit is a
  // snapshot from the right-click, so a later navigation does not change what the chosen command
  // acts on.
  std::optional<ContextMenuHit> shown_hit_;
  HandlerList<WebView, EmptyEventArgs> full_screen_changed_;
  HandlerList<WebView, EmptyEventArgs> muted_changed_;
  HandlerList<WebView, EmptyEventArgs> playing_audio_changed_;
  HandlerList<WebView, EmptyEventArgs> favicon_changed_;
  // Raised with arguments that can outlive the raise, because a handler may postpone its decision.
  // The menu's outcome comes through the callbacks of those arguments and not from the raise
  // itself.
  HandlerList<WebView, ContextMenuRequestedEventArgs> context_menu_;
  // Keyed by both parts, so one origin has a separate entry for each kind it was decided for, and
  // deciding one kind leaves the others alone.
  std::map<std::pair<std::string, PermissionKind>, PermissionState> applied_;  // by origin and kind

 public:
  // An empty result means that nothing was applied for this pair; it does not mean that the
  // permission was denied.
  std::optional<PermissionState> applied_permission(const std::string& origin, PermissionKind kind) const;
};

// These go from the interface a test holds to the fake behind it, so they are meant for objects
// that this fake created. The counterpart for controllers is local to the source that uses it.
FakeWebView& fake_of(WebView& view);
FakeEnvironment& fake_of(Environment& environment);
FakeDownload& fake_of(DownloadOperation& operation);

// The scheme a page's `matchMedia("(prefers-color-scheme: dark|light)").matches` asks about; none for other scripts.
std::optional<PreferredColorScheme> color_scheme_query(std::string_view script);
// The answer of a page's `localStorage.getItem('key')` or `localStorage.setItem('key', 'value')` on `storage`; none
// for other scripts.
std::optional<std::string> local_storage_script(std::string_view script, std::map<std::string, std::string>& storage);

// WebView2's wildcard rule for request filters: '*' matches any run of characters, everything else itself.
bool wildcard_match(std::string_view pattern, std::string_view text);
// The URL without its fragment.
std::string_view without_fragment(std::string_view url);

}  // namespace nomvel::platform::webview2::fake
