#pragma once
// Which of the program's own web views may call a front-end command, and which documents they may show.
//
// The front-end runs in privileged web views only: the main window's chrome ("main"), the chrome of every further
// browser window ("browser-" and the window's number) and the shared overlay panel ("panel"). Every command wrapper
// asks `admit_invoke_caller` before its body runs, and the web-view host asks `admit_privileged_navigation` before
// any of these web views navigates. A refusal is a value: the command answers its empty result, the navigation is
// cancelled, and a bounded number of refusals are logged.
//
// The two small argument checks that many command wrappers share live here too: a 64-bit identifier written as 16
// hexadecimal digits, and a menu anchor point inside the window.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "nomvel/platform/host/invoke_context.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kMainWebviewLabel = "main";
inline constexpr std::string_view kPanelWebviewLabel = "panel";
inline constexpr std::string_view kBrowserWebviewLabelPrefix = "browser-";
// The main window is browser window 1.
inline constexpr std::uint64_t kMainBrowserWindow = 1;

// The callers a command accepts; fixed by each command's definition.
enum class InvokeCallerSet : std::uint8_t {
  BrowserWindows = 0,         // "main" and the browser windows' chrome
  PanelOnly = 1,              // "panel" alone
  PanelOrBrowserWindows = 2,  // both
};

// The browser-window registry of the window chrome, as admission reads it. Each answer is taken under the
// registry's own lock, held only for that look-up.
class BrowserWindowDirectory {
 public:
  virtual ~BrowserWindowDirectory() = default;
  virtual bool main_window_closing() const = 0;
  // Whether the registry holds window `number` and the window is not closing.
  virtual bool holds_open_window(std::uint64_t number) const = 0;
};

// The number of "browser-<n>" written the one way a number is written (decimal, no sign, no leading zero, at most
// 2^64 - 1), so that "browser-03" names no window; none for any other label.
std::optional<std::uint64_t> browser_label_window(std::string_view label);

// The window number that `label` names: "main" is window 1 unless the main window is closing (and also while there
// is no registry yet); "browser-<n>" is window n when the label is exactly "browser-" and n in decimal (no sign, no
// leading zero) and the registry holds n open. Nothing else is found, and without a registry nothing but "main".
std::optional<std::uint64_t> browser_window_for_label(const BrowserWindowDirectory* registry, std::string_view label);

// What the navigation check reads of a window's readiness gate, read at the moment of the check (the gate's flags
// move while the window is brought up).
struct GateReading {
  std::optional<url::Url> onboarding_document;  // the first of the gate's onboarding documents, when it has them
  bool revealed = false;
  bool handover_started = false;
};

// The readiness gates in managed state: the main window's gate, and the table of the browser windows' gates by
// web-view label. Either may not be installed yet.
class ReadinessGateDirectory {
 public:
  virtual ~ReadinessGateDirectory() = default;
  virtual std::optional<GateReading> main_gate() const = 0;
  // The gate the table holds for `label`; none without a table or without an entry.
  virtual std::optional<GateReading> browser_gate(std::string_view label) const = 0;
};

// A process-wide count of refusals still worth a log line: starts at 16, only goes down, and is taken from by
// compare-and-swap so that racing refusals never log more than 16 lines together.
class RefusalLogBudget {
 public:
  static constexpr std::uint64_t kLines = 16;
  // Whether this refusal may be logged; takes one from the budget when it may.
  bool take();
  std::uint64_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> left_{kLines};
};

// The process's two budgets: refused commands and refused navigations.
RefusalLogBudget& command_refusal_budget();
RefusalLogBudget& navigation_refusal_budget();

// The managed state the two checks read. Parts not installed yet are null, and the checks fall back: "main" is
// admitted without a registry, and the application-origin rule stands in for a missing gate.
struct PrivilegedViewPolicy {
  std::shared_ptr<const BrowserWindowDirectory> windows;
  std::shared_ptr<const ReadinessGateDirectory> gates;
  RefusalLogBudget* command_refusals = &command_refusal_budget();
  RefusalLogBudget* navigation_refusals = &navigation_refusal_budget();
};

// Whether the web view that invoked `command` may call it under `set`. A refusal logs "security: blocked <command>
// from privileged webview <label>" while the command budget lasts.
bool admit_invoke_caller(const PrivilegedViewPolicy& policy, const platform::host::InvokeContext& context,
                         InvokeCallerSet set, std::string_view command);

// The host's navigation hook for the privileged web view `label`: true lets the navigation go on, false cancels it.
// A refusal logs "security: blocked privileged webview <label> navigation to scheme=<scheme> host=<host>" ("<none>"
// for a URL without a host) while the navigation budget lasts.
bool admit_privileged_navigation(const PrivilegedViewPolicy& policy, std::string_view label, const url::Url& url);
// The same for an address as the web view hands it: a text the URL parser refuses is no document a privileged web
// view may show (and is refused without a line). The host's navigation hook of the privileged web views.
bool admit_privileged_navigation_text(const PrivilegedViewPolicy& policy, std::string_view label,
                                      std::string_view address);

// The part of the navigation check that depends on a window's gate: the expected onboarding document (any query or
// fragment, no credentials) until the handover starts; otherwise the program's own pages, and "about:blank" only
// before the first reveal and any handover.
bool gate_admits_navigation(const GateReading& gate, const url::Url& url);

// Exactly 16 lower-case hexadecimal digits, read most significant first; none for 0 and for any other text.
std::optional<std::uint64_t> parse_hex_id64(std::string_view text);

struct MenuAnchor {
  double x = 0;
  double y = 0;
  friend bool operator==(const MenuAnchor&, const MenuAnchor&) = default;
};

// The anchor of a native menu, in logical pixels, when it lies inside a window of that logical size (edges
// included): every value finite, the size positive. None otherwise, NaN anywhere included.
std::optional<MenuAnchor> check_menu_anchor(double x, double y, double width, double height);

}  // namespace nomvel::desktop
