#include "nomvel/desktop/engine_port.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "inline_main_loop.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/desktop/engine_event_forwarding.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/new_window_views.hpp"
#include "nomvel/engine/element_picker.hpp"
#include "nomvel/engine/extension_popup_host.hpp"
#include "nomvel/engine/extension_runtime_wiring.hpp"
#include "nomvel/app/ports/extension_surface.hpp"
#include "nomvel/app/ports/toolbar_action.hpp"
#include "nomvel/engine/browsing_data.hpp"
#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/site_permission_tasks.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/engine/store_button.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/url/url.hpp"

namespace desktop_engine_port_test {

using namespace nomvel;
using engine::PortAnswer;
using inline_main_loop::InlineLoop;
using inline_main_loop::on_own_thread;

class Recorder final : public engine::PortTaskBodies {
 public:
  void run_port_task(engine::EngineHost&, engine::PortTask& task) override {
    operations.push_back(task.operation);
    flags.push_back(task.call.flag);
    tokens.push_back(task.call.token);
    actions.push_back(task.call.action);
    numbers.push_back(task.call.number);
    if (const auto* text = task.call.payload.get<std::string>()) payloads.push_back(*text);
    texts.push_back(task.call.text.value_or(""));
    values.push_back(task.call.value);
    profiles.push_back(task.call.profile);
    const auto* options = task.call.payload.get<engine::ViewCreateOptions>();
    create_options.push_back(options ? std::optional(*options) : std::nullopt);
    windows.push_back(task.call.window);
    views.push_back(task.call.views);
    const auto* placed = task.call.payload.get<engine::ContentLayoutPanes>();
    panes.push_back(placed ? placed->panes : std::vector<core::SplitRect>{});
    if (const auto* button = task.call.payload.get<engine::StoreButtonRequest>()) store_buttons.push_back(*button);
    if (const auto* change = task.call.payload.get<engine::ExtensionRuntimeChange>()) extensions.push_back(*change);
    if (const auto* front = task.call.payload.get<engine::ExtensionSurfaceFront>()) fronts.push_back(*front);
    if (const auto* refresh = task.call.payload.get<engine::ExtensionActionRefreshCall>()) refreshes.push_back(*refresh);
    if (const auto* click = task.call.payload.get<engine::ExtensionPopupInvocation>()) clicks.push_back(*click);
  }
  std::vector<int> operations;
  std::vector<std::string> texts;
  std::vector<std::uint32_t> values;
  std::vector<engine::ViewKey> profiles;
  std::vector<std::optional<engine::ViewCreateOptions>> create_options;
  std::vector<bool> flags;
  std::vector<std::uint64_t> tokens;
  std::vector<std::uint8_t> actions;
  std::vector<double> numbers;
  std::vector<std::string> payloads;
  std::vector<std::uint64_t> windows;
  std::vector<std::vector<engine::ViewKey>> views;
  std::vector<std::vector<core::SplitRect>> panes;
  std::vector<engine::StoreButtonRequest> store_buttons;
  std::vector<engine::ExtensionRuntimeChange> extensions;
  std::vector<engine::ExtensionSurfaceFront> fronts;
  std::vector<engine::ExtensionActionRefreshCall> refreshes;
  std::vector<engine::ExtensionPopupInvocation> clicks;
};


// The engine's port over a host (installed on the calling thread) whose task bodies only record, and a main loop
// that runs each task inline unless told to refuse.
struct RecordedPort {
  std::shared_ptr<Recorder> bodies = std::make_shared<Recorder>();
  std::shared_ptr<InlineLoop> loop = std::make_shared<InlineLoop>();
  engine::SharedViewRegistry registry = engine::new_view_registry();
  std::vector<std::string> failures;
  std::shared_ptr<engine::EnginePort> port;

  bool start() {
    engine::PreparedHostInputs inputs;
    inputs.port_tasks = bodies;
    if (!engine::install_host_cell(std::move(inputs)).has_value()) return false;
    engine::EnginePortParts parts;
    parts.dispatcher = loop;
    parts.registry = registry;
    parts.sink = engine::new_caller_sink();
    parts.failure = [this](std::string_view text) { failures.emplace_back(text); };
    port = std::make_shared<engine::EnginePort>(std::move(parts));
    return true;
  }
};

// The item's view registered with the caller's registry, as the view's creation does.
bool register_item(const engine::SharedViewRegistry& registry, core::ids::ItemId item, core::ids::ProfileId profile) {
  std::lock_guard lock(registry->mutex);
  return engine::register_view(registry->state, engine::key_of(item.value()), engine::key_of(profile.value()))
      .has_value();
}

TEST(DesktopEnginePort, TheShellsOperationsReachTheirRowsAndAnswerTheirBytes) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    auto& [bodies, loop, registry, failures, engine_port] = engine_side;
    desktop::DesktopEnginePort port(engine_port);

    const auto item = core::ids::ItemId::generate();
    const auto profile = core::ids::ProfileId::generate();
    ASSERT_TRUE(register_item(registry, item, profile));
    EXPECT_EQ(port.reload_view(item), app::kEngineQueued);
    EXPECT_EQ(port.hard_reload_view(item), app::kEngineQueued);
    EXPECT_EQ(port.go_back(item), app::kEngineQueued);
    EXPECT_EQ(port.find_in_page(item, "needle", false), app::kEngineQueued);
    EXPECT_EQ(port.print_item(item), app::kEngineQueued);
    EXPECT_EQ(port.go_forward(item), app::kEngineQueued);
    EXPECT_FALSE(port.request_history_list_engine(item, 77));  // false: not refused
    EXPECT_EQ(port.open_item_devtools(item), app::kEngineQueued);
    EXPECT_EQ(port.stop_item_loading(item), app::kEngineQueued);
    EXPECT_EQ(port.end_unresponsive_page(item), app::kEngineQueued);
    EXPECT_TRUE(port.can_mute_tabs());
    EXPECT_EQ(port.set_view_muted(item, true), app::kEngineQueued);
    EXPECT_EQ(port.media_command(item, {app::media_command_kind::kSeek, 12.5, false}), app::kEngineQueued);
    EXPECT_EQ(port.media_command(item, {app::media_command_kind::kVideoWindow, 0, true}), app::kEngineQueued);
    EXPECT_EQ(port.media_command(item, {5, 0, true}), app::kEngineUnsupported);
    port.notify_audio_started(item);  // the engine starts watching the page's media
    loop->refusing = true;
    EXPECT_EQ(port.reload_view(item), app::kEngineNotAdmitted);
    EXPECT_TRUE(port.request_history_list_engine(item, 78));
    loop->refusing = false;
    // The reveal the chrome's verdict lets through carries the document it is for.
    EXPECT_EQ(port.reveal_presented_view(item, 0x1234), app::kEngineQueued);
    EXPECT_EQ(port.save_page(item), app::kEngineQueued);
    EXPECT_EQ(port.request_page_source(item), app::kEngineQueued);
    // The shell is done with the tab's save offer: what the page captured is discarded.
    EXPECT_EQ(port.end_password_offer(item), app::kEngineQueued);
    EXPECT_EQ(port.close_view(item), app::kEngineQueued);
    EXPECT_EQ(port.go_back(item), app::kEngineNotAdmitted);  // closed: the id is retired
    EXPECT_EQ(port.reveal_presented_view(item, 0x1235), app::kEngineNotAdmitted);
    EXPECT_EQ(port.save_page(item), app::kEngineNotAdmitted);
    EXPECT_EQ(port.reload_view(core::ids::ItemId::generate()), app::kEngineNotAdmitted);
    EXPECT_EQ(bodies->operations,
              (std::vector<int>{21, 22, 24, 40, 56, 25, 26, 57, 23, 83, 36, 39, 39, 38, 20, 44, 43, 48, 29}));
    EXPECT_EQ(bodies->tokens[14], 0x1234u);
    EXPECT_FALSE(bodies->flags[3]);  // backwards
    EXPECT_TRUE(bodies->flags[10]);  // muted
    EXPECT_EQ(bodies->actions[11], app::media_command_kind::kSeek);
    EXPECT_EQ(bodies->numbers[11], 12.5);
    EXPECT_FALSE(bodies->flags[11]);
    // The video shown alone over its page: the engine's video-window action with the person's on.
    EXPECT_EQ(bodies->actions[12], app::media_command_kind::kVideoWindow);
    EXPECT_TRUE(bodies->flags[12]);
    EXPECT_EQ(bodies->tokens[6], 77u);  // the history request's word
    EXPECT_TRUE(failures.empty());
  });
}

