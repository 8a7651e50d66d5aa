#pragma once
// The engine's own visuals over the windows that host web views. Each UI thread has one compositor, tied to a
// dispatcher queue of the thread; each host window that carries visuals has one page layer at most: a topmost
// target on the window whose root container fills it. Everything drawn on one window shares the layer, and the layer
// disappears when its last user lets go (users hold strong references, the thread's registry weak ones).

#include <memory>

#include "nomvel/engine/composition.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine {

struct PageLayer {
  std::shared_ptr<composition::DesktopWindowTarget> target;
  std::shared_ptr<composition::ContainerVisual> root;
};
using PageLayerRef = std::shared_ptr<PageLayer>;

// The thread's compositor, made on first use (a dispatcher queue for the current thread, then the compositor's
// activation); none while either fails, and nothing is kept from a failed try, so the next call tries again.
std::shared_ptr<composition::Compositor> page_layer_compositor();

// The live layer registered for the window; none when there is no entry or its layer is gone (the dead entry stays).
PageLayerRef find_page_layer(platform::win32::HWND window);
// Records a weak reference to the layer under the window, replacing an earlier entry; first purges every dead entry.
void register_page_layer(platform::win32::HWND window, const PageLayerRef& layer);
// The window's live layer, or a new one (topmost target, a root filling the window) registered for it; none when
// composition fails, with nothing registered.
PageLayerRef page_layer_for_window(platform::win32::HWND window);

// Inserts the visual at the top of the layer root's children, removing it first so that it is never there twice.
void attach_to_page_layer(const PageLayer& layer, const std::shared_ptr<composition::Visual>& visual);
void detach_from_page_layer(const PageLayer& layer, const std::shared_ptr<composition::Visual>& visual);

}  // namespace nomvel::engine
