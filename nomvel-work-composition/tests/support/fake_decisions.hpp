#pragma once
// Decisions that know the apps a test lists, each with the views it opens for any goal, and keep the hosts and
// goals they were asked about.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/work_composition/seams/decisions.hpp"

namespace work_composition_support {

class FakeDecisions final : public nomvel::work_composition::seams::Decisions {
 public:
  struct App {
    std::string key;
    std::vector<std::uint16_t> views;
  };

  std::optional<std::string> known_app_for_host(std::string_view host) const override {
    asked_hosts.emplace_back(host);
    const auto app = apps.find(std::string(host));
    if (app == apps.end()) return std::nullopt;
    return app->second.key;
  }

  std::vector<std::uint16_t> app_views_for_goal(std::string_view app, std::string_view goal) const override {
    asked_goals.emplace_back(goal);
    for (const auto& [host, known] : apps) {
      if (known.key == app) return known.views;
    }
    return {};
  }

  std::map<std::string, App> apps;  // by host
  mutable std::vector<std::string> asked_hosts;
  mutable std::vector<std::string> asked_goals;
};

}  // namespace work_composition_support
