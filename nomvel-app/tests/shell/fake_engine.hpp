/*
 * Stands in for the engine and for two desktop interfaces by writing down what it is asked and
 * answering with values the test has set. Most engine operations take their byte from one table
 * keyed by operation name, others from a field of their own or a fixed value. For many item
 * operations a missing view overrides the scripted byte. Requests are recorded before the answer
 * is returned, so the lists count attempts, including refused ones. Callbacks are mostly kept for
 * the test, which decides when, in which order and whether they run.
 */
#pragma once
// A deterministic engine: each operation answers its own scripted byte and records which item it was asked about.
// Told the shell's items, it answers 1 for an item without a live view, as the engine does; it hands out view
// generations that only grow, as the engine numbers its native views.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/extension_surface.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/core/items.hpp"

namespace nomvel::app::test_support {

// What each answer byte of an engine operation gives.
struct EngineByteCase {
  // Pairs a byte with the outcome and reason that the shell is expected to report for it, so tests
  // of different operations can share one table.
  std::uint8_t byte;
  OperationAnswer answer;
};
// Only byte 3 means that the change has already been applied. Byte 0 is also a success, but a
// deferred one, with the native work still to come.
inline constexpr EngineByteCase kEngineByteCases[] = {
    {0, {ipc::OperationOutcome::Deferred, ipc::OperationReason::NativeWorkPending}},
    {1, {ipc::OperationOutcome::NativeAdmissionFailed, ipc::OperationReason::NativeDispatchRejected}},
    {2, {ipc::OperationOutcome::Rejected, ipc::OperationReason::UnsupportedCommand}},
    {3, {ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied}},
};

// Three ways of answering are used. answer() logs the call and checks for a view, scripted() only
// looks up the byte, and the remaining operations return a field or a constant. A test has to know
// which one an operation uses: a byte put in the table has no effect on an operation that does not
// read it.
struct FakeEngine : EnginePort {
  // The short name is both the key for scripting the byte and the name logged in the call list. It
  // is often not the method's name, so a new script has to use the string given here.
  std::uint8_t open_item_devtools(core::ids::ItemId item) override { return answer("devtools", item); }
  std::uint8_t stop_item_loading(core::ids::ItemId item) override { return answer("stop", item); }
  std::uint8_t print_item(core::ids::ItemId item) override { return answer("print", item); }
  // The request appears in its own list and, through answer(), in the common call list, where its
  // order against other operations can be checked.
  std::uint8_t watch_item_icons(core::ids::ItemId item) override {
    icon_watches.push_back(item);
    return answer("watch_icons", item);
  }
  std::uint8_t fetch_item_icon(core::ids::ItemId item, std::string_view url) override {
    // The address arrives as a view into the caller's text, so the list stores it as an owned
    // string that stays valid after the call.
    icon_fetches.emplace_back(item, url);
    return answer("fetch_icon", item);
  }
  std::uint8_t request_view_zoom(core::ids::ItemId item, double factor, std::uint64_t request) override {
    zoom_requests.push_back({item, factor, request});
    return answer("zoom", item);
  }
  // The answer is fixed, so this operation cannot be made to fail. The whole batch is kept as one
  // entry, which lets a test tell one report of two activations from two reports.
  std::uint8_t report_tab_activations(const std::vector<TabActivation>& activations) override {
    activation_reports.push_back(activations);
    return kEngineQueued;
  }
  std::uint8_t reload_view(core::ids::ItemId item) override { return answer("reload", item); }
  std::uint8_t hard_reload_view(core::ids::ItemId item) override { return answer("hard_reload", item); }
  std::uint8_t go_back(core::ids::ItemId item) override { return answer("back", item); }
  std::uint8_t go_forward(core::ids::ItemId item) override { return answer("forward", item); }
  std::uint8_t stop_capture(core::ids::ItemId item) override { return answer("stop_capture", item); }
  std::uint8_t request_view_restoration(core::ids::ItemId item, std::uint64_t generation) override {
    restorations.emplace_back(item, generation);
    return kEngineQueued;
  }
  // Both lists grow by one on each call, with an empty leaf list when there is no tree, so
  // placed[i] and laid_out[i] describe the same layout. The window number is not recorded.
  std::uint8_t apply_content_layout(std::uint64_t, const std::vector<core::SplitPane>& panes,
                                    const std::optional<core::SplitRect>& content,
                                    const std::optional<core::SplitTree>& tree) override {
    placed.emplace_back(panes, content);
    laid_out.push_back(tree ? core::split_tree_leaves(*tree) : std::vector<core::ids::ItemId>{});
    return scripted("layout");
  }
  // Only the frame and whether the card is shown are kept; the window and the last flag are
  // dropped.
  std::uint8_t set_sidebar_card(std::uint64_t, const core::SplitRect& frame, bool show, bool) override {
    cards.emplace_back(frame, show);
    return scripted("sidebar_card");
  }
  void show_resize_guide(std::uint64_t, const std::optional<core::SplitRect>& frame) override {
    guides.push_back(frame);
  }
  void set_window_state_byte(std::uint64_t, std::uint8_t state) override { state_bytes.push_back(state); }
  bool can_present_work_item() override { return can_present; }
  void release_work_presentation(core::ids::ItemId item) override { released.push_back(item); }
  void set_divider_hover(std::uint64_t, const std::optional<core::SplitDropTarget>& target) override {
    hovers.push_back(target);
  }
  void set_suspendable_views(const std::vector<core::ids::ItemId>& views, std::uint64_t generation) override {
    suspendable.emplace_back(views, generation);
  }
  void query_view_memory(const std::vector<core::ids::ItemId>& views) override { memory_queries.push_back(views); }
  // The attempt is recorded even when it is refused. Beginning and committing share accept_sleep,
  // so a test that wants the commit alone to fail has to change the flag between the two.
  bool begin_view_sleep(core::ids::ItemId item, std::uint64_t generation) override {
    sleeps_begun.emplace_back(item, generation);
    return accept_sleep;
  }
  bool commit_view_sleep(core::ids::ItemId item, std::uint64_t generation) override {
    sleeps_committed.emplace_back(item, generation);
    return accept_sleep;
  }
  // Of the compiled policy only its enabled value is kept, next to the profile and the ticket. The
  // answer comes from rule_policy_byte and not from the table.
  std::uint8_t install_content_rule_policy(core::ids::ProfileId profile, std::uint64_t ticket,
                                           const PolicyCompilation& compilation) override {
    rule_policies.push_back({profile, ticket, compilation.enabled});
    return rule_policy_byte;
  }
  // Counts the requests and remembers only the latest one's private flag; the profile is not kept.
  void prepare_warm_spare(core::ids::ProfileId, bool private_profile) override {
    ++spares_prepared;
    last_spare_private = private_profile;
  }
  void release_warm_spare() override { ++spares_released; }
  void set_spare_views_off(std::uint8_t off) override { spare_off_bytes.push_back(off); }
  // The reveal is recorded first, so the list also holds items that have no view and are then not
  // admitted.
  std::uint8_t reveal_presented_view(core::ids::ItemId item, std::uint64_t generation) override {
    reveals.emplace_back(item, generation);
    return has_view(item) ? reveal_byte : kEngineNotAdmitted;
  }
  std::uint8_t close_view(core::ids::ItemId item) override { return answer("close_view", item); }
  // The view check is left out on purpose: an item asking for its view may not have an open one
  // yet, and the check would turn it away. The item's view_open is not changed here, so later
  // calls for it are admitted only once the items table says that the view is open.
  std::uint8_t create_view(const core::CreateViewRequest& request, const ViewOwner& owner) override {
    calls.emplace_back("create_view", request.item);
    created.emplace_back(request, owner);
    return scripted("create_view");
  }
  std::uint8_t navigate_view(const core::NavigateRequest& request) override {
    navigations.push_back(request);
    return answer("navigate_view", request.item);
  }
  // The flag is returned as it stands, so the default answer is false. Its sense is the reverse of
  // accept_sleep, where true lets the work go on.
  bool request_history_list_engine(core::ids::ItemId item, std::uint64_t request_id) override {
    history_lists.emplace_back(item, request_id);
    return refuse_history_list;
  }
  std::uint8_t go_to_history_offset_engine(core::ids::ItemId item, std::int32_t offset,
                                           const std::string& url) override {
    // This operation is scripted as "history_offset" but does not go through answer(), so it is
    // missing from the common call list.
    history_offsets.emplace_back(item, offset, url);
    return has_view(item) ? scripted("history_offset") : kEngineNotAdmitted;
  }
  // Keeps the callbacks for the test to call or drop.
  void capture_tab_preview(core::ids::ItemId item, const std::string& url, TabPreviewCallback callback) override {
    captures.emplace_back(item, url);
    // Callbacks are stored in the order of the captures, so capture_callbacks[i] belongs to
    // captures[i] as long as the test removes neither.
    capture_callbacks.push_back(std::move(callback));
  }
  // The result depends on the view alone: queued when there is one and not admitted otherwise,
  // with no byte to script.
  std::uint8_t transfer_view_to_window(core::ids::ItemId item, std::uint64_t window) override {
    transfers.emplace_back(item, window);
    return has_view(item) ? kEngineQueued : kEngineNotAdmitted;
  }
  std::uint8_t media_command(core::ids::ItemId item, const MediaCommand& command) override {
    media_commands.emplace_back(item, command);
    return has_view(item) ? media_byte : kEngineNotAdmitted;
  }
  std::uint8_t erase_discard_restoration(core::ids::ProfileId profile) override {
    profile_restoration_erasures.push_back(profile);
    return kEngineQueued;
  }
  // Keeps each erasure's completion for the test to answer (or to drop, as an engine that never answers).
  void erase_profile_engine_data(core::ids::ProfileId profile,
                                 std::move_only_function<void(std::uint8_t)> done) override {
    // The completion can be moved but not copied, so a test answers by calling the one stored
    // here. The shell then goes on from inside that call.
    profile_erasures.emplace_back(profile, std::move(done));
  }
  void release_profile_views(core::ids::ProfileId profile) override { released_profiles.push_back(profile); }
  bool can_mute_tabs() override { return can_mute; }
  void notify_audio_started(core::ids::ItemId item) override { audio_started.push_back(item); }
  std::uint8_t set_view_muted(core::ids::ItemId item, bool muted) override {
    mutes.emplace_back(item, muted);
    return answer("mute", item);
  }
  std::uint8_t allow_certificate_exception(core::ids::ItemId item, const std::string& failed_url) override {
    certificate_exceptions.emplace_back(item, failed_url);
    return has_view(item) ? certificate_byte : kEngineNotAdmitted;
  }
  std::uint8_t allow_blocked_address_once(core::ids::ItemId item, const std::string& address) override {
    blocked_allowances.emplace_back(item, address);
    return has_view(item) ? blocked_byte : kEngineNotAdmitted;
  }
  void cover_focus_view(core::ids::ItemId item, bool covered) override { focus_covers.emplace_back(item, covered); }
  void set_focus_block_state(const std::vector<std::string>& shut) override { focus_block_states.push_back(shut); }
  std::uint8_t request_page_source(core::ids::ItemId item) override { return answer("source", item); }
  std::uint8_t save_page(core::ids::ItemId item) override { return answer("save", item); }
  std::uint8_t autofill_password(core::ids::ItemId item) override { return answer("autofill", item); }
  // The search text is copied out of the view it came in. No text and an empty text stay apart:
  // the first stops the find, the second is a query.
  std::uint8_t find_in_page(core::ids::ItemId item, std::optional<std::string_view> query, bool forward) override {
    finds.push_back({item, query ? std::optional<std::string>(*query) : std::nullopt, forward});
    return has_view(item) ? find_byte : kEngineNotAdmitted;
  }
  std::uint8_t invoke_toolbar_action(const ToolbarActionInvocation& invocation) override {
    toolbar_invocations.push_back(invocation);
    return toolbar_byte;
  }
  // Starting, stopping and erasing go into one list, so a test can check that, for example, a stop
  // came before an erasure. Only the id is kept from the extension's record.
  std::uint8_t start_extension(core::ids::ProfileId profile, const ExtensionRuntimeRecord& extension) override {
    return extension_call("start_extension", profile, extension.id);
  }
  std::uint8_t forward_store_request(core::ids::ProfileId profile, const StoreButtonReport& request) override {
    store_requests.emplace_back(profile, request);
    return scripted("forward_store_request");
  }
  // The publication is stored before the byte is looked up, so the list also holds surfaces that
  // the engine then puts off or refuses. A test that repeats a refused one has to count both.
  std::uint8_t publish_extension_surface(const ExtensionSurfacePublication& publication) override {
    publications.push_back(publication);
    return scripted("publish_extension_surface");
  }
  // Keeps the runtime and generation exactly as asked, so a test can tell whether the request
  // names the surface now in force or an older one.
  std::uint8_t refresh_extension_actions(core::ids::ProfileId profile, core::Ulid runtime,
                                         std::uint64_t generation) override {
    action_refreshes.push_back({profile, runtime, generation});
    return scripted("refresh_extension_actions");
  }
  std::uint8_t answer_browser_request(core::ids::ProfileId profile, std::uint64_t request,
                                      const BrowserRequestAnswer& answer) override {
    browser_answers.push_back({profile, request, answer});
    return scripted("answer_browser_request");
  }
  std::uint8_t stop_extension(core::ids::ProfileId profile, core::Ulid extension) override {
    return extension_call("stop_extension", profile, extension);
  }
  // The id alone is recorded here as well, although the whole record is passed in.
  std::uint8_t erase_extension_data(core::ids::ProfileId profile, const ExtensionRuntimeRecord& extension) override {
    return extension_call("erase_extension_data", profile, extension.id);
  }
  bool engine_upgrades_https() override { return upgrades_https; }
  void reevaluate_automatic_pip() override { ++pip_reevaluations; }
  std::uint8_t set_automatic_pip(core::ids::ItemId item, bool on) override {
    pip_calls.emplace_back(item, on);
    return kEngineQueued;
  }
  std::uint8_t withdraw_presented_view(core::ids::ItemId item) override { return answer("withdraw", item); }
  std::uint8_t push_extension_data_change(core::ids::ProfileId profile, const ExtensionDataChange& change) override {
    data_changes.emplace_back(profile, change);
    return kEngineQueued;
  }
  // Only the item is kept. Erasing for a whole profile has a list of its own, so the two kinds
  // cannot be mistaken for each other.
  std::uint8_t erase_item_discard_restoration(core::ids::ProfileId, core::ids::ItemId item) override {
    restoration_erasures.push_back(item);
    return kEngineQueued;
  }
  // Queries are counted as well as answered, so a test can see whether the shell asked at all.
  bool runtime_restart_required() override {
    ++restart_queries;
    return restart_required;
  }
  void release_idle_resources() override { ++idle_releases; }
  // The native cleanup task: answered at once with `cleanup_answer`, or dropped unanswered when it is none.
  bool post_native_cleanup(base::ReplySender<bool> acknowledgement) override {
    ++cleanups_posted;
    // The sender belongs to this call and is destroyed when it returns, so leaving it unused drops
    // the request. The method returns true either way, which makes an accepted cleanup that never
    // replies look different from a refused one.
    if (cleanup_answer) static_cast<void>(acknowledgement.send(*cleanup_answer));
    return true;
  }
  void set_tab_drag_over(std::uint64_t window, bool over) override { drag_over.emplace_back(window, over); }
  std::uint8_t runtime_security_state() override { return security_state; }
  void apply_proxy_settings(const std::optional<core::ProxySetting>& proxy) override { proxies.push_back(proxy); }

