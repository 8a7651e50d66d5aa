#pragma once
// The status handler of a content view: a navigation that failed is told to the view's owner as event 22, with the
// failure class the shell records for the tab (5 for a refused certificate, with the certificate problem as its
// detail) and the address that failed when it is known.

#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

struct ViewHandlerState;

// The class and detail event 22 carries for a failure code of the web-view layer: the certificate codes (0 expired,
// 1 invalid, 2 name mismatch, 3 revoked, and 4) are class 5 with the code as detail; every other code is its class
// plus 5, with detail 1. Class 6 (a blocked page) is the blocked code with the blocker's reason as detail; without
// that reason the layer's blocked code says too little to offer the page anyway, so it is reported as 7, as is
// anything beyond 7.
struct NavigationFailureClass {
  std::uint8_t kind = 7;
  std::uint8_t detail = 1;
  friend bool operator==(const NavigationFailureClass&, const NavigationFailureClass&) = default;
};
inline constexpr std::uint8_t kCertificateFailureClass = 5;
inline constexpr std::uint8_t kBlockedFailureClass = 6;
// The failure code of a page that was refused before its request left.
inline constexpr std::uint8_t kBlockedFailureCode = 11;
// Why a page was blocked, the detail of class 6.
inline constexpr std::uint8_t kBlockedAsBadware = 0;
inline constexpr std::uint8_t kBlockedByFilterLists = 1;
NavigationFailureClass navigation_failure_class(std::uint8_t code, std::optional<std::uint8_t> block_reason = {});

// Emits event 22 for the view: [0] whether the layer named the failed address (it does when it showed an error page
// for it), [1] the class, [2] the detail, and the address. For a refused certificate the address is the one the
// view's certificate routing saw refused in the view's latest navigation, when it saw one. A cancelled navigation
// (code 13 and beyond) is no failure and emits nothing.
void report_navigation_failure(ViewHandlerState& state, std::uint8_t code, std::optional<std::string> address);

// The event 22 of a top-level page the view refused before its request left (the layer only sees it cancelled): class
// 6 with the reason as detail, naming the refused address, so the tab shows the blocked page in place of a failure.
EngineEvent blocked_navigation_event(ViewKey view, std::string address, std::uint8_t reason);

}  // namespace nomvel::engine
