#pragma once
// The status handler of a content view: a navigation that failed is told to the view's owner as event 22, with the
// failure class the shell records for the tab (5 for a refused certificate, with the certificate problem as its
// detail) and the address that failed when it is known.

#include <cstdint>
#include <optional>
#include <string>

namespace nomvel::engine {

struct ViewHandlerState;

// The class and detail event 22 carries for a failure code of the web-view layer: the certificate codes (0 expired,
// 1 invalid, 2 name mismatch, 3 revoked, and 4) are class 5 with the code as detail; every other code is its class
// plus 5, with detail 1. Class 6 (a page the filter lists blocked) needs an answer this layer never gives, so it is
// reported as 7, as is anything beyond 7.
struct NavigationFailureClass {
  std::uint8_t kind = 7;
  std::uint8_t detail = 1;
  friend bool operator==(const NavigationFailureClass&, const NavigationFailureClass&) = default;
};
inline constexpr std::uint8_t kCertificateFailureClass = 5;
NavigationFailureClass navigation_failure_class(std::uint8_t code);

// Emits event 22 for the view: [0] whether the layer named the failed address (it does when it showed an error page
// for it), [1] the class, [2] the detail, and the address. For a refused certificate the address is the one the
// view's certificate routing saw refused in the view's latest navigation, when it saw one. A cancelled navigation
// (code 13 and beyond) is no failure and emits nothing.
void report_navigation_failure(ViewHandlerState& state, std::uint8_t code, std::optional<std::string> address);

}  // namespace nomvel::engine
