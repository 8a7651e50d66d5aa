#pragma once
// Connections that answer address questions with the URL parser itself and keep every question asked, so a test
// can tell whether site work looked a host up at all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/url/url.hpp"
#include "nomvel/work_composition/seams/connections.hpp"

namespace work_composition_support {

class FakeConnections final : public nomvel::work_composition::seams::Connections {
 public:
  std::optional<std::string> host_of_url_text(std::string_view address) const override {
    asked_hosts.emplace_back(address);
    const auto url = nomvel::url::parse(address);
    if (!url || url->host().empty()) return std::nullopt;
    return std::string(url->host());
  }

  mutable std::vector<std::string> asked_hosts;
};

}  // namespace work_composition_support
