#pragma once
// The shell's message entry and dispatcher: `handle_shell_message` opens window-scoped messages (refusing those for
// a window that is gone, still being created or that a video window cannot take), switches to the window a message
// concerns, and `dispatch_shell_message` passes the lifecycle gate and the native-work hold, stamps tab activity,
// runs the handler of the message's kind and then the steps that follow every message: the time charge, the focus
// cover, page-lane settling and the page-lane deadline. Operation messages (47) answer their token exactly once.
//
// The handlers come from the shell areas through their hook interfaces; `ShellLaterParts` holds the areas that are
// not built yet (bootstrap, shutdown, the content-policy and extension maintenance, time tracking, focus rounds,
// Work page lanes and the handlers of their kinds): each answers its unavailable or unsupported value until built.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/time_tracking.hpp"

namespace nomvel::app {

class ShellModel;
class ShellViewHooks;
class ToolViewHooks;
class TabWindowHooks;
class EngineEventOwners;
class BlockerSiteHooks;
class ProfileHooks;
class EssentialSiteHooks;
class SplitViewHooks;
class PageRequestHooks;
class TabLifecycleHooks;
class ShellSettingHooks;
class ShellContentPolicyHooks;
class ExtensionRuntimeHooks;

// The shell areas that are still to come. Every default is the answer of an area that is not there.
class ShellLaterParts {
 public:
  virtual ~ShellLaterParts() = default;

  // The bootstrap from the stored session: whether the shell is bootstrapped now.
  virtual bool bootstrap(ShellState& state);
  // The orderly shutdown (kind 166): without it the shell ends at once as incomplete and says so.
  virtual void shut_down(ShellState& state, ShellMessage& message);
  // Brings the focused-context leases in line with the focused window and page.
  virtual void sync_focused_context(ShellState& state);

  // The maintenance tick's steps, in the tick's order. The two extension steps answer false on a failure.
  virtual void flush_blocked_tallies(ShellState& state);
  virtual void step_pending_engine_work(ShellState& state);
  virtual void charge_time(ShellState& state, TimeHandOver hand_over);
  virtual void sync_policy_supply(ShellState& state);
  virtual void maintain_content_policies(ShellState& state);
  virtual void retry_due_enable_writes(ShellState& state);
  virtual void drain_deletion_results(ShellState& state);
  virtual bool retry_extension_surfaces(ShellState& state);
  virtual bool refresh_stale_toolbar_actions(ShellState& state);
  virtual void archive_idle_tabs(ShellState& state);

  // The shut sites of a running focus round; none without a round or without shut sites.
  virtual std::optional<std::vector<std::string>> focus_shut_domains(const ShellState& state);
  virtual void release_focus_covered_tabs(ShellState& state);
  // One page-lane settling pass: whether it changed anything.
  virtual bool settle_page_lanes(ShellState& state);
  // The solo lane and the Work resource record, stepped once after the passes.
  virtual void step_solo_lane(ShellState& state);
  // The earliest deadline of the live, released and solo lanes.
  virtual std::optional<platform::Clock::time_point> page_lane_deadline(const ShellState& state);

  // The operation handlers of their own (102, 127, 129, 131, 133, 135): the
  // disposition, or none while the operation stays pending and reports later.
  virtual std::optional<OperationAnswer> run_operation(ShellState& state, ShellMessage& command,
                                                       const std::string& token);
  // The handler of any other kind without a built one. A request is refused with its unavailable answer.
  virtual OperationAnswer run_message(ShellState& state, ShellMessage& message);
  // A store read result that none of the built readers took.
  virtual void take_store_read_result(ShellState& state, ShellMessage& message);
};

// The shell areas the dispatcher reaches, wired to one another by their owner.
struct ShellAreas {
  ShellModel& model;
  ShellViewHooks& views;
  ToolViewHooks& tools;
  CommandIdHooks& commands;
  TabWindowHooks& tab_windows;
  EngineEventOwners& engine_events;
  BlockerSiteHooks& blocker_sites;
  ProfileHooks& profiles;
  EssentialSiteHooks& essentials;
  SplitViewHooks& split_views;
  PageRequestHooks& page_requests;
  TabLifecycleHooks& tab_lifecycle;
  ShellSettingHooks& settings;
  ExtensionRuntimeHooks& extension_runtimes;
  ShellLaterParts& later;
};

// Makes the window the focused one, giving a window seen for the first time its own empty per-window entries and
// dropping the projections cached for the window before: false, changing nothing, for a window the registry does
// not know.
bool switch_window_context(ShellState& state, std::uint64_t window);
// "nomvel:operation-processed" for the token, to the window given or else the shell's event window.
void emit_operation_processed(ShellState& state, const std::string& token, const OperationAnswer& answer,
                              std::optional<std::uint64_t> window = std::nullopt);
// The host of the address without a first label "www", when the domains shut it.
std::optional<std::string> covered_focus_host(std::string_view host, const std::vector<std::string>& shut_domains);

struct HeldPasswordLeases;

class ShellDispatcher final : public ShellDispatch {
 public:
  explicit ShellDispatcher(ShellAreas areas);
  ~ShellDispatcher() override;

  void begin(ShellState& state) override;
  void handle_shell_message(ShellState& state, ShellMessage message) override;
  bool stop_agent_contexts(ShellState& state, platform::Clock::time_point deadline) override;
  bool stop_content_policy_compiler(ShellState& state, platform::Clock::time_point deadline) override;
  bool clean_up_native_engine(ShellState& state, platform::Clock::time_point deadline) override;

  // A message that is not window-scoped.
  void dispatch_shell_message(ShellState& state, ShellMessage message);

 private:
  class Commands;
  class BrowsingData;

  void open_window_scoped(ShellState& state, ShellMessage message);
  void switch_to_concerned_window(ShellState& state, const ShellMessage& message);
  void run_operation_message(ShellState& state, ShellMessage& message);
  std::optional<OperationAnswer> run_kind(ShellState& state, ShellMessage& message, bool in_operation);
  void run_profile_request(ShellState& state, ShellMessage& message);
  void run_note_call(ShellState& state, bool served, core::ids::ProfileId profile,
                     const core::notes::NoteCall& call, ShellMessage& message);
  void run_maintenance_tick(ShellState& state, ShellMessage& message);
  void after_message(ShellState& state);
  void update_focus_cover(ShellState& state);
  bool held_for_native_work(const ShellState& state, const ShellMessage& message) const;

  ShellAreas areas_;
  std::unique_ptr<Commands> commands_;
  std::unique_ptr<BrowsingData> browsing_data_;
  std::unique_ptr<ShellContentPolicyHooks> content_policy_;
  CommandContext context_;
  ProfileContext profile_context_;
  std::unique_ptr<HeldPasswordLeases> password_leases_;
};

}  // namespace nomvel::app
