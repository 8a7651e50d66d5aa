#include "nomvel/app/shell/shell_site_zoom.hpp"

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

namespace {

// Stand in for a port the shell was started without: every operation refuses.
AppStorePort& refusing_zoom_store() {
  static AppStorePort store;
  return store;
}
EnginePort& refusing_zoom_engine() {
  static EnginePort engine;
  return engine;
}

}  // namespace

class ShellSiteZoom::Tabs final : public SiteZoomTabs {
 public:
  Tabs(ShellState& state, FaviconCache& icons) : state_(state), icons_(icons) {}

  std::optional<double> tab_factor(core::ids::ItemId tab) override {
    const auto* record = core::items_tab(state_.tables.items, tab);
    if (!record) return std::nullopt;
    return record->zoom;
  }
  void store_tab_factor(core::ids::ItemId tab, double factor) override {
    if (!core::items_set_zoom(state_.tables.items, tab, factor)) return;
    if (!state_.session_save.tracking) return;
    advance_session_revision(state_.session_save);
    mark_session_dirty(state_);
  }
  bool has_live_view(core::ids::ItemId tab) override {
    const auto* record = core::items_tab(state_.tables.items, tab);
    return record && record->view_open && record->content.is_web();
  }
  std::optional<core::ids::ProfileId> profile_of_tab(core::ids::ItemId tab) override {
    return item_profile(state_.tables, tab);
  }
  std::optional<std::string> address_of_tab(core::ids::ItemId tab) override {
    const auto* record = core::items_tab(state_.tables.items, tab);
    if (!record || !record->url) return std::nullopt;
    return std::string(record->url->href());
  }
  bool is_private_profile(core::ids::ProfileId profile) override {
    const auto* record = core::profiles_get(state_.tables.profiles, profile);
    return record && record->kind == core::ProfileKind::Incognito;
  }
  std::vector<core::ids::ItemId> live_tabs() override { return core::items_web_tabs_with_views(state_.tables.items); }
  std::optional<core::ids::ProfileId> current_window_profile() override {
    const auto* window = current_window();
    if (!window) return std::nullopt;
    return window->profile;
  }
  std::optional<core::ids::ItemId> current_active_tab() override {
    const auto* window = current_window();
    if (!window) return std::nullopt;
    return window->active_item;
  }
  void project_tab(core::ids::ItemId tab) override { project_tab_view(state_, icons_, tab); }
  std::int64_t now_unix_seconds() override {
    return platform::now_unix_seconds(state_.actor_core ? state_.actor_core->clock : platform::real_clock());
  }
  void log(std::string_view line) override { base::write_log_line(line); }

 private:
  const ShellWindowRecord* current_window() const {
    if (!state_.tables.focused_window) return nullptr;
    const auto found = state_.tables.windows.records.find(*state_.tables.focused_window);
    return found == state_.tables.windows.records.end() ? nullptr : &found->second;
  }

  ShellState& state_;
  FaviconCache& icons_;
};

ShellSiteZoom::ShellSiteZoom(ShellState& state, FaviconCache& icons)
    : tabs_(std::make_unique<Tabs>(state, icons)),
      zoom_(std::make_unique<SiteZoom>(state.ports.store ? *state.ports.store : refusing_zoom_store(),
                                       state.ports.engine ? *state.ports.engine : refusing_zoom_engine(), *tabs_,
                                       state.settings.default_zoom)) {}

ShellSiteZoom::~ShellSiteZoom() = default;

SiteZoom& ShellSiteZoom::zoom() { return *zoom_; }

}  // namespace nomvel::app
