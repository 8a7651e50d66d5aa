#pragma once
// One look at (or one action on) an agent view's page on the engine's UI thread: the view's DevTools session finds
// the main frame, makes a private world there, installs the page runtime into it and hands the runtime one command,
// whose text answer is the look. Each look and each action has a world of its own, so a page that navigated since the
// previous one is never reached through a world of its old document. UI thread only.

#include <cstddef>
#include <memory>
#include <string>

#include "nomvel/desktop/work_agent_contexts.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::desktop {

// The answer to the DevTools call that hands the runtime its command may be this much larger than the text it
// carries: the text comes back quoted inside the protocol's answer, each byte escaped at worst into six.
inline constexpr std::size_t kPageLookEscapeFactor = 6;
inline constexpr std::size_t kPageLookAnswerSlack = 1'024;

// Starts the look; `looked` hears exactly once: the runtime's text, `WorkAgentContexts::kLookNoContext` without a view,
// or `WorkAgentContexts::kLookNoAnswer` for every way the look fails.
void start_page_look(const std::shared_ptr<platform::webview2::WebView>& view, std::string command, std::size_t limit,
                     WorkAgentContexts::Looked looked);

// Starts one action of the same road: the world reads the page with the look's command, and when the reply is the
// look's the action goes to the runtime's preparation and its input steps through the relay. `acted` hears exactly
// once: the runtime's verdict, or `WorkAgentContexts::kActNoContext` without a view, `kActPageChanged` for another
// reply, `kActNotCarriedOut` when no input event went out, `kActUnverified` when the relay broke after one did.
void start_page_action(const std::shared_ptr<platform::webview2::WebView>& view, PageActionCommand command,
                       WorkAgentContexts::Acted acted);

}  // namespace nomvel::desktop
