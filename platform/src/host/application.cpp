/*
 * Builds and runs the host application: a Builder gathers plugins, schemes and handlers, build
 * moves them into an Application, and run drives the main loop until it quits. Calls from pages
 * pass through dispatch, which puts plugin commands behind the capability check and gives the rest
 * to the dispatcher or the plain invoke handler. In single-instance mode build first tries to
 * become the running instance, and later launches then arrive through watches that end in
 * take_second_launches. An exit request raises an event, stops if the exit was prevented, then
 * drains and posts the quit.
 */
#include "nomvel/platform/host/application.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "nomvel/platform/host/single_instance.hpp"
#include "nomvel/platform/poll_loop.hpp"

namespace nomvel::platform::host {

Application::Application(UiLoop& loop, std::shared_ptr<DialogService> dialogs,
                         std::shared_ptr<ApplicationManager> manager)
    : loop_(loop), dialogs_(std::move(dialogs)), manager_(std::move(manager)) {}

// The watch callbacks hold a bare pointer to this object, so they are removed here, before the
// members, the single-instance guard among them, are destroyed.
Application::~Application() {
  unwatch_launches();
  if (watch_loop_ != nullptr && single_instance_watch_ != 0) watch_loop_->unwatch(single_instance_watch_);
}

// Drops the watches on launches still being received and the give-up timer, but leaves the watch
// on the listening socket. With nothing left to drop it does nothing.
void Application::unwatch_launches() {
  if (watch_loop_ != nullptr) {
    for (const std::uint64_t watch : launch_watches_) watch_loop_->unwatch(watch);
  }
  launch_watches_.clear();
  if (launch_timer_) (void)loop_.cancel_timer(*launch_timer_);
  launch_timer_.reset();
}

std::vector<std::string> Application::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& plugin : plugins_) names.push_back(plugin.name);
  return names;
}

// The first plugin that refuses ends the search, so later ones are not asked. A plugin without a
// hook counts as agreeing, and with no plugins the navigation passes.
bool Application::admit_navigation(std::string_view label, std::string_view url) const {
  return std::all_of(plugins_.begin(), plugins_.end(), [&](const Plugin& plugin) {
    return !plugin.on_navigation || plugin.on_navigation(label, url);
  });
}

bool Application::invoke(std::string_view command, const InvokeContext& context, const InvokeBody& body) const {
  return invoke_ && invoke_(command, context, body);
}

void Application::dispatch(Invoke invoke) const {
  // For "plugin:dialog|open" the part after the prefix, "dialog|open", is what the capability
  // check receives and what must equal a registered name in full. With no capability check set,
  // plugin commands are refused.
  if (const auto plugin = plugin_command_of(invoke.command)) {
    // The capability comes before anything of the plugin's own.
    if (!capability_ || !capability_(invoke.context.label(), invoke.page_url, *plugin)) {
      invoke.resolver.reject(command_not_allowed_text(invoke.command));
      return;
    }
    for (const auto& [name, command] : plugin_commands_) {
      if (name == *plugin) {
        // The plugin text is a view into invoke.command, so it must not be read once the call has
        // been moved away.
        command(std::move(invoke));
        return;
      }
    }
    invoke.resolver.reject(command_not_found_text(invoke.command));
    return;
  }
  // The host keeps its own copy of the resolver to answer a call nobody took.
  const InvokeResolver own = invoke.resolver;
  // Copied before the call is moved into the dispatcher, because the not-found text still needs
  // it.
  const std::string name = invoke.command;
  bool taken = false;
  if (dispatcher_) {
    taken = dispatcher_(std::move(invoke));
  } else if (invoke_) {
    taken = invoke_(invoke.command, invoke.context, invoke.body);
  }
  // If a handler answered and still returned false, this changes nothing: the resolver gives its
  // responder out once.
  if (!taken) own.reject(command_not_found_text(name));
}