// The recording engine side with one tab registered, and the desktop's port over it.
struct OneTabPort {
  RecordedPort engine_side;
  std::optional<desktop::DesktopEnginePort> port;
  core::ids::ItemId item = core::ids::ItemId::generate();
  bool start() {
    if (!engine_side.start()) return false;
    port.emplace(engine_side.port);
    return register_item(engine_side.registry, item, core::ids::ProfileId::generate());
  }
};

// Automatic picture-in-picture: a tab left (on) or shown (off) goes to the view's decision with its direction, and
// the preference's re-evaluation to the decision over every view; an unknown tab reaches nothing.
TEST(DesktopEnginePort, AutomaticPictureInPictureReachesTheDecisionRows) {
  on_own_thread([] {
    OneTabPort tab;
    ASSERT_TRUE(tab.start());
    auto& [engine_side, port, item] = tab;
    EXPECT_EQ(port->set_automatic_pip(item, true), app::kEngineQueued);
    EXPECT_EQ(port->set_automatic_pip(item, false), app::kEngineQueued);
    EXPECT_EQ(port->set_automatic_pip(core::ids::ItemId::generate(), true), app::kEngineNotAdmitted);
    port->reevaluate_automatic_pip();
    EXPECT_EQ(engine_side.bodies->operations, (std::vector<int>{85, 85, 86}));
    EXPECT_EQ(engine_side.bodies->flags, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(engine_side.failures.empty());
  });
}

// The tab icon search's two operations: watching the page's icon links, and one icon address loaded in the page;
// an address over 2,048 bytes never reaches the engine.
TEST(DesktopEnginePort, TheIconWatchAndFetchReachTheirRowsAndLongAddressesAreRefused) {
  on_own_thread([] {
    OneTabPort tab;
    ASSERT_TRUE(tab.start());
    auto& [engine_side, one_port, item] = tab;
    desktop::DesktopEnginePort& port = *one_port;
    const std::string longest = "https://a.test/" + std::string(app::kMaxIconFetchUrlBytes - 15, 'i');
    EXPECT_EQ(port.watch_item_icons(item), app::kEngineQueued);
    EXPECT_EQ(port.fetch_item_icon(item, "https://a.test/favicon.ico"), app::kEngineQueued);
    EXPECT_EQ(port.fetch_item_icon(item, longest), app::kEngineQueued);
    EXPECT_EQ(port.fetch_item_icon(item, longest + "i"), app::kEngineUnsupported);
    EXPECT_EQ(port.watch_item_icons(core::ids::ItemId::generate()), app::kEngineNotAdmitted);
    EXPECT_EQ(engine_side.bodies->operations, (std::vector<int>{49, 50, 50}));
    EXPECT_EQ(engine_side.bodies->texts[1], "https://a.test/favicon.ico");
    EXPECT_EQ(engine_side.bodies->texts[2].size(), app::kMaxIconFetchUrlBytes);
  });
}

// Releasing a profile's views closes each of that profile's views (each retired, then its close posted) and leaves
// every other profile's views live.
TEST(DesktopEnginePort, ReleasingAProfilesViewsClosesThemAllAndNoOthers) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const auto gone = core::ids::ProfileId::generate();
    const auto kept = core::ids::ProfileId::generate();
    const std::vector<core::ids::ItemId> views_gone{core::ids::ItemId::generate(), core::ids::ItemId::generate()};
    const auto view_kept = core::ids::ItemId::generate();
    for (const auto item : views_gone) ASSERT_TRUE(register_item(engine_side.registry, item, gone));
    ASSERT_TRUE(register_item(engine_side.registry, view_kept, kept));

    port.release_profile_views(gone);
    EXPECT_EQ(engine_side.bodies->operations, (std::vector<int>{29, 29}));
    for (const auto item : views_gone) {
      EXPECT_EQ(port.reload_view(item), app::kEngineNotAdmitted);  // retired
    }
    EXPECT_EQ(port.reload_view(view_kept), app::kEngineQueued);
    // Again, and for a profile without views: nothing more is closed.
    port.release_profile_views(gone);
    port.release_profile_views(core::ids::ProfileId::generate());
    EXPECT_EQ(std::ranges::count(engine_side.bodies->operations, 29), 2);
    EXPECT_TRUE(engine_side.failures.empty());
  });
}

// Continuing past a refused certificate is handed to the engine for a tab that has its view, and refused for one
// that has none, or when the main loop refuses it.
TEST(DesktopEnginePort, ACertificateExceptionIsHandedOnlyForATabWithItsView) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const auto item = core::ids::ItemId::generate();
    ASSERT_TRUE(register_item(engine_side.registry, item, core::ids::ProfileId::generate()));
    const std::string url = "https://192.168.1.10/";
    EXPECT_EQ(port.allow_certificate_exception(item, url), app::kEngineQueued);
    EXPECT_EQ(port.allow_certificate_exception(core::ids::ItemId::generate(), url), app::kEngineNotAdmitted);
    engine_side.loop->refusing = true;
    EXPECT_EQ(port.allow_certificate_exception(item, url), app::kEngineNotAdmitted);
    EXPECT_TRUE(engine_side.failures.empty());
  });
}

