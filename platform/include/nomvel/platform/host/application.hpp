#pragma once
// The web-view application host, as far as start-up needs it: a builder that collects plugins (with their
// navigation hooks), private URI schemes, managed state, the invoke handler and the set-up hook, and the application
// it builds, which runs the set-up hook on the UI loop and then serves the loop until an exit is asked for. The
// host's dialog service shows message dialogs without waiting for them; its single-instance plugin hands a second
// launch's arguments to the running instance (single_instance.hpp).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/platform/host/invoke.hpp"
#include "nomvel/platform/host/invoke_context.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::platform {
class PollLoop;
}

namespace nomvel::platform::host {

// ---- Dialogs ------------------------------------------------------------------------------------------------------

enum class MessageKind : std::uint8_t { Info, Warning, Error };

struct MessageDialog {
  MessageKind kind = MessageKind::Info;
  std::string title;
  std::string message;
  // Two buttons with these labels, in the OK and the Cancel role; none: the single standard OK button.
  std::optional<std::pair<std::string, std::string>> ok_cancel_labels;
  friend bool operator==(const MessageDialog&, const MessageDialog&) = default;
};

struct DialogAnswer {
  enum class Kind : std::uint8_t { Ok, Cancel, Yes, No, Custom };
  Kind kind = Kind::Cancel;
  std::string custom;  // the chosen button's label, for Custom
  friend bool operator==(const DialogAnswer&, const DialogAnswer&) = default;
};

using DialogCompletion = std::move_only_function<void(DialogAnswer)>;

// Shows message dialogs. `show_message` returns at once; the completion runs once, on the service's own thread, when
// the person has closed the dialog.
class DialogService {
 public:
  virtual ~DialogService() = default;
  virtual void show_message(MessageDialog dialog, DialogCompletion completion) = 0;
};

// ---- Builder parts ------------------------------------------------------------------------------------------------

class Application;

// Whether the web view `label` may navigate to `url`; every plugin's hook must admit a navigation.
using NavigationHook = std::function<bool(std::string_view label, std::string_view url)>;

struct Plugin {
  std::string name;
  NavigationHook on_navigation;  // empty: the plugin has no say over navigations
};

struct SchemeRequest {
  std::string label;  // the requesting web view's
  std::string uri;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
};
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // Further headers, after Content-Type.
  std::vector<std::pair<std::string, std::string>> headers = {};
};
using SchemeResponder = std::move_only_function<void(SchemeResponse)>;
// Answers through the responder, now or later, on any thread.
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

using InvokeHandler =
    std::function<bool(std::string_view command, const InvokeContext& context, const InvokeBody& body)>;
// The program's dispatcher of the calls not addressed to a plugin: true when it took the call (and answers it through
// the call's resolver, now or later); false for a name it does not know, which the host answers "Command {} not
// found".
using InvokeDispatcher = std::function<bool(Invoke invoke)>;
// Whether the web view `label`, showing `page_url`, may call the plugin command `command` ("window|close").
using CapabilityCheck =
    std::function<bool(std::string_view label, std::string_view page_url, std::string_view command)>;
// A command of one of the host's own plugins; answers through the call's resolver.
using PluginCommand = std::function<void(Invoke invoke)>;
// The host's set-up hook: called once, on the UI loop, before the loop serves anything else. An error makes the
// host ask for exit code 1.
using SetUpHook = std::function<std::expected<void, std::string>(Application&)>;
// The single-instance callback: a later launch's arguments (its program path first), its working folder and its
// startup-notification ID (empty when it had none), on the UI loop of the running instance.
using SecondLaunchCallback = std::function<void(Application&, std::vector<std::string> arguments,
                                                std::string working_folder, std::string startup_id)>;

enum class RunEventKind : std::uint8_t {
  ExitRequested,  // an exit with `code` was asked for; the loop ends next
  Exit,           // the loop has ended with `code`
};
struct RunEvent {
  RunEventKind kind;
  int code = 0;
  // False for the exit the host asks for itself when its last window is gone.
  bool has_code = true;
};

// The host's terminal drain of its native windows: destroys them all once, in a fixed order, before the loop ends.
enum class TerminalDrainResult : std::uint8_t { Drained = 0, InProgress = 1, Failed = 2 };
using TerminalDrain = std::function<TerminalDrainResult()>;
inline constexpr std::string_view kDrainFailedAfterLastWindow =
    "host: native window registry failed terminal drain after last-window destruction";
inline constexpr std::string_view kDrainFailedOnExit = "host: native window registry failed an accepted terminal drain";
inline constexpr std::string_view kDrainFailedBeforeLoopEnd =
    "host: native window registry could not complete its terminal drain before event-loop destruction";
using RunEventHandler = std::function<void(Application&, const RunEvent&)>;

// What the builder needs of the process.
struct BuildContext {
  UiLoop& loop;
  // The same loop when it is the real-time one: the single-instance socket is then watched on it. Without it, the
  // owner calls Application::take_second_launches itself.
  PollLoop* watch_loop = nullptr;
  std::shared_ptr<DialogService> dialogs;
  // The application identifier, which names the single-instance folder.
  std::string identifier;
  // Where the single-instance lock and socket live (the user's runtime folder); none: the builder picks
  // $XDG_RUNTIME_DIR, or a folder of the user's own under /tmp.
  std::optional<std::string> runtime_folder;
  // This launch's arguments (program path first) and working folder, handed to a running instance.
  std::vector<std::string> arguments;
  std::string working_folder;
  // This launch's startup-notification ID (launch_startup_id), handed over beside the arguments.
  std::string startup_id = {};
};

// Another instance was running and has the arguments: this launch ends here, successfully.
struct ForwardedToRunningInstance {};

class SingleInstanceGuard;

