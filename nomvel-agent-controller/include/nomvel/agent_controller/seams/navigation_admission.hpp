#pragma once
// What the controller asks of the agent policy and the page model before it follows a link on its own: the policy's
// reading of a web address, its navigation verdict, the page model's address classes and the page state's scope.

#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/url/url.hpp"

namespace nomvel::agent_controller {

struct WorkPageState;

inline constexpr std::uint8_t kNavigationAdmitted = 4;
inline constexpr std::uint8_t kWebAddressClass = 6;

class NavigationAdmission {
 public:
  virtual ~NavigationAdmission() = default;
  // The policy's web address of the text; none when it refuses it.
  virtual std::optional<url::Url> parse_web_url(std::string_view text) = 0;
  // The policy's verdict on navigating to the address; kNavigationAdmitted admits it.
  virtual std::uint8_t admit_navigation(const url::Url& address) = 0;
  virtual bool address_in_class(std::uint8_t address_class, const url::Url& address) = 0;
  virtual bool scope_contains(const WorkPageState& state, const url::Url& address) = 0;
};

}  // namespace nomvel::agent_controller