// The answer to a page's sign-in prompt, with credentials or without, is handed to the engine for a tab that has its
// view, and refused for one that has none, or when the main loop refuses it.
TEST(DesktopEnginePort, ASignInAnswerIsHandedOnlyForATabWithItsView) {
  using Credentials = std::optional<std::pair<std::string, std::string>>;
  for (const Credentials& credentials : {Credentials{{"ann", "a-password"}}, Credentials{}}) {
    SCOPED_TRACE(credentials ? "credentials" : "none");
    on_own_thread([&credentials] {
      RecordedPort engine_side;
      ASSERT_TRUE(engine_side.start());
      desktop::DesktopEnginePort port(engine_side.port);
      const auto item = core::ids::ItemId::generate();
      ASSERT_TRUE(register_item(engine_side.registry, item, core::ids::ProfileId::generate()));
      EXPECT_EQ(port.answer_http_auth_request(item, 4, credentials), app::kEngineQueued);
      EXPECT_EQ(port.answer_http_auth_request(core::ids::ItemId::generate(), 4, credentials),
                app::kEngineNotAdmitted);
      engine_side.loop->refusing = true;
      EXPECT_EQ(port.answer_http_auth_request(item, 4, credentials), app::kEngineNotAdmitted);
      EXPECT_TRUE(engine_side.failures.empty());
    });
  }
}

// The chrome's store button reaches the engine's store-button row for the view of its tab, with its label,
// extension and kind; a tab without its view is refused.
TEST(DesktopEnginePort, AStoreButtonReachesTheViewOfItsTabWithItsLabelExtensionAndKind) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const auto item = core::ids::ItemId::generate();
    const auto profile = core::ids::ProfileId::generate();
    ASSERT_TRUE(register_item(engine_side.registry, item, profile));
    using State = ipc::desktop::webext::WebExtensionStoreButtonState;
    const std::string id(32, 'g');
    EXPECT_EQ(port.forward_store_request(profile, {item.value(), id, "Adding", State::Adding}), app::kEngineQueued);
    EXPECT_EQ(port.forward_store_request(profile, {item.value(), id, "Remove", State::Remove}), app::kEngineQueued);
    EXPECT_EQ(port.forward_store_request(profile, {core::ids::ItemId::generate().value(), id, "Add", State::Add}),
              app::kEngineNotAdmitted);
    EXPECT_EQ(engine_side.bodies->operations, (std::vector<int>{41, 41}));
    ASSERT_EQ(engine_side.bodies->store_buttons.size(), 2u);
    EXPECT_EQ(engine_side.bodies->store_buttons[0], (engine::StoreButtonRequest{"Adding", id, 1}));
    EXPECT_EQ(engine_side.bodies->store_buttons[1], (engine::StoreButtonRequest{"Remove", id, 2}));
    EXPECT_TRUE(engine_side.failures.empty());
  });
}

// A profile's extension reaches the runtimes' row as a start with its folder and ids, a stop and a removal; a
// profile the registry refuses is not handed.
TEST(DesktopEnginePort, AnExtensionsStartStopAndRemovalReachTheRuntimesRowWithTheirIdentities) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const auto profile = core::ids::ProfileId::generate();
    const core::Ulid install = core::ids::ItemId::generate().value();
    const app::ExtensionRuntimeRecord record{install, "1.0", "", 0, std::string(32, 'g'), "/store/packages/g/pkg-1"};
    EXPECT_EQ(port.start_extension(profile, record), app::kEngineQueued);
    EXPECT_EQ(port.stop_extension(profile, install), app::kEngineQueued);
    EXPECT_EQ(port.erase_extension_data(profile, record), app::kEngineQueued);
    {
      std::lock_guard lock(engine_side.registry->mutex);
      engine_side.registry->state.refused_profiles.insert(engine::key_of(profile.value()));
    }
    EXPECT_EQ(port.start_extension(profile, record), app::kEngineNotAdmitted);

    using Kind = engine::ExtensionRuntimeChangeKind;
    EXPECT_EQ(engine_side.bodies->operations, (std::vector<int>{68, 68, 68}));
    const auto& changes = engine_side.bodies->extensions;
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, Kind::Start);
    EXPECT_EQ(changes[1].kind, Kind::Stop);
    EXPECT_EQ(changes[2].kind, Kind::Remove);
    for (const auto& change : changes) {
      EXPECT_EQ(change.request.profile, engine::key_of(profile.value()));
      EXPECT_EQ(change.request.extension, engine::key_of(install));
    }
    for (const auto* change : {&changes[0], &changes[2]}) {
      EXPECT_EQ(change->request.folder, "/store/packages/g/pkg-1");
      EXPECT_EQ(change->request.extension_id, std::string(32, 'g'));
    }
  });
}

// A published surface reaches the engine as the tab in front of its focused window, a refresh with its generation,
// and a click on an action with its invocation, extension, tab and shown generation; the menu is not offered.
TEST(DesktopEnginePort, TheToolbarOperationsCarryTheFrontTabTheGenerationAndTheClick) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const auto profile = core::ids::ProfileId::generate();
    const auto front = core::ids::ItemId::generate();
    const auto behind = core::ids::ItemId::generate();
    const core::Ulid install = core::ids::ItemId::generate().value();
    const engine::ViewKey profile_key = engine::key_of(profile.value());

    app::ExtensionSurfacePublication publication;
    publication.surface.fields = {profile, 4};
    core::extensions::LogicalExtensionWindow first;
    first.id = 1;
    first.tabs = {behind};
    first.active_tab = behind;
    core::extensions::LogicalExtensionWindow second;
    second.id = 2;
    second.tabs = {front};
    second.active_tab = front;
    publication.surface.windows = {first, second};
    publication.surface.focused_window = 2;
    EXPECT_EQ(port.publish_extension_surface(publication), app::kEngineQueued);
    publication.surface.focused_window.reset();
    EXPECT_EQ(port.publish_extension_surface(publication), app::kEngineQueued);
    EXPECT_EQ(port.refresh_extension_actions(profile, profile.value(), 4), app::kEngineQueued);

    app::ToolbarActionInvocation invocation;
    invocation.invocation = 9;
    invocation.tab = front;
    invocation.click.profile = profile;
    invocation.click.install = install;
    invocation.click.runtime_generation = 4;
    EXPECT_EQ(port.invoke_toolbar_action(invocation), app::kEngineQueued);
    invocation.click.mode = app::ToolbarActionMode::Menu;
    EXPECT_EQ(port.invoke_toolbar_action(invocation), app::kEngineUnsupported);

    const auto& bodies = *engine_side.bodies;
    EXPECT_EQ(bodies.operations, (std::vector<int>{67, 67, 67, 72}));
    EXPECT_EQ(bodies.fronts, (std::vector<engine::ExtensionSurfaceFront>{
                                 {profile_key, 4, engine::key_of(front.value())}, {profile_key, 4, std::nullopt}}));
    ASSERT_EQ(bodies.refreshes.size(), 1u);
    EXPECT_EQ(std::tuple(bodies.refreshes[0].profile, bodies.refreshes[0].generation), std::tuple(profile_key, 4u));
    ASSERT_EQ(bodies.clicks.size(), 1u);
    const engine::ExtensionPopupInvocation& click = bodies.clicks[0];
    EXPECT_EQ(std::tuple(click.invocation, click.profile, click.extension, click.tab, click.shown_generation),
              std::tuple(9u, profile_key, engine::key_of(install), engine::key_of(front.value()), 4u));
  });
}

