#pragma once
// The rig's shell run by the program's own dispatch, bootstrapped, with space A2 of profile A after space A: messages
// go through the dispatch's entry, operations report their answer through the recording sink.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app::test_support {

inline const core::ids::SpaceId kSpaceA2(core::Ulid{2, 3});

// An operation message (kind 47) around the command.
inline ShellMessage operation_of(ShellMessage command, std::string token = "op") {
  ShellMessage operation(kShellOperation);
  operation.attach(8, std::move(command));
  operation.attach(16, std::move(token));
  return operation;
}

struct ProgramShellRig : ShellAreasRig {
  ProgramShellRig() {
    EXPECT_TRUE(core::space_list_insert(state.tables.spaces, core::Space{kSpaceA2, kProfileA, "A2", {}}));
    state.dispatch.bootstrapped = true;
  }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  // The answer the operation reported, or none when it reported none or more than one.
  std::optional<OperationAnswer> operate(ShellMessage command) {
    const std::size_t before = sink->operations.size();
    send(operation_of(std::move(command)));
    if (sink->operations.size() != before + 1) return std::nullopt;
    return OperationAnswer{sink->operations.back().outcome, sink->operations.back().reason};
  }
  bool exists(core::ids::ItemId item) const { return core::items_get(state.tables.items, item) != nullptr; }

  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<ClosedOpener>());
};

}  // namespace nomvel::app::test_support