// ---- The application ----------------------------------------------------------------------------------------------

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  UiLoop& loop() { return loop_; }
  ManagedState& state() { return manager_->state; }
  const std::shared_ptr<ApplicationManager>& manager() const { return manager_; }
  DialogService& dialogs() { return *dialogs_; }

  // Names of the plugins in the order they were added.
  std::vector<std::string> plugin_names() const;
  // Every plugin hook admits it (no hook: admitted).
  bool admit_navigation(std::string_view label, std::string_view url) const;
  // False when no invoke handler is set or it did not handle the command.
  bool invoke(std::string_view command, const InvokeContext& context, const InvokeBody& body) const;
  // Settles one call of the front-end: a plugin name passes the capability check first ("Command {} not allowed by
  // ACL") and then goes to the plugin's command; every other name goes to the program's dispatcher (or its invoke
  // handler), and one nobody takes is answered "Command {} not found".
  void dispatch(Invoke invoke) const;
  // The host's own plugins add their commands ("window|close"); false when the name is taken.
  bool add_plugin_command(std::string name, PluginCommand command);
  // The handler of a private scheme; null when the scheme is not registered.
  const SchemeHandler* scheme(std::string_view name) const;
  std::vector<std::string> scheme_names() const;

  // The typed events the set-up mounted on the live application, by name.
  void mount_events(std::vector<std::string> names) { events_ = std::move(names); }
  const std::vector<std::string>& mounted_events() const { return events_; }

  // Any thread: runs the closure on the UI loop; false (the closure dropped) once the loop is closed.
  bool post_to_main_thread(LoopClosure closure) { return loop_.post(std::move(closure)); }
  // UI loop only: tells the run-event handler, then ends the loop with `code`, unless the handler held the exit
  // back with prevent_exit while it saw the request.
  void request_exit(int code);
  // Inside the run-event handler's ExitRequested: the loop goes on.
  void prevent_exit() { exit_prevented_ = true; }
  // The last window is gone: asks the handler (an exit request without a code) and, unless it held the exit back,
  // drains the windows and ends the loop with 0.
  void request_exit_after_last_window();
  // The drain run at each of the three drain points (an accepted exit, the last window, the loop's end).
  void set_terminal_drain(TerminalDrain drain) { drain_ = std::move(drain); }

  // UI loop only. Runs the set-up hook, then serves the loop until an exit ends it; the handler sees the exit
  // request and the end. Answers the loop's code. The loop is closed then: later posts are refused.
  int run(RunEventHandler handler);

  // UI loop only: hands every launch that arrived whole at the single-instance socket to the callback; one still
  // arriving is read when more of it comes, without the loop waiting for it.
  void take_second_launches();

  // Windows-only calls the program makes through the host: the application user model id and the reason that holds
  // a shutdown back mean nothing here. Each writes one log line for the process and does nothing else.
  void set_app_user_model_id(std::string_view id);
  void set_shutdown_block_reason(std::string_view reason);

 private:
  friend class Builder;
  Application(UiLoop& loop, std::shared_ptr<DialogService> dialogs, std::shared_ptr<ApplicationManager> manager);

  UiLoop& loop_;
  std::shared_ptr<DialogService> dialogs_;
  std::shared_ptr<ApplicationManager> manager_;
  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  InvokeHandler invoke_;
  InvokeDispatcher dispatcher_;
  CapabilityCheck capability_;
  std::vector<std::pair<std::string, PluginCommand>> plugin_commands_;
  SetUpHook set_up_;
  SecondLaunchCallback second_launch_;
  bool exit_prevented_ = false;
  std::unique_ptr<SingleInstanceGuard> single_instance_;
  PollLoop* watch_loop_ = nullptr;
  std::uint64_t single_instance_watch_ = 0;
  // The loop's watches of the second launches still sending, and the timer that drops the one that runs out first.
  std::vector<std::uint64_t> launch_watches_;
  std::optional<LoopTimerId> launch_timer_;
  void unwatch_launches();
  std::vector<std::string> events_;
  RunEventHandler handler_;
  TerminalDrain drain_;
};

using BuildOutcome = std::variant<std::unique_ptr<Application>, ForwardedToRunningInstance>;

class Builder {
 public:
  Builder() = default;

  Builder& plugin(Plugin plugin);
  // Adds the single-instance plugin ("single-instance") with its callback.
  Builder& single_instance(SecondLaunchCallback callback);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    if (!manager_->state.manage(std::move(value))) note_error("state of one type is managed twice");
    return *this;
  }
  Builder& register_asynchronous_uri_scheme_protocol(std::string scheme, SchemeHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  // Takes the place of the invoke handler: the dispatcher gets each call whole, with its resolver.
  Builder& invoke_dispatcher(InvokeDispatcher dispatcher);
  // Without one, no plugin command is allowed.
  Builder& capability(CapabilityCheck check);
  Builder& setup(SetUpHook hook);

  // Builds the application, or answers the first fault of the builder ("plugin <name> is already registered",
  // "URI scheme <name> is already registered", the single-instance guard's error). With the single-instance plugin,
  // a launch that finds another instance running hands it the arguments and answers ForwardedToRunningInstance.
  std::expected<BuildOutcome, std::string> build(BuildContext context);

 private:
  void note_error(std::string error) {
    if (!error_) error_ = std::move(error);
  }

  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  std::shared_ptr<ApplicationManager> manager_ = std::make_shared<ApplicationManager>();
  InvokeHandler invoke_;
  InvokeDispatcher dispatcher_;
  CapabilityCheck capability_;
  SetUpHook set_up_;
  std::optional<SecondLaunchCallback> second_launch_;
  std::optional<std::string> error_;
};

}  // namespace nomvel::platform::host