// A move to a history entry reaches the engine's row with its signed distance and the URL the entry must still
// hold; a tab without its view is refused.
TEST(DesktopEnginePort, AHistoryEntryMoveCarriesItsSignedDistanceAndUrl) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const auto item = core::ids::ItemId::generate();
    ASSERT_TRUE(register_item(engine_side.registry, item, core::ids::ProfileId::generate()));
    for (const std::int32_t offset : {-3, 50}) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(port.go_to_history_offset_engine(item, offset, "https://h.test/a"), app::kEngineQueued);
      ASSERT_FALSE(engine_side.bodies->operations.empty());
      EXPECT_EQ(engine_side.bodies->operations.back(), 27);
      EXPECT_EQ(static_cast<std::int32_t>(engine_side.bodies->values.back()), offset);
      EXPECT_EQ(engine_side.bodies->texts.back(), "https://h.test/a");
    }
    EXPECT_EQ(port.go_to_history_offset_engine(core::ids::ItemId::generate(), -1, "https://h.test/a"),
              app::kEngineNotAdmitted);
    EXPECT_EQ(engine_side.bodies->operations.size(), 2u);
    EXPECT_TRUE(engine_side.failures.empty());
  });
}

// A zoom request reaches the engine's zoom row with its factor and its number, which the settlement carries back;
// a factor the engine does not zoom to is refused before anything is posted.
TEST(DesktopEnginePort, AZoomRequestCarriesItsFactorAndNumberWithinTheEnginesBounds) {
  on_own_thread([] {
    RecordedPort engine;
    ASSERT_TRUE(engine.start());
    const auto item = core::ids::ItemId::generate();
    ASSERT_TRUE(register_item(engine.registry, item, core::ids::ProfileId::generate()));
    desktop::DesktopEnginePort port(engine.port);
    EXPECT_EQ(port.request_view_zoom(item, 1.5, 7), app::kEngineQueued);
    EXPECT_EQ(port.request_view_zoom(item, 0.3, 8), app::kEngineQueued);
    EXPECT_EQ(port.request_view_zoom(item, 3.0, 9), app::kEngineQueued);
    EXPECT_EQ(port.request_view_zoom(item, 3.01, 10), app::kEngineNotAdmitted);
    EXPECT_EQ(port.request_view_zoom(item, 0.29, 11), app::kEngineNotAdmitted);
    EXPECT_EQ(port.request_view_zoom(core::ids::ItemId::generate(), 1.0, 12), app::kEngineNotAdmitted);
    engine.loop->refusing = true;
    EXPECT_EQ(port.request_view_zoom(item, 1.0, 13), app::kEngineNotAdmitted);
    EXPECT_EQ(engine.bodies->operations, (std::vector<int>{35, 35, 35}));
    EXPECT_EQ(engine.bodies->numbers, (std::vector<double>{1.5, 0.3, 3.0}));
    EXPECT_EQ(engine.bodies->tokens, (std::vector<std::uint64_t>{7, 8, 9}));
  });
}

// The shell's layout of a window reaches the engine as the window's views with their panes, in the same order; a
// layout naming a tab that has no view is refused whole, and an empty one (nothing shown) is sent as it is.
TEST(DesktopEnginePort, TheShellsContentLayoutReachesTheEngineAsTheWindowsViewsAtTheirPanes) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    auto& [bodies, loop, registry, failures, engine_port] = engine_side;
    desktop::DesktopEnginePort port(engine_port);
    const auto left = core::ids::ItemId::generate();
    const auto right = core::ids::ItemId::generate();
    const auto profile = core::ids::ProfileId::generate();
    {
      std::lock_guard lock(registry->mutex);
      for (const auto item : {left, right}) {
        ASSERT_TRUE(engine::register_view(registry->state, engine::key_of(item.value()),
                                          engine::key_of(profile.value())));
      }
    }
    const core::SplitRect left_pane{0, 80, 396, 520};
    const core::SplitRect right_pane{404, 80, 396, 520};
    const core::SplitRect frame{0, 80, 800, 520};
    EXPECT_EQ(port.apply_content_layout(4, {{right, right_pane}, {left, left_pane}}, frame, std::nullopt),
              app::kEngineQueued);
    EXPECT_EQ(port.apply_content_layout(4, {{left, left_pane}, {core::ids::ItemId::generate(), right_pane}}, frame,
                                        std::nullopt),
              static_cast<std::uint8_t>(PortAnswer::Refused));
    EXPECT_EQ(port.apply_content_layout(5, {}, std::nullopt, std::nullopt), app::kEngineQueued);
    EXPECT_EQ(bodies->operations, (std::vector<int>{30, 30}));
    EXPECT_EQ(bodies->windows, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(bodies->views[0], (std::vector{engine::key_of(right.value()), engine::key_of(left.value())}));
    EXPECT_EQ(bodies->panes[0], (std::vector{right_pane, left_pane}));
    EXPECT_TRUE(bodies->views[1].empty());
    EXPECT_TRUE(bodies->panes[1].empty());
    EXPECT_TRUE(failures.empty());
  });
}

// An engine port whose tasks run in `bodies`, installed as this thread's engine host, on a loop that runs each closure
// inside the call.
std::shared_ptr<engine::EnginePort> installed_port_over(std::shared_ptr<engine::PortTaskBodies> bodies,
                                                        std::shared_ptr<InlineLoop> loop) {
  engine::PreparedHostInputs inputs;
  inputs.port_tasks = std::move(bodies);
  EXPECT_TRUE(engine::install_host_cell(std::move(inputs)).has_value());
  engine::EnginePortParts parts;
  parts.dispatcher = std::move(loop);
  parts.registry = engine::new_view_registry();
  parts.sink = engine::new_caller_sink();
  parts.failure = [](std::string_view) {};
  return std::make_shared<engine::EnginePort>(std::move(parts));
}

