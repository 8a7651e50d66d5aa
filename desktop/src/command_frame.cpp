#include "nomvel/desktop/command_frame.hpp"

#include <cstdint>
#include <string>

#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/window_events.hpp"
#include "nomvel/ipc/lib.hpp"

namespace nomvel::desktop {

std::string empty_answer_json(EmptyAnswer empty) {
  switch (empty) {
    case EmptyAnswer::Null: return "null";
    case EmptyAnswer::False: return "false";
    case EmptyAnswer::EmptyList: return "[]";
    case EmptyAnswer::RefusedAdmission: return json::write(ipc::OperationAdmission{});
    case EmptyAnswer::UnknownStatus: return json::write(ipc::OperationStatus{ipc::operation_status::Unknown{}});
  }
  return "null";
}

std::optional<platform::host::WebviewWindow> read_command_caller(const CommandCall& call) {
  auto caller = platform::host::read_invoke_caller(call.context);
  if (!caller) {
    call.resolver.reject(platform::host::caller_refusal_text(caller.error()));
    return std::nullopt;
  }
  return std::move(*caller);
}

std::expected<NumberArgument, std::string> NumberArgument::read_argument(std::string_view text) {
  json::Reader reader(text, json::front_end);
  NumberArgument out;
  if (!reader.read_f64(out.value) || !reader.finish()) return std::unexpected(reader.error().message);
  return out;
}

std::expected<SecretTextArgument, std::string> SecretTextArgument::read_argument(std::string_view text) {
  json::Reader reader(text, json::ReadOptions{json::Rules::FrontEnd, true, platform::wiping_memory()});
  std::string_view decoded;
  if (!reader.read_string_view(decoded) || !reader.finish()) return std::unexpected(reader.error().message);
  return SecretTextArgument{platform::SecretText::copy_of(decoded)};
}

std::expected<Unsigned32Argument, std::string> Unsigned32Argument::read_argument(std::string_view text) {
  json::Reader reader(text, json::front_end);
  Unsigned32Argument out;
  if (!reader.read_unsigned(out.value, 0xFFFF'FFFFu, "u32") || !reader.finish()) {
    return std::unexpected(reader.error().message);
  }
  return out;
}

std::string missing_state_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " needs the managed state `" + std::string(key) +
         "`, which is not installed";
}

namespace {


template <class T>
bool checks_as(const CommandEntry& command, const DeclaredArgument& argument, const platform::host::InvokeBody& body,
               const platform::host::InvokeResolver& resolver) {
  const auto refused = [&](const std::string& text) {
    resolver.reject(text);
    return false;
  };
  if (argument.optional) {
    auto read = ipc::read_optional_command_argument<T>(command.name, argument.key, body);
    return read ? true : refused(read.error());
  }
  auto read = ipc::read_command_argument<T>(command.name, argument.key, body);
  return read ? true : refused(read.error());
}

}  // namespace

bool check_declared_arguments(const CommandEntry& command, const platform::host::InvokeBody& body,
                              const platform::host::InvokeResolver& resolver) {
  for (const DeclaredArgument& argument : command.arguments) {
    bool ok = true;
    switch (argument.reading) {
      case DeclaredArgument::Reading::Text: ok = checks_as<std::string>(command, argument, body, resolver); break;
      case DeclaredArgument::Reading::Flag: ok = checks_as<bool>(command, argument, body, resolver); break;
      case DeclaredArgument::Reading::Number: ok = checks_as<NumberArgument>(command, argument, body, resolver); break;
      case DeclaredArgument::Reading::Unsigned32:
        ok = checks_as<Unsigned32Argument>(command, argument, body, resolver);
        break;
      case DeclaredArgument::Reading::Value: {
        // A record whose reader lives with its command's body: here only its presence is required.
        if (!argument.optional && argument.key.empty()) {
          resolver.reject(ipc::nameless_argument_text(command.name));
          ok = false;
          break;
        }
        const auto found = ipc::find_command_argument(command.name, argument.key, body);
        if (!found) {
          resolver.reject(found.error());
          ok = false;
        } else if (!*found && !argument.optional) {
          resolver.reject(ipc::missing_argument_text(command.name, argument.key));
          ok = false;
        }
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

std::uint64_t invoking_window_of_command(const PrivilegedViewPolicy& policy, const PanelHostWindow* panel,
                                         std::string_view label, std::uint64_t unserved) {
  if (label == kPanelWebviewLabel) {
    // A panel that presents nothing still follows one window, so that its calls never fall to window 0.
    if (panel == nullptr) return unserved;
    return panel->panel_host_window().value_or(unserved);
  }
  return browser_window_for_label(policy.windows.get(), label).value_or(0);
}

namespace {

template <class T>
std::shared_ptr<T> state_of(const platform::host::InvokeContext& context) {
  const auto manager = context.app().manager;
  return manager ? manager->state.try_state<T>() : nullptr;
}

}  // namespace

std::uint64_t invoking_window_of_call(const CommandCall& call) {
  const auto panel = state_of<PanelHostWindow>(call.context);
  const auto manager = call.context.app().manager;
  const std::uint64_t unserved = manager ? panel_host_window_id(manager->state) : kMainBrowserWindow;
  return invoking_window_of_command(command_policy(call), panel.get(), call.context.label(), unserved);
}

app::ShellActorHandle window_scoped_shell(const CommandCall& call, const app::ShellActorHandle& shell) {
  return shell.window_scoped(invoking_window_of_call(call));
}

std::optional<app::ShellActorHandle> scoped_services_of_webview(platform::host::ManagedState& state,
                                                                std::string_view label) {
  const auto policy = state.try_state<PrivilegedViewPolicy>();
  static const PrivilegedViewPolicy fallback;
  const auto window = browser_window_for_label((policy ? *policy : fallback).windows.get(), label);
  if (!window) return std::nullopt;
  const auto services = state.try_state<AppServices>();
  if (!services) return std::nullopt;
  return services->shell.window_scoped(*window);
}

std::optional<app::ShellActorHandle> command_window_shell(const CommandCall& call) {
  if (!read_command_caller(call)) return std::nullopt;
  const auto services = injected_state<AppServices>(call, "shell");
  if (!services) return std::nullopt;
  return window_scoped_shell(call, services->shell);
}

const PrivilegedViewPolicy& command_policy(const CommandCall& call) {
  // Without a policy in state nothing but "main" is a browser window, as the policy itself falls back.
  static const PrivilegedViewPolicy fallback;
  const auto manager = call.context.app().manager;
  const PrivilegedViewPolicy* installed = manager ? manager->state.try_state<PrivilegedViewPolicy>().get() : nullptr;
  // The managed value lives as long as the application: the manager outlives every call.
  return installed ? *installed : fallback;
}

bool admit_command_caller(const CommandCall& call, InvokeCallerSet set) {
  if (admit_invoke_caller(command_policy(call), call.context, set, call.command.name)) return true;
  answer_empty(call);
  return false;
}

PendingOperationLedger* command_ledger(const CommandCall& call) {
  return state_of<PendingOperationLedger>(call.context).get();
}

OperationTokenCounter& command_token_counter(const CommandCall& call) {
  OperationTokenCounter* installed = state_of<OperationTokenCounter>(call.context).get();
  return installed ? *installed : process_operation_tokens();
}

void answer_empty(const CommandCall& call) { call.resolver.resolve(empty_answer_json(call.command.empty)); }

}  // namespace nomvel::desktop