  struct ZoomRequest {
    core::ids::ItemId item;
    double factor = 0;
    std::uint64_t number = 0;
  };
  std::vector<ZoomRequest> zoom_requests;
  std::vector<std::optional<core::ProxySetting>> proxies;
  std::vector<std::vector<TabActivation>> activation_reports;
  std::vector<core::ids::ItemId> icon_watches;
  std::vector<std::pair<core::ids::ItemId, std::string>> icon_fetches;

  // The call is logged whether or not the item has a view. A missing view wins over the script:
  // with "reload" scripted as 3, a tab without an open view still gets kEngineNotAdmitted.
  std::uint8_t answer(std::string call, core::ids::ItemId item) {
    // The byte is looked up first because the next line moves the name into the log and leaves the
    // string unspecified.
    const std::uint8_t scripted_byte = scripted(call);
    calls.emplace_back(std::move(call), item);
    return has_view(item) ? scripted_byte : kEngineNotAdmitted;
  }
  std::uint8_t scripted(std::string_view call) const {
    // The map's transparent comparison takes the view directly, without building a string. Using
    // find also keeps an unscripted name from being added to the table.
    const auto found = answers.find(call);
    return found == answers.end() ? kEngineQueued : found->second;
  }
  // Without the shell's items every item counts as having a view.
  bool has_view(core::ids::ItemId item) const {
    if (items == nullptr) return true;
    // An item that yields no tab counts as having no view. The table is read on each call, so a
    // change to view_open takes effect at once.
    const core::Tab* tab = core::items_tab(*items, item);
    return tab != nullptr && tab->view_open;
  }
  // The counter is raised before it is returned, so the first generation is 1 and 0 is not handed
  // out from a fresh engine.
  std::uint64_t next_view_generation() { return ++view_generation; }

