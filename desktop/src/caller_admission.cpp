/*
 * Decides whether a web view, known by its label, may run a command or navigate to an address.
 * Labels are resolved to browser windows through the directory, and navigations are judged by the
 * window's gate reading if there is one, or else by the application's own origin. Refusals are
 * logged only while a shared budget lasts; the budget never changes the decision itself.
 */
#include "nomvel/desktop/caller_admission.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/ipc/lib.hpp"

namespace nomvel::desktop {

std::optional<std::uint64_t> browser_label_window(std::string_view label) {
  if (!label.starts_with(kBrowserWebviewLabelPrefix)) return std::nullopt;
  const std::string_view digits = label.substr(kBrowserWebviewLabelPrefix.size());
  // One window number has one spelling: after the prefix "12" and "0" are accepted, while "012"
  // and an empty rest are refused.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole rest must be digits, so "12x" fails, as does a number too large for 64 bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

namespace {

bool admits_caller(const PrivilegedViewPolicy& policy, std::string_view label, InvokeCallerSet set) {
  if (set == InvokeCallerSet::PanelOnly) return label == kPanelWebviewLabel;
  if (set == InvokeCallerSet::PanelOrBrowserWindows && label == kPanelWebviewLabel) return true;
  // Reached for the browser-only set and for the mixed set once the panel is ruled out. A closing
  // or unknown window therefore loses its commands in both.
  return browser_window_for_label(policy.windows.get(), label).has_value();
}

bool admits_navigation(const PrivilegedViewPolicy& policy, std::string_view label, const url::Url& url) {
  std::optional<GateReading> gate;
  // Without a gate source, or when it has no reading for this label, only addresses of the
  // application's own origin pass.
  if (policy.gates) gate = label == kMainWebviewLabel ? policy.gates->main_gate() : policy.gates->browser_gate(label);
  return gate ? gate_admits_navigation(*gate, url) : is_application_origin_url(url);
}

// Scheme, host, port and path; query and fragment are the document's own business. A default port that the parser
// dropped is absent on both sides alike.
bool same_document(const url::Url& a, const url::Url& b) {
  if (a.scheme() != b.scheme()) return false;
  if (a.has_host() != b.has_host() || a.host() != b.host()) return false;
  return a.port() == b.port() && a.path() == b.path();
}

}  // namespace

std::optional<std::uint64_t> browser_window_for_label(const BrowserWindowDirectory* registry, std::string_view label) {
  if (label == kMainWebviewLabel) {
    // The main window is accepted even without a directory, unless one reports that it is closing.
    // Any other window needs a directory that holds it open.
    if (registry != nullptr && registry->main_window_closing()) return std::nullopt;
    return kMainBrowserWindow;
  }
  if (registry == nullptr) return std::nullopt;
  const auto number = browser_label_window(label);
  if (!number || !registry->holds_open_window(*number)) return std::nullopt;
  return number;
}

// Takes one log line from the budget. The loop never steps below zero, where a plain decrement
// would wrap to a huge count; a failed exchange reloads `left` and tries again. Relaxed order
// suffices because the counter guards no other data.
bool RefusalLogBudget::take() {
  std::uint64_t left = left_.load(std::memory_order_relaxed);
  while (left != 0) {
    if (left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// One budget for the whole process, created on first use. Navigation has its own, so a flood of
// refused commands cannot use up its log lines.
RefusalLogBudget& command_refusal_budget() {
  static RefusalLogBudget budget;
  return budget;
}

RefusalLogBudget& navigation_refusal_budget() {
  static RefusalLogBudget budget;
  return budget;
}

bool admit_invoke_caller(const PrivilegedViewPolicy& policy, const platform::host::InvokeContext& context,
                         InvokeCallerSet set, std::string_view command) {
  const std::string& label = context.label();
  if (admits_caller(policy, label, set)) return true;
  if (policy.command_refusals != nullptr && policy.command_refusals->take()) {
    std::string line = "security: blocked ";
    line.append(command).append(" from privileged webview ").append(label);
    base::write_log_line(line);
  }
  return false;
}

bool admit_privileged_navigation(const PrivilegedViewPolicy& policy, std::string_view label, const url::Url& url) {
  if (admits_navigation(policy, label, url)) return true;
  // Only the scheme and host are logged; path, query and user name stay out of the log.
  if (policy.navigation_refusals != nullptr && policy.navigation_refusals->take()) {
    std::string line = "security: blocked privileged webview ";
    line.append(label).append(" navigation to scheme=").append(url.scheme()).append(" host=");
    // An empty host ("file:///x") names no more than a missing one.
    line.append(url.host().empty() ? std::string_view("<none>") : url.host());
    base::write_log_line(line);
  }
  return false;
}

bool admit_privileged_navigation_text(const PrivilegedViewPolicy& policy, std::string_view label,
                                      std::string_view address) {
  // An address that does not parse is refused without a log line and without touching the budget.
  const auto parsed = url::parse(address);
  return parsed && admit_privileged_navigation(policy, label, *parsed);
}

// The onboarding document is open to its window until the handover starts. The blank page is open
// only while the window is neither revealed nor handed over, and the application's other pages
// stay open throughout.
bool gate_admits_navigation(const GateReading& gate, const url::Url& url) {
  if (gate.onboarding_document && same_document(*gate.onboarding_document, url)) {
    // same_document ignores credentials, so an address that matches the onboarding document but
    // carries a user name or password is turned away here.
    if (!url.username().empty() || !url.password().empty()) return false;
    if (!gate.handover_started) return true;
    // After the handover the onboarding document is no longer the window's; the program's own pages stay open to it.
  }
  if (!is_application_origin_url(url)) return false;
  if (url.href() != "about:blank") return true;
  return !gate.revealed && !gate.handover_started;
}

std::optional<std::uint64_t> parse_hex_id64(std::string_view text) {
  const auto value = ipc::fixed_hex64_value(text);
  // Zero is refused like malformed text, so a returned id is never zero.
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<MenuAnchor> check_menu_anchor(double x, double y, double width, double height) {
  // Infinities must go first, since an infinite width would let any x pass the range test below.
  // Both edges count as inside: with a width of 200, x = 200 is accepted and 200.5 is not.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  if (!(height > 0) || !(width > 0)) return std::nullopt;
  if (x < 0 || x > width || y < 0 || y > height) return std::nullopt;
  return MenuAnchor{x, y};
}

}  // namespace nomvel::desktop
