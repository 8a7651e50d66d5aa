#include "nomvel/engine/navigation_failure.hpp"

#include <utility>

#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_handlers.hpp"

namespace nomvel::engine {

namespace navigation_failure {

constexpr std::uint8_t kFirstPlainCode = 5;
constexpr std::uint8_t kOtherClass = 7;
// The web-view layer's code of a cancelled navigation, never a failure.
constexpr std::uint8_t kCancelledCode = 13;

// The address the certificate routing refused in the view's latest navigation, when it refused one.
std::optional<std::string> refused_address(ViewHandlerState& state) {
  if (!state.cell) return std::nullopt;
  const auto latest = view_liveness_epoch(*state.cell);
  const auto noted = state.refused_certificate_address.try_borrow();
  if (!latest || !noted || !noted->has_value() || (*noted)->navigation != *latest) return std::nullopt;
  return (*noted)->url;
}

}  // namespace navigation_failure

NavigationFailureClass navigation_failure_class(std::uint8_t code, std::optional<std::uint8_t> block_reason) {
  using namespace navigation_failure;
  if (code < kFirstPlainCode) return NavigationFailureClass{kCertificateFailureClass, code};
  if (code == kBlockedFailureCode && block_reason && *block_reason <= kBlockedByFilterLists) {
    return NavigationFailureClass{kBlockedFailureClass, *block_reason};
  }
  const std::uint8_t kind = code - kFirstPlainCode;
  return NavigationFailureClass{kind == kBlockedFailureClass || kind > kOtherClass ? kOtherClass : kind, 1};
}

EngineEvent blocked_navigation_event(ViewKey view, std::string address, std::uint8_t reason) {
  const NavigationFailureClass failure = navigation_failure_class(kBlockedFailureCode, reason);
  auto report = view_report_for(view);
  report.flags = {1, failure.kind, failure.detail};
  report.address = std::move(address);
  return EngineEvent::of<EngineEventKind::NavigationFailed>(std::move(report));
}

void report_navigation_failure(ViewHandlerState& state, std::uint8_t code, std::optional<std::string> address) {
  using namespace navigation_failure;
  if (code >= kCancelledCode || !state.target) return;
  const NavigationFailureClass failure = navigation_failure_class(code);
  auto report = view_report_for(state.view_key);
  report.flags = {static_cast<std::uint8_t>(address ? 1 : 0), failure.kind, failure.detail};
  report.address = std::move(address);
  if (failure.kind == kCertificateFailureClass) {
    if (auto refused = refused_address(state)) report.address = std::move(refused);
  }
  emit_view_event(*state.target, EngineEvent::of<EngineEventKind::NavigationFailed>(std::move(report)));
}

}  // namespace nomvel::engine
