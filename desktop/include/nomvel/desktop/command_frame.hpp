#pragma once
// The frame every synchronous command wrapper follows, one step at a time: read the calling web view, look up the
// managed state it needs, decode the front-end's arguments in their declared order, work out the window the command
// concerns, admit the caller, check bounds and identifiers, act, answer. Each step that fails answers the call
// itself (failure for the host-level steps, the command's empty value for a refused caller or identifier), so a
// wrapper only stops when a step hands back nothing. Every path answers exactly once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/ipc/arguments.hpp"
#include "nomvel/ipc/front_end_invocation.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/host/invoke.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::desktop {

class PendingOperationLedger;
class OperationTokenCounter;

// What a command answers when it does nothing: a refused caller or identifier, or a command whose body is not
// built yet.
enum class EmptyAnswer : std::uint8_t {
  Null,              // null
  False,             // false
  EmptyList,         // []
  RefusedAdmission,  // {"operation_id":null,"accepted":false}
  UnknownStatus,     // {"state":"unknown"}
};
std::string empty_answer_json(EmptyAnswer empty);

// One JSON argument as its command declares it.
struct DeclaredArgument {
  enum class Reading : std::uint8_t { Text, Flag, Number, Unsigned32, Value };
  std::string name;  // snake_case, as declared
  std::string key;   // the camelCase key the front-end sends it under
  Reading reading = Reading::Value;
  bool optional = false;  // a missing key or null reads as absent
};

// A 64-bit number argument, under the JSON reader's own rules and message.
struct NumberArgument {
  double value = 0;
  static std::expected<NumberArgument, std::string> read_argument(std::string_view text);
};
// A text that is a secret (a provider's key): decoded in wiping memory straight into the secret's one allocation,
// so no copy of it outlives the reading.
struct SecretTextArgument {
  platform::SecretText text;
  static std::expected<SecretTextArgument, std::string> read_argument(std::string_view text);
};
// An unsigned 32-bit argument, held wider.
struct Unsigned32Argument {
  std::uint64_t value = 0;
  static std::expected<Unsigned32Argument, std::string> read_argument(std::string_view text);
};

struct CommandCall;
// A synchronous command's wrapper: answers the call through its resolver before it returns.
using CommandWrapper = void (*)(const CommandCall& call);

// One command of the dispatch table.
struct CommandEntry {
  std::string name;
  bool asynchronous = false;
  std::vector<DeclaredArgument> arguments;  // in declared order
  EmptyAnswer empty = EmptyAnswer::Null;
  CommandWrapper wrapper = nullptr;  // synchronous commands
};

// One synchronous call as the dispatcher hands it to a wrapper; everything it refers to outlives the call.
struct CommandCall {
  const CommandEntry& command;
  const platform::host::InvokeContext& context;
  const platform::host::InvokeBody& body;
  const platform::host::InvokeResolver& resolver;
  // The front-end's invocation of an asynchronous command that came through the typed-command builder, else null.
  const ipc::HeldFrontEndInvocation* invocation = nullptr;
};

// The browser window that the overlay panel serves now, as the window chrome keeps it.
class PanelHostWindow {
 public:
  virtual ~PanelHostWindow() = default;
  virtual std::optional<std::uint64_t> panel_host_window() const = 0;
};

// ---- The steps --------------------------------------------------------------------------------------------------

// Step 1: the calling web view; when it is not a web-view window the call is answered with the host's failure.
std::optional<platform::host::WebviewWindow> read_command_caller(const CommandCall& call);

// Step 2: a value of managed state, named `key` in the failure that answers the call when it is missing.
std::string missing_state_text(std::string_view command, std::string_view key);
template <class T>
std::shared_ptr<T> injected_state(const CommandCall& call, std::string_view key) {
  auto found = call.context.app().manager ? call.context.app().manager->state.try_state<T>() : nullptr;
  if (!found) call.resolver.reject(missing_state_text(call.command.name, key));
  return found;
}

// A value of managed state when it is installed, else null: for the commands whose own refusal covers its absence.
template <class T>
std::shared_ptr<T> installed_state(const CommandCall& call) {
  const auto manager = call.context.app().manager;
  return manager ? manager->state.try_state<T>() : nullptr;
}

