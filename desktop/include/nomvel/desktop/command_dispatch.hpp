#pragma once
// The invoke dispatcher: every call of the front-end that is not addressed to a host plugin comes here, on the UI
// thread. The command is found by its exact name among the 249 commands; a synchronous command's wrapper runs at
// once and answers before it returns; an asynchronous one is handed whole to the spawner, which answers later; an
// unknown name is handed back (false) and the host answers "Command {} not found".
//
// The table is built from the same signatures the front-end's typed bindings are made of, so a command is dispatched
// exactly when it is registered, with the registry's asynchronous flag and argument order.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/ipc/typed_events.hpp"

namespace nomvel::desktop {

// An asynchronous command, owning everything its future needs.
struct AsyncCommandCall {
  const CommandEntry* command = nullptr;
  platform::host::InvokeContext context;
  platform::host::InvokeBody body;
  platform::host::InvokeResolver resolver;
  // The front-end's invocation, kept for a body that stamps what only the person may send; none when the call did
  // not come through the typed-command builder.
  std::shared_ptr<const ipc::HeldFrontEndInvocation> invocation = nullptr;
};
// Starts the command's future, detached; it answers through the resolver when it ends. Runs on the UI thread and
// must not wait.
using AsyncCommandSpawner = std::function<void(AsyncCommandCall call)>;

// The empty answer of a command by its declared result (none: null).
EmptyAnswer empty_answer_of(const std::optional<core::work::commands::CommandResult>& result);

class CommandTable {
 public:
  // The commands of `signatures`; the wrappers built so far take their commands, the others answer their empty
  // value after the frame's caller and argument steps.
  explicit CommandTable(const std::vector<core::work::commands::CommandSignature>& signatures);
  ~CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Exact bytes: no folding, trimming or prefix.
  const CommandEntry* find(std::string_view name) const;
  std::vector<const CommandEntry*> entries() const;

 private:
  struct Index;
  std::unique_ptr<Index> index_;
};

// The table of the process, built once from the registry's signatures.
const CommandTable& process_command_table();

// Hands the call to its command: true when the name is known (the call is then answered, now or by the spawner's
// future), false for an unknown name, which is left unanswered for the host.
bool dispatch_invoke_command(const CommandTable& table, const AsyncCommandSpawner& spawner, std::string_view name,
                             const platform::host::InvokeContext& context, const platform::host::InvokeBody& body,
                             const platform::host::InvokeResolver& resolver,
                             const ipc::FrontEndInvocation* invocation = nullptr);

// What an asynchronous command's future does until its family's body lands: the frame's caller and argument steps,
// then its empty answer.
void run_undescribed_future(const AsyncCommandCall& call);

// A spawner that posts each future to `post` (the asynchronous runtime's executor); a future the executor refuses
// is dropped, and the host's resolver then rejects the call.
AsyncCommandSpawner posting_spawner(std::function<bool(std::function<void()>)> post);
// The spawner of the program: the process's asynchronous runtime.
AsyncCommandSpawner runtime_spawner();

// The program's dispatcher for the typed-command builder.
std::shared_ptr<const ipc::InvokeDispatcher> make_command_dispatcher(AsyncCommandSpawner spawner);

}  // namespace nomvel::desktop