// The shell's drop target, resize guide and sidebar card reach the window's stage operations: the drop target relative
// to the content frame the window's latest layout gave the engine, with the view of the pane it lands beside, the guide
// at its frame, the card with its geometry, opening flag and animation; none hides the indicator and the guide.
TEST(DesktopEnginePort, TheDropTargetResizeGuideAndSidebarCardReachTheWindowsStageOperations) {
  on_own_thread([] {
    struct WindowBodies final : engine::PortTaskBodies {
      void run_port_task(engine::EngineHost&, engine::PortTask& task) override {
        operations.push_back(task.operation);
        windows.push_back(task.call.window);
        if (auto* indicator = task.call.payload.get<std::optional<engine::IndicatorRequest>>()) {
          indicators.push_back(*indicator);
        }
        if (auto* guide = task.call.payload.get<engine::SolidIndicator>()) guides.push_back(guide->rect);
        if (auto* card = task.call.payload.get<engine::SidebarCardGeometry>()) {
          cards.push_back({card->left_inset, card->vertical_inset, card->width, card->height,
                           static_cast<double>(task.call.action), task.call.flag ? 1.0 : 0.0});
        }
      }
      std::vector<int> operations;
      std::vector<std::uint64_t> windows;
      std::vector<std::optional<engine::IndicatorRequest>> indicators;
      std::vector<std::optional<engine::StageFrame>> guides;
      std::vector<std::vector<double>> cards;
    };
    auto bodies = std::make_shared<WindowBodies>();
    desktop::DesktopEnginePort port(installed_port_over(bodies, std::make_shared<InlineLoop>()));

    const auto item = core::ids::ItemId::generate();
    ASSERT_EQ(port.apply_content_layout(6, {}, core::SplitRect{0, 80, 1200, 720}, std::nullopt), app::kEngineQueued);
    port.set_divider_hover(6, core::SplitDropTarget{item, core::SplitDropSide::Right, {600, 80, 600, 720}, -300, 0});
    port.set_divider_hover(6, std::nullopt);
    port.show_resize_guide(6, core::SplitRect{327, 80, 2, 720});
    port.show_resize_guide(6, std::nullopt);
    EXPECT_EQ(port.set_sidebar_card(6, core::SplitRect{8, 8, 320, 784}, true, true), app::kEngineQueued);
    EXPECT_EQ(port.set_sidebar_card(6, core::SplitRect{8, 8, 320, 784}, false, false), app::kEngineQueued);

    EXPECT_EQ(bodies->operations, (std::vector<int>{30, 31, 31, 32, 32, 33, 33}));
    EXPECT_EQ(bodies->windows, (std::vector<std::uint64_t>(7, 6)));
    EXPECT_EQ(bodies->indicators,
              (std::vector<std::optional<engine::IndicatorRequest>>{
                  engine::IndicatorRequest{engine::StageFrame{600, 0, 600, 720}, engine::key_of(item.value()),
                                           engine::StageOffset{-300, 0}},
                  std::nullopt}));
    EXPECT_EQ(bodies->guides,
              (std::vector<std::optional<engine::StageFrame>>{engine::StageFrame{327, 80, 2, 720}, std::nullopt}));
    EXPECT_EQ(bodies->cards, (std::vector<std::vector<double>>{{8, 8, 320, 784, 1, 1}, {8, 8, 320, 784, 0, 0}}));
  });
}

// The native cleanup is the engine's own task; a task dropped unanswered is no acknowledgement.
TEST(DesktopEnginePort, TheNativeCleanupIsPostedAndAnUnansweredTaskIsNoAcknowledgement) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    auto [sender, receiver] = base::make_reply<bool>();
    EXPECT_TRUE(port.post_native_cleanup(std::move(sender)));
    EXPECT_EQ(engine_side.bodies->operations, std::vector<int>{93});
    const auto answer = receiver.try_recv();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), base::ReplyError::Closed);
  });
}

// The shortcut-policy state's callback hands each recomputed policy to the engine; a main loop that will not take
// it reports the refusal through the port.
TEST(DesktopEnginePort, AShortcutPolicyReachesTheEngineOrItsRefusalIsReported) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    engine::EnginePort& port = *engine_side.port;

    desktop::push_shortcut_policy(port, engine::EngineRecord::of(std::string("work pane shown")));
    EXPECT_EQ(engine_side.bodies->operations, std::vector<int>{60});
    EXPECT_EQ(engine_side.bodies->payloads, std::vector<std::string>{"work pane shown"});
    engine_side.loop->refusing = true;
    desktop::push_shortcut_policy(port, engine::EngineRecord::of(std::string("work pane hidden")));
    EXPECT_EQ(engine_side.bodies->operations, std::vector<int>{60});
    EXPECT_EQ(engine_side.failures, std::vector<std::string>{std::string(engine::kShortcutPolicyNotAdmittedByLoop)});
  });
}

// The shell's proxy setting is what the engine hands every browser it starts from then on; none connects directly.
TEST(DesktopEnginePort, TheShellsProxyIsTheOneTheEnginesBrowsersAreStartedWith) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const std::optional<core::ProxySetting> settings[] = {
        core::ProxySetting{true, "127.0.0.1", 1080}, core::ProxySetting{false, "::1", 3128}, std::nullopt};
    for (const auto& setting : settings) {
      port.apply_proxy_settings(setting);
      EXPECT_EQ(engine::stored_proxy_setting(), setting);
    }
  });
}

// The engine's side of a browsing-data request: keeps the call it was given and answers with the outcome set, or
// lets the request go unanswered.
class BrowsingDataBodies final : public engine::PortTaskBodies {
 public:
  void run_port_task(engine::EngineHost&, engine::PortTask& task) override {
    auto* request = task.call.payload.get<engine::BrowsingDataRequest>();
    if (task.operation != 14 || request == nullptr) return;
    calls.push_back(request->call);
    if (outcome) core::complete_browsing_data(std::move(request->reply), *outcome);
  }
  std::optional<engine::BrowsingDataOutcome> outcome;
  std::vector<engine::BrowsingDataCall> calls;
};

TEST(DesktopEnginePort, BrowsingDataRequestsReachTheEngineAndItsAnswersReachTheShellInItsCodes) {
  using Failure = engine::BrowsingDataFailure;
  const auto failing = [](Failure failure) {
    engine::BrowsingDataOutcome outcome;
    outcome.failure = failure;
    return outcome;
  };
  engine::BrowsingDataOutcome partly;
  partly.partly = true;
  engine::BrowsingDataOutcome listed;
  listed.sites = {"one.test", "two.test"};
  listed.sites_partial = true;
  const struct {
    const char* name;
    std::optional<engine::BrowsingDataOutcome> outcome;  // none: the engine lets the request go
    bool loop_refuses;
    std::uint8_t byte;
    std::uint8_t status;
  } cases[] = {
      {"done", engine::BrowsingDataOutcome{}, false, app::kEngineQueued, app::kBrowsingDataDone},
      {"partly done", partly, false, app::kEngineQueued, app::kBrowsingDataPartlyDone},
      {"unavailable", failing(Failure::Unavailable), false, app::kEngineQueued, app::kBrowsingDataUnavailable},
      {"refused for the profile", failing(Failure::RefusedForProfile), false, app::kEngineQueued,
       app::kBrowsingDataPrivate},
      {"a failed call", failing(Failure::CallFailed), false, app::kEngineQueued, app::kBrowsingDataFailed},
      {"a request let go", std::nullopt, false, app::kEngineQueued, app::kBrowsingDataUnavailable},
      {"the main loop refuses", std::nullopt, true, app::kEngineNotAdmitted, app::kBrowsingDataUnavailable},
      {"listed sites", listed, false, app::kEngineQueued, app::kBrowsingDataDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_own_thread([&] {
      auto bodies = std::make_shared<BrowsingDataBodies>();
      bodies->outcome = c.outcome;
      engine::PreparedHostInputs inputs;
      inputs.port_tasks = bodies;
      ASSERT_TRUE(engine::install_host_cell(std::move(inputs)).has_value());
      auto loop = std::make_shared<InlineLoop>();
      loop->refusing = c.loop_refuses;
      engine::EnginePortParts parts;
      parts.dispatcher = loop;
      parts.registry = engine::new_view_registry();
      parts.sink = engine::new_caller_sink();
      desktop::DesktopEnginePort port(std::make_shared<engine::EnginePort>(std::move(parts)));

      std::vector<app::EngineBrowsingDataAnswer> answers;
      const auto profile = core::ids::ProfileId::generate();
      EXPECT_EQ(port.browsing_data_request(true, profile, app::EngineListSites{},
                                           [&](app::EngineBrowsingDataAnswer answer) { answers.push_back(answer); }),
                c.byte);
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].status, c.status);
      if (c.outcome && !c.outcome->sites.empty()) {
        EXPECT_EQ(answers[0].sites, (std::vector<ipc::SiteDataView>{{"one.test", true, false},
                                                                      {"two.test", true, false}}));
        EXPECT_TRUE(answers[0].sites_partial);
      }
    });
  }
}

