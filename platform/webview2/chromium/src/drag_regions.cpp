#include "drag_regions.hpp"

#include <algorithm>

namespace nomvel::platform::webview2::chromium {
namespace {

// Walks the document once its changes settle; rectangles are in the window's pixels (the page's CSS pixels times its
// device pixel ratio, which the layer's zoom is part of). A scroll or a resize moves them too. A page that changes
// all the time is walked at most about every twentieth of the time a walk costs, so the walks stay a small part of
// its work.
constexpr std::string_view kDragRegionScript = R"JS(
let on = false;
let timer = 0;
let last = '[[],[]]';
let delay = 100;
const kLimit = 256, kElements = 20000;
const collect = () => {
  timer = 0;
  const began = performance.now();
  const drag = [], keep = [];
  if (on && document.documentElement) {
    const scale = devicePixelRatio || 1;
    const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_ELEMENT);
    let seen = 0;
    for (let node = walker.currentNode; node && seen < kElements; node = walker.nextNode(), ++seen) {
      const region = getComputedStyle(node).getPropertyValue('app-region');
      if (region !== 'drag' && region !== 'no-drag') continue;
      const list = region === 'drag' ? drag : keep;
      if (list.length >= kLimit) continue;
      const box = node.getBoundingClientRect();
      if (box.width <= 0 || box.height <= 0) continue;
      list.push([box.left, box.top, box.right, box.bottom].map((v) => Math.round(v * scale)));
    }
  }
  delay = Math.max(100, (performance.now() - began) * 20);
  const text = JSON.stringify([drag, keep]);
  if (text === last) return;
  last = text;
  post({k: 'drag', drag, keep});
};
const soon = () => { if (on && !timer) timer = setTimeout(collect, delay); };
new MutationObserver(soon).observe(document, {childList: true, subtree: true, attributes: true});
for (const type of ['DOMContentLoaded', 'load', 'resize', 'scroll']) addEventListener(type, soon, true);
globalThis.__nomvelDrag = {
  enable(value) {
    on = value;
    value ? soon() : collect();
  },
};
post({k: 'drag', ready: true});
)JS";

}  // namespace

std::vector<DragRect> drag_rects_of(const nlohmann::json& list) {
  std::vector<DragRect> rects;
  if (!list.is_array()) return rects;
  for (const auto& entry : list) {
    if (rects.size() >= kMaxDragRects) break;
    if (!entry.is_array() || entry.size() != 4 ||
        !std::ranges::all_of(entry, [](const nlohmann::json& v) { return v.is_number_integer(); })) {
      continue;
    }
    const DragRect rect{entry[0].get<int>(), entry[1].get<int>(), entry[2].get<int>(), entry[3].get<int>()};
    if (rect.right > rect.left && rect.bottom > rect.top) rects.push_back(rect);
  }
  return rects;
}

ViewDragRegions::ViewDragRegions(LayerWorld& world, LayerMessages& messages) : world_(world) {
  messages.on("drag", [this](const nlohmann::json& message) {
    if (closed_) return;
    if (message.value("ready", false)) {
      // A new document: none of the old one's regions is left, and it learns whether to report.
      drag_.clear();
      no_drag_.clear();
      if (enabled_) tell_world();
      return;
    }
    if (!enabled_) return;
    drag_ = drag_rects_of(message.value("drag", nlohmann::json()));
    no_drag_ = drag_rects_of(message.value("keep", nlohmann::json()));
  });
}

std::string ViewDragRegions::world_script(std::string_view binding) {
  return "(() => {\n" + layer_post_function(binding) + std::string(kDragRegionScript) + "})();";
}

void ViewDragRegions::set_enabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (!enabled_) {
    drag_.clear();
    no_drag_.clear();
  }
  tell_world();
}

void ViewDragRegions::tell_world() {
  (void)world_.evaluate(std::string("globalThis.__nomvelDrag && __nomvelDrag.enable(") + (enabled_ ? "true" : "false") +
                            "), 0",
                        [](Hr, std::string) {});
}

bool ViewDragRegions::drags_at(int x, int y) const {
  if (!enabled_ || closed_) return false;
  const auto at = [x, y](const DragRect& rect) { return rect.contains(x, y); };
  return std::ranges::any_of(drag_, at) && std::ranges::none_of(no_drag_, at);
}

}  // namespace nomvel::platform::webview2::chromium
