#include "nomvel/desktop/command_dispatch.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include <asio/io_context.hpp>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/app_commands.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/reveal_commands.hpp"
#include "nomvel/desktop/space_commands.hpp"
#include "nomvel/desktop/settings_commands.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/system_commands.hpp"
#include "nomvel/desktop/tab_commands.hpp"
#include "nomvel/desktop/voice_commands.hpp"
#include "nomvel/ipc/command_signatures.hpp"
#include "nomvel/json/registry.hpp"

namespace nomvel::desktop {

namespace {

namespace commands = core::work::commands;

DeclaredArgument declared_argument(const commands::CommandArgument& argument) {
  DeclaredArgument out;
  out.name = argument.name;
  out.key = commands::command_argument_key(argument.name);
  const json::TypeRef* type = &argument.type;
  if (type->kind == json::TypeRef::Kind::Optional && !type->args.empty()) {
    out.optional = true;
    type = &type->args.front();
  }
  if (type->kind == json::TypeRef::Kind::String) {
    out.reading = DeclaredArgument::Reading::Text;
  } else if (type->kind == json::TypeRef::Kind::Primitive && type->name == "bool") {
    out.reading = DeclaredArgument::Reading::Flag;
  } else if (type->kind == json::TypeRef::Kind::Primitive && type->name == "f64") {
    out.reading = DeclaredArgument::Reading::Number;
  } else if (type->kind == json::TypeRef::Kind::Primitive && type->name == "u32") {
    out.reading = DeclaredArgument::Reading::Unsigned32;
  }
  return out;
}

// ---- Wrappers ---------------------------------------------------------------------------------------------------

void operation_status_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto id = command_argument<std::string>(call, 0);
  if (!id) return;
  answer_command(call, answer_operation_status(command_policy(call), call.context, command_ledger(call), *id));
}

void operation_acknowledge_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto id = command_argument<std::string>(call, 0);
  if (!id) return;
  answer_command(call, answer_operation_acknowledge(command_policy(call), call.context, command_ledger(call), *id));
}

void operations_reconcile_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  answer_command(call, answer_operations_reconcile(command_policy(call), call.context, command_ledger(call)));
}

// A synchronous command whose body is not built yet.
void undescribed_body(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!check_declared_arguments(call.command, call.body, call.resolver)) return;
  answer_empty(call);
}

struct BuiltWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
constexpr std::array<BuiltWrapper, 12> kWrappers{{
    {"operation_status", &operation_status_command},
    {"operation_acknowledge", &operation_acknowledge_command},
    {"operations_reconcile", &operations_reconcile_command},
    {"haptic", &haptic_command},
    {"system_clock_24h", &system_clock_24h_command},
    {"resource_close_ready", &resource_close_ready_command},
    {"onboarding_network_consent", &onboarding_network_consent_command},
    {"ui_info", &ui_info_command},
    {"onboarding_play_intro", &onboarding_play_intro_command},
    {"app_relaunch", &app_relaunch_command},
    {"caption_replay", &caption_replay_command},
    {"about_info", &about_info_command},
}};

}  // namespace

EmptyAnswer empty_answer_of(const std::optional<commands::CommandResult>& result) {
  if (!result || result->fallible()) return EmptyAnswer::Null;
  const json::TypeRef& type = result->success;
  switch (type.kind) {
    case json::TypeRef::Kind::Primitive: return type.name == "bool" ? EmptyAnswer::False : EmptyAnswer::Null;
    case json::TypeRef::Kind::List: return EmptyAnswer::EmptyList;
    case json::TypeRef::Kind::Named:
      if (type.name.ends_with("::OperationAdmission")) return EmptyAnswer::RefusedAdmission;
      if (type.name.ends_with("::OperationStatus")) return EmptyAnswer::UnknownStatus;
      return EmptyAnswer::Null;
    default: return EmptyAnswer::Null;
  }
}

struct CommandTable::Index {
  // Looked up by the name as sent, without making a string of it.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, CommandEntry, NameHash, std::equal_to<>> slots;
};