TEST(DesktopEnginePort, EachBrowsingDataRequestBecomesTheEnginesCall) {
  on_own_thread([] {
    auto bodies = std::make_shared<BrowsingDataBodies>();
    engine::PreparedHostInputs inputs;
    inputs.port_tasks = bodies;
    ASSERT_TRUE(engine::install_host_cell(std::move(inputs)).has_value());
    engine::EnginePortParts parts;
    parts.dispatcher = std::make_shared<InlineLoop>();
    parts.registry = engine::new_view_registry();
    parts.sink = engine::new_caller_sink();
    desktop::DesktopEnginePort port(std::make_shared<engine::EnginePort>(std::move(parts)));
    const auto profile = core::ids::ProfileId::generate();
    const auto ask = [&](const app::EngineBrowsingDataRequest& request) {
      EXPECT_EQ(port.browsing_data_request(false, profile, request, [](app::EngineBrowsingDataAnswer) {}),
                app::kEngineQueued);
    };
    ask(app::EngineClearKinds{true, false, true, 1'767'000'000});
    ask(app::EngineClearKinds{false, true, false, std::nullopt});
    ask(app::EngineClearOrigins{{"https://www.one.test"}, "one.test"});
    ask(app::EngineListSites{});
    ASSERT_EQ(bodies->calls.size(), 4u);
    const auto& first = std::get<engine::ClearDataCall>(bodies->calls[0]);
    EXPECT_TRUE(first.history && !first.cookies && first.cache);
    EXPECT_EQ(first.since, 1'767'000'000.0);
    const auto& second = std::get<engine::ClearDataCall>(bodies->calls[1]);
    EXPECT_TRUE(!second.history && second.cookies && !second.cache && !second.since);
    const auto& forget = std::get<engine::ForgetSiteCall>(bodies->calls[2]);
    EXPECT_EQ(forget.domain, "one.test");
    EXPECT_EQ(forget.origins, std::vector<std::string>{"https://www.one.test"});
    EXPECT_TRUE(std::holds_alternative<engine::ListSitesCall>(bodies->calls[3]));
  });
}

// A tab's view is asked for with its profile, that profile's persistence class and its window, and registered
// under the tab's id, so that the tab's later operations reach it; the navigation goes to the same view. The
// profile's warm spare goes under the same class (62), and a loop that takes nothing gets neither.
TEST(DesktopEnginePort, ATabsViewIsCreatedForItsProfileAndWindowAndThenNavigated) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    auto& [bodies, loop, registry, failures, engine_port] = engine_side;
    desktop::DesktopEnginePort port(engine_port);
    const auto profile = core::ids::ProfileId::generate();
    const auto url = [](const char* text) { return *url::parse(text); };
    struct Row {
      const char* name;
      app::ViewOwner owner;
      bool refusing_loop;
      std::uint8_t answer;
    };
    const Row rows[] = {
        {"a profile kept on disk", {profile, false, 3}, false, app::kEngineQueued},
        {"a private profile", {profile, true, 1}, false, app::kEngineQueued},
        {"a loop that takes nothing", {profile, false, 1}, true, app::kEngineNotAdmitted},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const std::size_t before = bodies->operations.size();
      const core::CreateViewRequest request{core::ids::ItemId::generate(), url("https://one.test/a"), 5};
      loop->refusing = row.refusing_loop;
      EXPECT_EQ(port.create_view(request, row.owner), row.answer);
      // The profile's warm spare is asked for under the same persistence class.
      port.prepare_warm_spare(profile, row.owner.private_profile);
      loop->refusing = false;
      if (row.answer != app::kEngineQueued) {
        EXPECT_EQ(bodies->operations.size(), before);
        // Nothing stays registered for a view that will not exist: the id may be asked for again.
        EXPECT_EQ(port.create_view(request, row.owner), app::kEngineQueued);
        continue;
      }
      ASSERT_EQ(bodies->operations.size(), before + 2);
      EXPECT_EQ(bodies->operations[before + 1], 62);
      EXPECT_EQ(bodies->profiles[before + 1], engine::key_of(profile.value()));
      EXPECT_EQ(bodies->actions[before + 1], row.owner.private_profile ? 2 : 1);
      EXPECT_EQ(bodies->operations[before], 16);
      EXPECT_EQ(bodies->texts[before], "https://one.test/a");
      EXPECT_EQ(bodies->profiles[before], engine::key_of(profile.value()));
      const auto& options = bodies->create_options[before];
      ASSERT_TRUE(options);
      EXPECT_EQ(options->storage.class_code, row.owner.private_profile ? 2 : 1);
      EXPECT_EQ(options->storage.is_private(), row.owner.private_profile);
      EXPECT_EQ(options->window, row.owner.window);
      // The id is the tab's now: a second view for it is refused, its navigation reaches its view.
      EXPECT_EQ(port.create_view(request, row.owner), app::kEngineNotAdmitted);
      EXPECT_EQ(port.navigate_view(core::NavigateRequest{request.item, url("https://two.test/b"), 6}),
                app::kEngineQueued);
      EXPECT_EQ(bodies->operations.back(), 19);
      EXPECT_EQ(bodies->texts.back(), "https://two.test/b");
      EXPECT_EQ(bodies->tokens.back(), 6u);  // the shell's request number, which the engine's answer names
    }
    EXPECT_EQ(port.navigate_view(core::NavigateRequest{core::ids::ItemId::generate(), url("https://two.test/"), 7}),
              app::kEngineNotAdmitted);
    EXPECT_TRUE(failures.empty());
  });
}

