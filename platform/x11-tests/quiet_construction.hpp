#pragma once
// The view-construction neighbours of a real-browser case that builds no content view: no clean-up incidents, no
// drains, no teardown, no events.

#include <expected>
#include <optional>
#include <vector>

#include "nomvel/engine/view_construction.hpp"

namespace nomvel::platform::x11_tests {

class QuietConstructionServices final : public nomvel::engine::ViewConstructionServices {
 public:
  std::optional<std::vector<nomvel::engine::CleanupIncident>> take_cleanup_incidents() override {
    return std::vector<nomvel::engine::CleanupIncident>{};
  }
  void drain_completed_constructions() override {}
  void tear_down_host() override {}
  void emit_view_gone(const nomvel::engine::ViewKey&) override {}
  std::expected<nomvel::engine::ConstructedView, nomvel::engine::ConstructionRefused> construct_content_view(
      nomvel::engine::ViewConstructionTables&, const nomvel::engine::ViewConstructionRequest&) override {
    return std::unexpected(nomvel::engine::ConstructionRefused{});
  }
};

}  // namespace nomvel::platform::x11_tests
