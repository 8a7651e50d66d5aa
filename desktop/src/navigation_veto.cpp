/*
 * Keeps a privileged web view on addresses that the policy admits for its label. One handler
 * cancels a refused navigation as it starts; the other looks at the address the view has actually
 * taken and navigates away if that is refused. The caller receives both registration tokens, or an
 * error.
 */
#include "nomvel/desktop/navigation_veto.hpp"

#include <utility>

namespace nomvel::desktop {

namespace webview2 = platform::webview2;

std::expected<NavigationVeto, webview2::Hr> install_privileged_navigation_veto(
    webview2::WebView& view, std::string label, std::shared_ptr<const PrivilegedViewPolicy> policy,
    TrustedDocument trusted) {
  // Label and policy are copied into this handler because the second one still needs them and
  // takes them by move.
  auto starting = view.add_NavigationStarting(
      [label, policy](webview2::WebView&, webview2::NavigationStartingEventArgs& args) -> webview2::Hr {
        const auto uri = args.get_Uri();
        // An address that cannot be read is cancelled just like one the policy refuses.
        if (!uri || !admit_privileged_navigation_text(*policy, label, *uri)) return args.put_Cancel(true);
        return webview2::S_OK;
      });
  if (!starting) return std::unexpected(starting.error());
  auto committed = view.add_SourceChanged(
      [label = std::move(label), policy = std::move(policy), trusted = std::move(trusted)](
          webview2::WebView& sender, webview2::SourceChangedEventArgs&) -> webview2::Hr {
        const auto source = sender.get_Source();
        if (source && admit_privileged_navigation_text(*policy, label, *source)) return webview2::S_OK;
        // Back to the trusted document; without one, to a blank page, which the check above lets through only
        // while the window is still being brought up.
        const std::optional<std::string> document = trusted ? trusted() : std::nullopt;
        return sender.Navigate(document.value_or("about:blank"));
      });
  if (!committed) {
    // A failed install must not leave half of the pair behind, so the first handler is taken off
    // again.
    static_cast<void>(view.remove_NavigationStarting(*starting));
    return std::unexpected(committed.error());
  }
  return NavigationVeto{*starting, *committed};
}

}  // namespace nomvel::desktop