bool Application::add_plugin_command(std::string name, PluginCommand command) {
  const bool taken =
      std::any_of(plugin_commands_.begin(), plugin_commands_.end(), [&](const auto& c) { return c.first == name; });
  if (taken) return false;
  plugin_commands_.emplace_back(std::move(name), std::move(command));
  return true;
}

// The pointer leads into the scheme list and holds only while that list is unchanged; null means
// no such scheme.
const SchemeHandler* Application::scheme(std::string_view name) const {
  for (const auto& [scheme, handler] : schemes_) {
    if (scheme == name) return &handler;
  }
  return nullptr;
}

std::vector<std::string> Application::scheme_names() const {
  std::vector<std::string> names;
  for (const auto& entry : schemes_) names.push_back(entry.first);
  return names;
}

namespace {

// One whole line, so that lines of other threads do not interleave with it.
void write_drain_failure(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

// The flag is cleared before the event, so that an earlier prevention cannot carry over into this
// request, and is read and cleared in one step after it.
void Application::request_exit(int code) {
  exit_prevented_ = false;
  if (handler_) handler_(*this, RunEvent{RunEventKind::ExitRequested, code});
  if (std::exchange(exit_prevented_, false)) return;
  if (drain_) {
    const TerminalDrainResult drained = drain_();
    // A drain reached from inside the drain leaves the exit to the outer one.
    if (drained == TerminalDrainResult::InProgress) return;
    // A failed drain never holds the exit back.
    if (drained == TerminalDrainResult::Failed) write_drain_failure(kDrainFailedOnExit);
  }
  loop_.post_quit(code);
}

void Application::request_exit_after_last_window() {
  exit_prevented_ = false;
  if (handler_) handler_(*this, RunEvent{RunEventKind::ExitRequested, 0, false});
  if (std::exchange(exit_prevented_, false)) return;
  if (drain_) {
    const TerminalDrainResult drained = drain_();
    if (drained == TerminalDrainResult::InProgress) return;
    if (drained == TerminalDrainResult::Failed) write_drain_failure(kDrainFailedAfterLastWindow);
  }
  loop_.post_quit(0);
}

// The handler is stored before the set-up hook runs, so that an exit requested by the hook, or by
// its failure, already reaches it.
int Application::run(RunEventHandler handler) {
  handler_ = std::move(handler);
  if (set_up_) {
    auto hook = std::exchange(set_up_, nullptr);
    // A failed set-up leaves nothing to serve: the host ends with the unsuccessful code.
    if (!hook(*this)) request_exit(1);
  }
  const int code = loop_.run();
  if (drain_ && drain_() == TerminalDrainResult::Failed) write_drain_failure(kDrainFailedBeforeLoopEnd);
  // Nothing reaches the main thread after the loop: a later post is refused and its closure dropped.
  loop_.close();
  if (handler_) handler_(*this, RunEvent{RunEventKind::Exit, code});
  return code;
}

// Collects the launches that are complete, renews the watches and the timer for those still
// arriving, and only then calls back, so the callback finds the bookkeeping up to date.
void Application::take_second_launches() {
  if (!single_instance_) return;
  auto ready = single_instance_->take_ready();
  // The connections still sending are watched afresh: each read may have finished or dropped some.
  unwatch_launches();
  if (watch_loop_ != nullptr) {
    for (const int fd : single_instance_->pending_fds()) {
      launch_watches_.push_back(watch_loop_->watch(PollLoop::Source{fd, [this] { take_second_launches(); }, {}}));
    }
  }
  if (const auto give_up = single_instance_->next_give_up()) {
    // Rounded up so that the timer is not set short of the deadline: 2.3 ms left gives 3 ms. A
    // deadline already past gives 1 ms rather than zero or less.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - std::chrono::steady_clock::now());
    launch_timer_ = loop_.start_timer(std::max(left, std::chrono::milliseconds(1)), [this] {
      // This timer has fired, so its id is forgotten before unwatch_launches could try to cancel
      // it.
      launch_timer_.reset();
      take_second_launches();
    });
  }
  for (auto& launch : ready) {
    if (second_launch_) {
      second_launch_(*this, std::move(launch.arguments), std::move(launch.working_folder),
                     std::move(launch.startup_id));
    }
  }
}

void Application::set_app_user_model_id(std::string_view) {
  static std::once_flag logged;
  std::call_once(logged, [] { std::fputs("host: the application user model id has no use on this platform\n", stderr); });
}

void Application::set_shutdown_block_reason(std::string_view) {
  static std::once_flag logged;
  std::call_once(logged, [] { std::fputs("host: a shutdown block reason has no use on this platform\n", stderr); });
}

Builder& Builder::plugin(Plugin plugin) {
  const bool taken = std::any_of(plugins_.begin(), plugins_.end(), [&](const Plugin& p) { return p.name == plugin.name; });
  if (taken) {
    note_error("plugin " + plugin.name + " is already registered");
  } else {
    plugins_.push_back(std::move(plugin));
  }
  return *this;
}

// Also registers a plugin name, so a second call notes a duplicate, though its callback has by
// then replaced the first.
Builder& Builder::single_instance(SecondLaunchCallback callback) {
  second_launch_ = std::move(callback);
  return plugin(Plugin{"single-instance", {}});
}

Builder& Builder::register_asynchronous_uri_scheme_protocol(std::string scheme, SchemeHandler handler) {
  const bool taken = std::any_of(schemes_.begin(), schemes_.end(), [&](const auto& s) { return s.first == scheme; });
  if (taken) {
    note_error("URI scheme " + scheme + " is already registered");
  } else {
    schemes_.emplace_back(std::move(scheme), std::move(handler));
  }
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::invoke_dispatcher(InvokeDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

Builder& Builder::capability(CapabilityCheck check) {
  capability_ = std::move(check);
  return *this;
}

Builder& Builder::setup(SetUpHook hook) {
  set_up_ = std::move(hook);
  return *this;
}

// Errors noted while chaining are returned only here, before a guard is acquired or a member is
// moved out.
std::expected<BuildOutcome, std::string> Builder::build(BuildContext context) {
  if (error_) return std::unexpected(*error_);
  if (!context.dialogs) return std::unexpected("the host has no dialog service");
  std::unique_ptr<SingleInstanceGuard> guard;
  if (second_launch_) {
    const std::string runtime = context.runtime_folder.value_or(default_runtime_folder(context.identifier));
    auto folder = single_instance_folder(runtime, context.identifier);
    if (!folder) return std::unexpected(folder.error());
    auto acquired = SingleInstanceGuard::acquire(
        *folder,
        LaunchMessage{std::move(context.arguments), std::move(context.working_folder), std::move(context.startup_id)});
    if (!acquired) return std::unexpected(acquired.error());
    // A null guard means that the launch went to the running instance, so no Application is made.
    if (!*acquired) return BuildOutcome(ForwardedToRunningInstance{});
    guard = std::move(*acquired);
  }
  std::unique_ptr<Application> app(new Application(context.loop, std::move(context.dialogs), std::move(manager_)));
  app->plugins_ = std::move(plugins_);
  app->schemes_ = std::move(schemes_);
  app->invoke_ = std::move(invoke_);
  app->dispatcher_ = std::move(dispatcher_);
  app->capability_ = std::move(capability_);
  app->set_up_ = std::move(set_up_);
  if (second_launch_) app->second_launch_ = std::move(*second_launch_);
  app->single_instance_ = std::move(guard);
  if (app->single_instance_ && context.watch_loop != nullptr) {
    // The pointer stays good when the unique_ptr is handed to the caller, since the object itself
    // does not move.
    Application* raw = app.get();
    app->watch_loop_ = context.watch_loop;
    app->single_instance_watch_ = context.watch_loop->watch(
        PollLoop::Source{app->single_instance_->listen_fd(), [raw] { raw->take_second_launches(); }, {}});
  }
  // A fresh manager, so that a later build from this Builder does not share the one just given
  // away.
  manager_ = std::make_shared<ApplicationManager>();
  return BuildOutcome(std::move(app));
}

}  // namespace nomvel::platform::host
