#pragma once
// The shell areas around the tab lifecycle: each answers what the test set and records what it was asked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"

namespace nomvel::app::test_support {

using core::ids::ItemId;

struct TabLifecycleStandIn : TabLifecycleHooks {
  bool profile_being_deleted(const ShellState&, core::ids::ProfileId profile) override { return deleting == profile; }
  void forget_media_session(ShellState&, ItemId item) override { media_forgotten.push_back(item); }
  void forget_tab_icon(ShellState&, ItemId item) override { icons_forgotten.push_back(item); }
  void release_work_pane_tab(ShellState&) override { ++work_pane_releases; }
  bool extension_runtime_running(const ShellState&, core::ids::ProfileId, std::string_view id) override {
    return running_extension == id;
  }
  OperationAnswer bring_tab_forward(ShellState&, ItemId item) override {
    brought.push_back(item);
    return forward_answer;
  }
  OperationAnswer park_event_and_leave_tool_view(ShellState&, engine::EngineEvent event) override {
    parked.push_back(event.kind());
    return {ipc::OperationOutcome::Deferred, ipc::OperationReason::NativeWorkPending};
  }
  bool create_tab_view(ShellState&, const core::CreateViewRequest& request) override {
    views_created.push_back(request.item);
    view_addresses.emplace_back(request.url.href());
    return view_accepted;
  }

  std::optional<core::ids::ProfileId> deleting;
  std::string running_extension;
  OperationAnswer forward_answer = answers::kApplied;
  bool view_accepted = true;
  std::vector<ItemId> media_forgotten, icons_forgotten, brought, views_created;
  // The address each created view loads first.
  std::vector<std::string> view_addresses;
  std::vector<EngineEventKind> parked;
  int work_pane_releases = 0;
};

}  // namespace nomvel::app::test_support