// A tab's view is first placed where its window shows content: the content frame of the window's latest layout the
// engine took travels as the create request's bounds; a window without one (or whose layout was refused) sends none,
// and a later layout without a frame forgets it.
TEST(DesktopEnginePort, ATabsViewStartsOverItsWindowsLatestContentFrame) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    auto& [bodies, loop, registry, failures, engine_port] = engine_side;
    desktop::DesktopEnginePort port(engine_port);
    const auto profile = core::ids::ProfileId::generate();
    const core::SplitRect frame{0, 80, 800, 520};
    const core::SplitRect wider{0, 80, 1200, 700};
    const auto bounds_of_next_tab = [&](std::uint64_t window) {
      const core::CreateViewRequest request{core::ids::ItemId::generate(), *url::parse("https://one.test/"), 1};
      EXPECT_EQ(port.create_view(request, app::ViewOwner{profile, false, window}), app::kEngineQueued);
      const auto& options = bodies->create_options.back();
      return options ? engine::view_bounds_of_options(options->construction) : std::nullopt;
    };
    EXPECT_EQ(bounds_of_next_tab(3), std::nullopt) << "no layout yet: the view fills its window";
    ASSERT_EQ(port.apply_content_layout(3, {}, frame, std::nullopt), app::kEngineQueued);
    EXPECT_EQ(bounds_of_next_tab(3), frame);
    EXPECT_EQ(bounds_of_next_tab(4), std::nullopt) << "another window's frame is not this one's";
    // A layout naming a tab the engine has no view of is refused.
    EXPECT_NE(port.apply_content_layout(3, {{core::ids::ItemId::generate(), wider}}, wider, std::nullopt),
              app::kEngineQueued);
    EXPECT_EQ(bounds_of_next_tab(3), frame) << "a refused layout changes nothing";
    ASSERT_EQ(port.apply_content_layout(3, {}, std::nullopt, std::nullopt), app::kEngineQueued);
    EXPECT_EQ(bounds_of_next_tab(3), std::nullopt);
    EXPECT_TRUE(failures.empty());
  });
}

// The picker's request reaches operation 6 as the engine's request, and the engine's one answer reaches the shell's
// reply as it is: a reply is done with its session and state, a failure or a refused hand-over is not done.
TEST(DesktopEnginePort, APickerRequestTravelsWholeAndIsAnsweredOnce) {
  on_own_thread([] {
    struct PickerBodies final : engine::PortTaskBodies {
      void run_port_task(engine::EngineHost&, engine::PortTask& task) override {
        operations.push_back(task.operation);
        if (auto* request = task.call.payload.get<engine::PickerRequest>()) requests.push_back(std::move(*request));
      }
      std::vector<int> operations;
      std::vector<engine::PickerRequest> requests;
    };
    auto bodies = std::make_shared<PickerBodies>();
    auto loop = std::make_shared<InlineLoop>();
    desktop::DesktopEnginePort port(installed_port_over(bodies, loop));

    const auto item = core::ids::ItemId::generate();
    const auto profile = core::ids::ProfileId::generate();
    std::vector<app::ElementPickerAnswer> answers;
    const auto reply = [&answers](app::ElementPickerAnswer answer) { answers.push_back(std::move(answer)); };
    port.drive_element_picker(app::ElementPickerRequest{profile, item, "https://site.test/", app::kPickerPreview, 42,
                                                        true},
                              reply);
    ASSERT_EQ(bodies->operations, std::vector<int>{6});
    ASSERT_EQ(bodies->requests.size(), 1u);
    engine::PickerRequest& request = bodies->requests[0];
    EXPECT_EQ(request.action, engine::kPickerActionPreview);
    EXPECT_TRUE(request.preview);
    EXPECT_EQ(request.session, 42u);
    EXPECT_EQ(request.view, engine::key_of(item.value()));
    EXPECT_EQ(request.profile, engine::key_of(profile.value()));
    EXPECT_EQ(request.url, "https://site.test/");
    EXPECT_TRUE(answers.empty());
    auto selection = std::make_shared<const core::blocker::PickerSelection>(core::blocker::PickerSelection{"p", "P", 2});
    request.caller.answer(engine::PickerReply{selection, 42, false});
    request.caller.fail();  // answered already: nothing more
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].done);
    EXPECT_EQ(answers[0].selection, selection);
    EXPECT_EQ(answers[0].session, 42u);
    EXPECT_FALSE(answers[0].active);

    // A request the engine drops fails; so does one the main loop refuses.
    port.drive_element_picker(app::ElementPickerRequest{profile, item, "https://site.test/"}, reply);
    ASSERT_EQ(bodies->requests.size(), 2u);
    bodies->requests.pop_back();
    loop->refusing = true;
    port.drive_element_picker(app::ElementPickerRequest{profile, item, "https://site.test/"}, reply);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_FALSE(answers[1].done);
    EXPECT_FALSE(answers[2].done);
    EXPECT_EQ(bodies->operations.size(), 2u);
  });
}

// The engine's settings join the shell's part of the list: only the nine kinds the engine keeps, only allowed and
// blocked ones, only the asked origin unless every origin is asked for.
TEST(DesktopEnginePort, TheEnginesSiteDecisionsJoinTheShellsInTheListsTerms) {
  using platform::webview2::PermissionKind;
  using platform::webview2::PermissionState;
  using K = ipc::SitePermissionKindView;
  using D = ipc::SitePermissionDecisionView;
  const std::vector<platform::webview2::PermissionSetting> settings = {
      {PermissionKind::CAMERA, "https://a.test", PermissionState::DENY},
      {PermissionKind::MICROPHONE, "https://a.test", PermissionState::ALLOW},
      {PermissionKind::GEOLOCATION, "https://b.test", PermissionState::ALLOW},
      {PermissionKind::CLIPBOARD_READ, "https://a.test", PermissionState::DENY},
      {PermissionKind::MIDI_SYSTEM_EXCLUSIVE_MESSAGES, "https://a.test", PermissionState::ALLOW},
      {PermissionKind::OTHER_SENSORS, "https://a.test", PermissionState::ALLOW},
      {PermissionKind::LOCAL_FONTS, "https://a.test", PermissionState::DENY},
      {PermissionKind::MULTIPLE_AUTOMATIC_DOWNLOADS, "https://a.test", PermissionState::ALLOW},
      {PermissionKind::NOTIFICATIONS, "https://a.test", PermissionState::DEFAULT},  // no decision
      {PermissionKind::AUTOPLAY, "https://a.test", PermissionState::DENY},          // not a kind of the list
      {PermissionKind::WINDOW_MANAGEMENT, "https://a.test", PermissionState::ALLOW},
  };
  const auto entry = [](const char* origin, K kind, D decision) {
    return ipc::site_permission_view(origin, kind, decision, std::nullopt);
  };
  const ipc::SitePermissionView shell_kept = entry("https://a.test", K::Popups, D::Allow);
  struct Case {
    const char* origin;
    std::vector<ipc::SitePermissionView> entries;
  };
  const Case cases[] = {
      {"https://a.test",
       {shell_kept, entry("https://a.test", K::Camera, D::Block), entry("https://a.test", K::Microphone, D::Allow),
        entry("https://a.test", K::ClipboardRead, D::Block), entry("https://a.test", K::Midi, D::Allow),
        entry("https://a.test", K::Sensors, D::Allow), entry("https://a.test", K::LocalFonts, D::Block),
        entry("https://a.test", K::AutomaticDownloads, D::Allow)}},
      {"https://b.test", {shell_kept, entry("https://b.test", K::Geolocation, D::Allow)}},
      {"https://c.test", {shell_kept}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    ipc::SitePermissionsView view;
    view.entries.push_back(shell_kept);
    desktop::add_engine_site_decisions(view, c.origin, settings);
    EXPECT_EQ(view.entries, c.entries);
    EXPECT_TRUE(view.complete);
  }
  ipc::SitePermissionsView every;
  desktop::add_engine_site_decisions(every, "", settings);
  EXPECT_EQ(every.entries.size(), 8u);
}

// Without a view of the profile in the engine, and when the main loop refuses, an engine-kept decision is taken and
// then answered once as failed, and a list is the shell's part alone, marked incomplete.
TEST(DesktopEnginePort, AnEngineKeptDecisionOrListTheEngineCannotReachIsAnsweredOnceAsFailed) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const auto profile = core::ids::ProfileId::generate();
    for (const bool refusing : {false, true}) {
      SCOPED_TRACE(refusing ? "the main loop refuses" : "no view of the profile");
      engine_side.loop->refusing = refusing;
      std::vector<bool> writes;
      EXPECT_TRUE(port.set_site_permission_in_engine(profile, "https://a.test", 0, 1,
                                                     [&writes](bool ok) { writes.push_back(ok); }));
      EXPECT_EQ(writes, std::vector<bool>{false});

      auto shell_kept = std::make_shared<ipc::SitePermissionsView>();
      shell_kept->entries.push_back(ipc::site_permission_view("https://a.test", ipc::SitePermissionKindView::Popups,
                                                              ipc::SitePermissionDecisionView::Allow, std::nullopt));
      std::vector<std::shared_ptr<const ipc::SitePermissionsView>> lists;
      EXPECT_TRUE(port.query_site_permissions(
          profile, "https://a.test", shell_kept,
          [&lists](std::shared_ptr<const ipc::SitePermissionsView> view) { lists.push_back(std::move(view)); }));
      ASSERT_EQ(lists.size(), 1u);
      ASSERT_TRUE(lists[0] != nullptr);
      EXPECT_FALSE(lists[0]->complete);
      EXPECT_EQ(lists[0]->entries, shell_kept->entries);
      EXPECT_TRUE(shell_kept->complete) << "the shell's own part is left as it was";
    }
    EXPECT_TRUE(engine_side.bodies->operations.empty()) << "no numbered operation carries them";
  });
}