// Step 3: the declared argument at `index`, read under its camelCase key; a failure answers the call with the
// invalid-arguments text.
template <class T>
std::optional<T> command_argument(const CommandCall& call, std::size_t index) {
  const DeclaredArgument& argument = call.command.arguments.at(index);
  auto read = ipc::read_command_argument<T>(call.command.name, argument.key, call.body);
  if (!read) {
    call.resolver.reject(read.error());
    return std::nullopt;
  }
  return std::move(*read);
}
// The same for an optional argument: absent (missing or null) reads as none.
template <class T>
std::optional<std::optional<T>> optional_command_argument(const CommandCall& call, std::size_t index) {
  auto read =
      ipc::read_optional_command_argument<T>(call.command.name, call.command.arguments.at(index).key, call.body);
  if (!read) {
    call.resolver.reject(read.error());
    return std::nullopt;
  }
  return std::move(*read);
}
// Every declared argument in order, each by its reading (a record is only required to be present); stops at and
// answers the first failure. What a command whose body is not built yet still checks.
bool check_declared_arguments(const CommandEntry& command, const platform::host::InvokeBody& body,
                              const platform::host::InvokeResolver& resolver);

// Step 4: the window the command concerns: for "panel" the window it serves (`unserved`, the registry's panel host
// window, while the panel presents none), for "main" and "browser-<n>" that window while the registry holds it, else
// window 0 (which the shell refuses); the shell handle scoped to it.
std::uint64_t invoking_window_of_command(const PrivilegedViewPolicy& policy, const PanelHostWindow* panel,
                                         std::string_view label, std::uint64_t unserved = kMainBrowserWindow);
// The window of `call`, the panel's from the application's state.
std::uint64_t invoking_window_of_call(const CommandCall& call);
app::ShellActorHandle window_scoped_shell(const CommandCall& call, const app::ShellActorHandle& shell);
// The caller's own browser window, the panel not mapped (it acts for whichever window it serves, and what asks this
// concerns the window the caller sits in): the application's shell handle scoped to it; none when the label names no
// open browser window or the application keeps no services.
std::optional<app::ShellActorHandle> scoped_services_of_webview(platform::host::ManagedState& state,
                                                                std::string_view label);
// Steps 1, 2 and 4 of a command that queues for the caller's window: the calling web view, the shell handle from
// managed state ("shell") scoped to that window; none when a step answered the call.
std::optional<app::ShellActorHandle> command_window_shell(const CommandCall& call);

// Step 5: admits the caller under `set`; a refusal is logged within the budget and answered with the command's
// empty value. The policy comes from managed state (without one, only "main" is admitted).
bool admit_command_caller(const CommandCall& call, InvokeCallerSet set);
const PrivilegedViewPolicy& command_policy(const CommandCall& call);

// The ledger in the caller's application state; null when none is installed.
PendingOperationLedger* command_ledger(const CommandCall& call);
// The operation counter in the caller's application state, else the process's own.
OperationTokenCounter& command_token_counter(const CommandCall& call);

// Step 8. A value holding a real that has no JSON text (a NaN, an infinity) is refused with the checked write's
// text, never sent as a null the page would take for the value.
template <class T>
void answer_command(const CommandCall& call, const T& value) {
  if constexpr (json::HoldsReals<T>) {
    auto text = json::write_checked(value);
    if (!text) {
      call.resolver.reject(text.error().message);
      return;
    }
    call.resolver.resolve(std::move(*text));
  } else {
    call.resolver.resolve(json::write(value));
  }
}
inline void answer_command(const CommandCall& call, bool value) { call.resolver.resolve(value ? "true" : "false"); }
template <class T>
void answer_command(const CommandCall& call, const std::vector<T>& values) {
  std::string out = "[";
  for (const T& value : values) {
    if (out.size() > 1) out += ',';
    if constexpr (json::HoldsReals<T>) {
      if (auto appended = json::append_checked(out, value); !appended) {
        call.resolver.reject(appended.error().message);
        return;
      }
    } else {
      json::append(out, value);
    }
  }
  out += ']';
  call.resolver.resolve(std::move(out));
}
void answer_empty(const CommandCall& call);

}  // namespace nomvel::desktop
