#pragma once
// Connections that answer address questions with the URL parser itself and keep every question asked, so a test
// can tell whether site work looked a host up at all.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/registrable_domain.hpp"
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

  // The core's suffix-list lookup, as the application's answer is.
  std::optional<std::string> registrable_site_of_url(std::string_view address) const override {
    return nomvel::core::registrable_domain_of_url(address);
  }

  std::string app_display_name_for_host(std::string_view site) const override {
    const auto found = display_names.find(std::string(site));
    return found == display_names.end() ? std::string(site) : found->second;
  }

  mutable std::vector<std::string> asked_hosts;
  // Known apps by site.
  std::map<std::string, std::string> display_names;
};

}  // namespace work_composition_support