// The shell's popup allow-list of a profile reaches the UI thread's list, which the new-window handler reads: the
// whole list replaces the previous one, another profile's stays apart, and a refusing main loop changes nothing.
TEST(DesktopEnginePort, APopupAllowListReplacesTheProfilesListOnTheUiThreadOrIsNotAdmitted) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const auto profile = core::ids::ProfileId::generate();
    const auto other = core::ids::ProfileId::generate();
    const auto listed = [](core::ids::ProfileId of, std::string_view origin) {
      return engine::popup_site_listed(engine::key_of(of.value()), origin);
    };
    EXPECT_EQ(port.apply_popup_sites(profile, {"https://a.test", "https://b.test"}), app::kEngineQueued);
    EXPECT_TRUE(listed(profile, "https://a.test"));
    EXPECT_TRUE(listed(profile, "https://b.test"));
    EXPECT_FALSE(listed(other, "https://a.test"));
    EXPECT_EQ(port.apply_popup_sites(profile, {"https://b.test"}), app::kEngineQueued);
    EXPECT_FALSE(listed(profile, "https://a.test"));
    EXPECT_TRUE(listed(profile, "https://b.test"));
    engine_side.loop->refusing = true;
    EXPECT_EQ(port.apply_popup_sites(profile, {}), app::kEngineNotAdmitted);
    EXPECT_TRUE(listed(profile, "https://b.test"));
  });
}

// A focus round reaches the host's tab views through the port: its shut sites become the one list every view's
// navigation handler asks, replaced whole by the next, and a tab's cover is kept by the tab's id until it is lifted.
TEST(DesktopEnginePort, AFocusRoundsShutSitesAndTabCoversReachTheHostsTabViews) {
  on_own_thread([] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const auto tab = core::ids::ItemId::generate();
    const auto other = core::ids::ItemId::generate();
    std::vector<std::string> shut;
    engine::ViewKeySet covered;
    const auto read_host = [&] {
      ASSERT_TRUE(engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt, [&](engine::EngineHost& host) {
        const auto& list = host.view_construction().work_block_list;
        shut = list ? list->list.domains : std::vector<std::string>{"no list"};
        covered = host.view_tasks().focus_covered;
      }));
    };
    port.set_focus_block_state({"one.test", "two.test"});
    port.cover_focus_view(tab, true);
    port.cover_focus_view(other, true);
    read_host();
    EXPECT_EQ(shut, (std::vector<std::string>{"one.test", "two.test"}));
    EXPECT_EQ(covered, (engine::ViewKeySet{engine::key_of(tab.value()), engine::key_of(other.value())}));
    port.set_focus_block_state({});
    port.cover_focus_view(tab, false);
    read_host();
    EXPECT_TRUE(shut.empty());
    EXPECT_EQ(covered, engine::ViewKeySet{engine::key_of(other.value())});
  });
}

// The shell's memory sweep reaches the environment of each tab's view that the engine knows; a list that names no
// such view, a list over the bound and a list after the registry closed ask nothing.
class DesktopEnginePortOnTheFake : public platform::webview2::fake::FakeWorldTest {};

TEST_F(DesktopEnginePortOnTheFake, AMemorySweepAsksTheEnvironmentOfEachRegisteredTabsView) {
  const auto opened = open_view("/profiles/default", platform::webview2::HWND{7});
  ASSERT_TRUE(opened.controller);
  on_own_thread([&] {
    RecordedPort engine_side;
    ASSERT_TRUE(engine_side.start());
    desktop::DesktopEnginePort port(engine_side.port);
    const auto tab = core::ids::ItemId::generate();
    ASSERT_TRUE(register_item(engine_side.registry, tab, core::ids::ProfileId::generate()));
    ASSERT_TRUE(engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt, [&](engine::EngineHost& host) {
      engine::TaskView& entry = host.view_tasks().views[engine::key_of(tab.value())];
      entry.native.cell = engine::new_view_cell();
      entry.native.web_view = *opened.controller->get_CoreWebView2();
    }));
    const auto asked = [this] {
      return std::ranges::count(world.calls(), std::string("GetProcessExtendedInfos"));
    };

    port.query_view_memory({core::ids::ItemId::generate()});
    EXPECT_EQ(asked(), 0) << "a tab the engine does not know";
    port.query_view_memory({core::ids::ItemId::generate(), tab});
    EXPECT_EQ(asked(), 1);
    port.query_view_memory(std::vector<core::ids::ItemId>(engine::kMaxMemoryQueryViews + 1, tab));
    EXPECT_EQ(asked(), 1) << "over the bound";
    {
      std::lock_guard lock(engine_side.registry->mutex);
      engine_side.registry->state.closed = true;
    }
    port.query_view_memory({tab});
    EXPECT_EQ(asked(), 1) << "the registry closed";
    world.run_until_idle();
    EXPECT_TRUE(engine_side.failures.empty());
  });
}

}  // namespace desktop_engine_port_test
