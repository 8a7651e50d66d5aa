#pragma once
// What site work asks of the model decision calls: which known app serves a host, and which of its views an
// app-list read opens for a goal. The decisions component implements it and the caller hands it in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::work_composition::seams {

class Decisions {
 public:
  virtual ~Decisions() = default;

  // The key of the known app that serves the host, or none.
  virtual std::optional<std::string> known_app_for_host(std::string_view host) const = 0;

  // The view codes an app-list read of the known app opens for the goal, in the order it reads them.
  virtual std::vector<std::uint16_t> app_views_for_goal(std::string_view app, std::string_view goal) const = 0;
};

}  // namespace nomvel::work_composition::seams