CommandTable::CommandTable(const std::vector<commands::CommandSignature>& signatures)
    : index_(std::make_unique<Index>()) {
  index_->slots.reserve(signatures.size());
  for (const auto& signature : signatures) {
    CommandEntry entry{signature.name, signature.asynchronous, {}, empty_answer_of(signature.result), nullptr};
    for (const auto& argument : signature.arguments) entry.arguments.push_back(declared_argument(argument));
    index_->slots.try_emplace(signature.name, std::move(entry));
  }
  for (auto& [name, entry] : index_->slots) {
    if (entry.asynchronous) continue;
    const auto built = std::ranges::find(kWrappers, std::string_view(name), &BuiltWrapper::name);
    CommandWrapper wrapper = built == kWrappers.end() ? tab_command_wrapper(name) : built->wrapper;
    if (wrapper == nullptr) wrapper = space_command_wrapper(name);
    if (wrapper == nullptr) wrapper = settings_command_wrapper(name);
    if (wrapper == nullptr) wrapper = launcher_command_wrapper(name);
    if (wrapper == nullptr) wrapper = chrome_command_wrapper(name);
    if (wrapper == nullptr) wrapper = reveal_command_wrapper(name);
    if (wrapper == nullptr) wrapper = menu_command_wrapper(name);
    if (wrapper == nullptr) wrapper = keymap_command_wrapper(name);
    if (wrapper == nullptr) wrapper = voice_command_wrapper(name);
    if (wrapper == nullptr) wrapper = system_command_wrapper(name);
    entry.wrapper = wrapper != nullptr ? wrapper : &undescribed_body;
  }
}

CommandTable::~CommandTable() = default;

const CommandEntry* CommandTable::find(std::string_view name) const {
  const auto slot = index_->slots.find(name);
  return slot == index_->slots.end() ? nullptr : &slot->second;
}

std::vector<const CommandEntry*> CommandTable::entries() const {
  std::vector<const CommandEntry*> out;
  out.reserve(index_->slots.size());
  for (const auto& [name, entry] : index_->slots) out.push_back(&entry);
  return out;
}

const CommandTable& process_command_table() {
  static const CommandTable table = [] {
    json::Registry registry;
    return CommandTable(ipc::signatures::collect_command_signatures(registry));
  }();
  return table;
}

bool dispatch_invoke_command(const CommandTable& table, const AsyncCommandSpawner& spawner, std::string_view name,
                             const platform::host::InvokeContext& context, const platform::host::InvokeBody& body,
                             const platform::host::InvokeResolver& resolver,
                             const ipc::FrontEndInvocation* invocation) {
  const CommandEntry* command = table.find(name);
  if (command == nullptr) return false;
  if (command->asynchronous) {
    // Handed on whole and unread: the future reads the caller and the arguments, and answers when it ends.
    if (spawner) {
      spawner(AsyncCommandCall{command, context, body, resolver, invocation ? invocation->hold() : nullptr});
    }
    return true;
  }
  command->wrapper(CommandCall{*command, context, body, resolver});
  return true;
}

void run_undescribed_future(const AsyncCommandCall& call) {
  undescribed_body(CommandCall{*call.command, call.context, call.body, call.resolver});
}

AsyncCommandSpawner posting_spawner(std::function<bool(std::function<void()>)> post) {
  return [post = std::move(post)](AsyncCommandCall call) {
    auto future = std::make_shared<AsyncCommandCall>(std::move(call));
    static_cast<void>(post([future] { run_undescribed_future(*future); }));
  };
}

AsyncCommandSpawner runtime_spawner() {
  return [](AsyncCommandCall call) {
    // Without a runtime the call is dropped, and the host's resolver then rejects it.
    AsyncRuntime* runtime = process_async_runtime();
    if (runtime != nullptr) executor_spawner(async_context(*runtime).get_executor())(std::move(call));
  };
}

std::shared_ptr<const ipc::InvokeDispatcher> make_command_dispatcher(AsyncCommandSpawner spawner) {
  const CommandTable& table = process_command_table();
  return std::make_shared<const ipc::InvokeDispatcher>(
      [&table, spawner = std::move(spawner)](std::string_view name, const ipc::FrontEndInvocation& invocation,
                                             const platform::host::InvokeBody& body,
                                             const platform::host::InvokeResolver& resolver) {
        return dispatch_invoke_command(table, spawner, name, invocation.context(), body, resolver, &invocation);
      });
}

}  // namespace nomvel::desktop
