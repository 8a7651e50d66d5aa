#pragma once
// Where a page task stands among the documents it was sent to, as the one JSON record a model is shown of it. The
// members keep a fixed order and the optional ones are left out when unknown, so equal states write equal bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nomvel::agentic::agent_protocol {

struct NavigationHops {
  std::uint64_t completed_hops = 0;
  std::uint64_t total_hops = 0;
  std::optional<std::string> next_navigation_target{};
  std::optional<std::string> current_document_url{};
  std::optional<std::string> requested_document_url{};
  bool requested_not_opened = false;
  std::optional<std::vector<std::string>> prior_document_urls{};
  std::optional<std::uint64_t> current_document_epoch{};
  friend bool operator==(const NavigationHops&, const NavigationHops&) = default;
};

// Compact; none when a text cannot be written.
std::optional<std::string> write_navigation_hops(const NavigationHops& hops);

}  // namespace nomvel::agentic::agent_protocol