  // Each operation's answer by its name in `calls` ("layout", "sidebar_card" and "history_offset" for the others);
  // 0 unless scripted.
  std::map<std::string, std::uint8_t, std::less<>> answers;
  // Borrowed, not owned: the table has to outlive the engine's use of it. While it is null, the
  // view check passes for each item.
  const core::ItemsTable* items = nullptr;
  std::uint64_t view_generation = 0;
  bool restart_required = false;
  int restart_queries = 0;
  int idle_releases = 0;
  std::vector<std::pair<std::uint64_t, bool>> drag_over;
  std::uint8_t security_state = 0;
  // Filled by answer() and by create_view only. Operations that use scripted() alone or a byte of
  // their own do not show up here, so their order against these entries cannot be read from this
  // list.
  std::vector<std::pair<std::string, core::ids::ItemId>> calls;
  std::vector<std::pair<std::vector<core::SplitPane>, std::optional<core::SplitRect>>> placed;
  // The leaves of the tree each layout was laid out from (none without a tree).
  std::vector<std::vector<core::ids::ItemId>> laid_out;
  std::vector<std::pair<core::SplitRect, bool>> cards;
  std::vector<std::optional<core::SplitRect>> guides;
  std::vector<std::uint8_t> state_bytes;
  std::vector<std::pair<core::ids::ItemId, std::uint64_t>> restorations;
  std::vector<std::pair<std::vector<core::ids::ItemId>, std::uint64_t>> suspendable;
  std::vector<std::vector<core::ids::ItemId>> memory_queries;
  // Decides both steps of putting a view to sleep, begin and commit.
  bool accept_sleep = true;
  std::vector<std::pair<core::ids::ItemId, std::uint64_t>> sleeps_begun;
  std::vector<std::pair<core::ids::ItemId, std::uint64_t>> sleeps_committed;
  int spares_prepared = 0;
  bool last_spare_private = false;
  int spares_released = 0;
  std::vector<std::uint8_t> spare_off_bytes;
  // Applies only when the item has a view; without one the reveal is not admitted, whatever this
  // says.
  std::uint8_t reveal_byte = kEngineQueued;
  std::vector<std::pair<core::ids::ItemId, std::uint64_t>> reveals;
  std::vector<std::pair<core::CreateViewRequest, ViewOwner>> created;
  std::vector<core::NavigateRequest> navigations;
  bool can_present = true;
  std::vector<core::ids::ItemId> released;
  std::vector<std::optional<core::SplitDropTarget>> hovers;
  // Returned unchanged by request_history_list_engine, which records the request in either case.
  bool refuse_history_list = false;
  std::vector<std::pair<core::ids::ItemId, std::uint64_t>> history_lists;
  std::vector<std::tuple<core::ids::ItemId, std::int32_t, std::string>> history_offsets;
  std::vector<std::pair<core::ids::ItemId, std::string>> captures;
  std::vector<TabPreviewCallback> capture_callbacks;
  std::uint8_t media_byte = 0;
  std::vector<std::pair<core::ids::ItemId, MediaCommand>> media_commands;
  std::vector<std::pair<core::ids::ItemId, std::uint64_t>> transfers;  // (tab, window) views moved
  std::vector<std::pair<core::ids::ItemId, bool>> mutes;
  std::vector<core::ids::ItemId> audio_started;
  std::vector<core::ids::ProfileId> profile_restoration_erasures;
  // Holds move-only completions, which also makes the fake engine itself impossible to copy.
  std::vector<std::pair<core::ids::ProfileId, std::move_only_function<void(std::uint8_t)>>> profile_erasures;
  std::vector<core::ids::ProfileId> released_profiles;
  bool can_mute = true;
  // Like the other single bytes for item operations, this is used only after the view check has
  // passed.
  std::uint8_t certificate_byte = 0;
  std::vector<std::pair<core::ids::ItemId, std::string>> certificate_exceptions;
  std::uint8_t blocked_byte = 0;
  std::vector<std::pair<core::ids::ItemId, std::string>> blocked_allowances;
  std::vector<std::pair<core::ids::ItemId, bool>> focus_covers;
  std::vector<std::vector<std::string>> focus_block_states;
  struct Find {
    core::ids::ItemId item;
    std::optional<std::string> query;  // none: the find was stopped
    bool forward = false;
  };
  std::uint8_t find_byte = kEngineQueued;
  std::vector<Find> finds;
  std::uint8_t toolbar_byte = kEngineQueued;
  std::vector<ToolbarActionInvocation> toolbar_invocations;
  // The extension requests in order: the operation's name (its answer scripted in `answers`), profile, extension.
  struct ExtensionCall {
    std::string call;
    core::ids::ProfileId profile;
    core::Ulid extension;
    friend bool operator==(const ExtensionCall&, const ExtensionCall&) = default;
  };
  std::vector<ExtensionCall> extension_calls;
  std::vector<ExtensionSurfacePublication> publications;
  std::vector<std::pair<core::ids::ProfileId, StoreButtonReport>> store_requests;
  // One request for a profile's toolbar actions. Default equality lets a test compare the entry in
  // one step with the profile, runtime and generation it expects.
  struct ActionRefresh {
    core::ids::ProfileId profile;
    core::Ulid runtime;
    std::uint64_t generation = 0;
    friend bool operator==(const ActionRefresh&, const ActionRefresh&) = default;
  };
  std::vector<ActionRefresh> action_refreshes;
  // The request number is kept with the answer, so a test can match each reply to the browser
  // request it belongs to.
  struct BrowserAnswer {
    core::ids::ProfileId profile;
    std::uint64_t request = 0;
    BrowserRequestAnswer answer;
    friend bool operator==(const BrowserAnswer&, const BrowserAnswer&) = default;
  };
  std::vector<BrowserAnswer> browser_answers;
  // No view is checked because these requests concern a profile's extension and not a tab. As in
  // answer(), the byte is read before the name is moved away.
  std::uint8_t extension_call(std::string call, core::ids::ProfileId profile, core::Ulid extension) {
    const std::uint8_t byte = scripted(call);
    extension_calls.push_back({std::move(call), profile, extension});
    return byte;
  }
  bool upgrades_https = false;
  int pip_reevaluations = 0;
  std::vector<std::pair<core::ids::ItemId, bool>> pip_calls;
  std::vector<core::ids::ItemId> restoration_erasures;
  std::vector<std::pair<core::ids::ProfileId, ExtensionDataChange>> data_changes;
  // The reduced form of an installation: enough to check which profile and ticket were used and
  // whether rules were on, without comparing the whole compilation.
  struct RulePolicy {
    core::ids::ProfileId profile;
    std::uint64_t ticket = 0;
    std::uint8_t enabled = 0;
    friend bool operator==(const RulePolicy&, const RulePolicy&) = default;
  };
  std::uint8_t rule_policy_byte = kEngineQueued;
  std::vector<RulePolicy> rule_policies;
  // Has three settings: true and false are sent as the acknowledgement, and no value leaves the
  // cleanup unanswered.
  std::optional<bool> cleanup_answer = true;
  int cleanups_posted = 0;
};

// A desktop tab-window host that keeps every request with its completion, accepting unless told to refuse.
struct RecordingWindowHost : TabWindowHost {
  // The request and its completion are stored even when the answer is a refusal, so requests[i]
  // and completions[i] stay paired. The completion is not called here; a window counts as made
  // only when the test calls it.
  bool create_window(const TabWindowRequest& request, TabWindowCompletion completion) override {
    requests.push_back(request);
    completions.push_back(std::move(completion));
    return accept;
  }
  // Fronts and closings are kept in separate lists, so each list has its own order but the order
  // between the two is not recorded.
  void bring_to_front(std::uint64_t window) override { fronts.push_back(window); }
  void window_closed(std::uint64_t window) override { closed.push_back(window); }
  bool accept = true;
  std::vector<TabWindowRequest> requests;
  std::vector<TabWindowCompletion> completions;
  std::vector<std::uint64_t> fronts;
  std::vector<std::uint64_t> closed;
};

// A desktop that records where it was told the chrome lies, and accepts unless told to refuse; the gated
// presentations answer the scripted bytes and keep their callbacks for the test to call.
struct RecordingDesktop : DesktopHostPort {
  // Records whether there is content beside the chrome, not the chrome's frame or the other flag.
  // The entry is added even when the placement is refused.
  bool place_window_chrome(std::uint64_t window, const core::SplitRect&, bool, bool has_content) override {
    chrome.emplace_back(window, has_content);
    return accept;
  }
  // The callback is kept whatever byte is returned, so presented[i] and callbacks[i] stay paired
  // and a test can also call one after a refusal.
  std::uint8_t present_tab_to_chrome(std::uint64_t window, const PresentationRequest& request,
                                     PresentationCallback callback) override {
    presented.emplace_back(window, request);
    callbacks.push_back(std::move(callback));
    return present_byte;
  }
  // The revision is stored to show which layout the return was made for; the items state passed
  // along is dropped.
  std::uint8_t present_return_layout(std::uint64_t window, std::uint64_t revision, const ipc::ItemsState&,
                                     ReturnLayoutCompletion completion) override {
    returns.emplace_back(window, revision);
    completions.push_back(std::move(completion));
    return return_byte;
  }
  // Governs the placing of the chrome only. The two presentations have a byte each, so a test can
  // refuse one and let the other follow.
  bool accept = true;
  std::vector<std::pair<std::uint64_t, bool>> chrome;
  std::uint8_t present_byte = kPresentationFollows;
  std::vector<std::pair<std::uint64_t, PresentationRequest>> presented;
  std::vector<PresentationCallback> callbacks;
  std::uint8_t return_byte = kPresentationFollows;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> returns;
  std::vector<ReturnLayoutCompletion> completions;
};

}  // namespace nomvel::app::test_support
