/*
 * Gives each window a shared composition layer, built on first request and reused while someone
 * still holds it. page_layer_for_window asks the registry first; on a miss it builds a target and
 * root visual from the thread's compositor, then registers the result. Registry and compositor are
 * both thread_local, so a layer made on one thread is not found from another. The registry keeps
 * weak pointers only, which leaves ownership with the callers.
 */
#include "nomvel/engine/page_layer.hpp"

#include <unordered_map>
#include <utility>

#include "platform/windows/held_borrow.hpp"
#include "nomvel/engine/borrow_cell.hpp"

namespace nomvel::engine {

namespace cmp = composition;
namespace w32 = platform::win32;

namespace {

// Members are destroyed in reverse order, so this reference to the compositor goes before the one
// to its controller.
struct ThreadCompositor {
  std::shared_ptr<cmp::DispatcherQueueController> controller;
  std::shared_ptr<cmp::Compositor> compositor;
};

BorrowCell<std::optional<ThreadCompositor>>& compositor_cell() {
  thread_local BorrowCell<std::optional<ThreadCompositor>> cell;
  return cell;
}

using LayerRegistry = std::unordered_map<w32::HWND, std::weak_ptr<PageLayer>>;
BorrowCell<LayerRegistry>& layer_registry() {
  thread_local BorrowCell<LayerRegistry> cell;
  return cell;
}

}  // namespace

std::shared_ptr<cmp::Compositor> page_layer_compositor() {
  auto cell = held_or_stop(compositor_cell().try_borrow_mut());
  if (cell->has_value()) return (*cell)->compositor;
  cmp::CompositionPlatform* platform = cmp::bound_composition_platform();
  if (platform == nullptr) return nullptr;
  auto controller = platform->CreateDispatcherQueueController(cmp::DispatcherQueueOptions{
      12, cmp::DispatcherQueueThreadType::Current, cmp::DispatcherQueueApartmentType::None});
  // The call can fail, or succeed with a null pointer; either way the cell stays empty and the
  // next request tries again.
  if (!controller || !*controller) return nullptr;
  auto compositor = platform->ActivateInstance(cmp::kCompositorClassName);
  if (!compositor || !*compositor) return nullptr;  // the controller is released here
  *cell = ThreadCompositor{std::move(*controller), *compositor};
  return *compositor;
}

PageLayerRef find_page_layer(w32::HWND window) {
  auto registry = held_or_stop(layer_registry().try_borrow());
  auto it = registry->find(window);
  // An expired entry reads as null, just like a missing one, so the caller builds a replacement.
  return it == registry->end() ? nullptr : it->second.lock();
}

void register_page_layer(w32::HWND window, const PageLayerRef& layer) {
  auto registry = held_or_stop(layer_registry().try_borrow_mut());
  // Dead entries are swept only here, when a new layer is registered.
  std::erase_if(*registry, [](const auto& entry) { return entry.second.expired(); });
  registry->insert_or_assign(window, std::weak_ptr<PageLayer>(layer));
}

PageLayerRef page_layer_for_window(w32::HWND window) {
  if (PageLayerRef found = find_page_layer(window)) return found;
  const auto compositor = page_layer_compositor();
  if (!compositor) return nullptr;
  auto target = compositor->CreateDesktopWindowTarget(window, true);
  if (!target) return nullptr;
  auto root = compositor->CreateContainerVisual();
  if (!root) return nullptr;
  if ((*root)->put_RelativeSizeAdjustment({1, 1}).failed()) return nullptr;
  // Registration waits until the root is in place, so a failed step leaves no entry behind.
  if ((*target)->put_Root(*root).failed()) return nullptr;
  auto layer = std::make_shared<PageLayer>(PageLayer{std::move(*target), std::move(*root)});
  register_page_layer(window, layer);
  return layer;
}

// Removing first lets a visual that is already attached be attached again, which moves it to the
// top.
void attach_to_page_layer(const PageLayer& layer, const std::shared_ptr<cmp::Visual>& visual) {
  if (!layer.root || !visual) return;
  (void)layer.root->Children().Remove(visual);
  (void)layer.root->Children().InsertAtTop(visual);
}

void detach_from_page_layer(const PageLayer& layer, const std::shared_ptr<cmp::Visual>& visual) {
  if (!layer.root || !visual) return;
  (void)layer.root->Children().Remove(visual);
}

}  // namespace nomvel::engine
