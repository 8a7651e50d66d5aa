#pragma once
// The navigation check applied to a privileged web view of the page engine. Every top-level navigation is asked
// before it starts, and cancelled when refused. The engine does not announce every document change that way
// ("about:blank", changes within the document, a gate that moved on while the document loaded), so each committed
// URL is checked as well, and a refused one sends the web view back to its trusted document.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::desktop {

// The document a privileged web view returns to (the gate's expected document); none when it has none yet.
using TrustedDocument = std::function<std::optional<std::string>()>;

struct NavigationVeto {
  platform::webview2::EventToken starting;
  platform::webview2::EventToken committed;
};

// Installs the check on `view`, labelled `label`. The policy is shared with the commands' admission.
std::expected<NavigationVeto, platform::webview2::Hr> install_privileged_navigation_veto(
    platform::webview2::WebView& view, std::string label, std::shared_ptr<const PrivilegedViewPolicy> policy,
    TrustedDocument trusted);

}  // namespace nomvel::desktop
