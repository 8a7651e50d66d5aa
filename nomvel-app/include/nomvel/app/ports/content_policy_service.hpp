#pragma once
// The content-blocker service as the shell uses it. A service that does not compile site preferences keeps the
// defaults, which refuse.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::core::blocker {
struct SitePreferencesWire;
struct PersonalSitePolicy;
}  // namespace nomvel::core::blocker

namespace nomvel::app {

using CompiledSitePolicy = std::shared_ptr<const core::blocker::PersonalSitePolicy>;

class ContentPolicyService : public CompositionPort {
 public:
  // The per-site style sheets of a profile's site preferences; null when they cannot be compiled.
  virtual CompiledSitePolicy compile_site_preferences(const core::blocker::SitePreferencesWire& preferences) {
    static_cast<void>(preferences);
    return nullptr;
  }
  // The selector of a picked element as a hide keeps it; none when it cannot be hidden safely.
  virtual std::optional<std::string> normalize_hide_selector(std::string_view selector) {
    static_cast<void>(selector);
    return std::nullopt;
  }
};

}  // namespace nomvel::app
