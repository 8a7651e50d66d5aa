#pragma once
// The keys the host's own shortcut table lists. The layer sees a key before the page only when it holds a grab for
// it, so the host names its shortcuts once; from then on each of them, typed into any view of the browser, raises
// AcceleratorKeyPressed first (the browser's own accelerator keys are always seen).

#include <vector>

#include "nomvel/platform/webview2/accelerator_keys.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

class AcceleratorKeyHost {
 public:
  virtual ~AcceleratorKeyHost() = default;
  virtual Hr set_accelerator_keys(std::vector<KeyChord> keys) = 0;
};

// Replaces the shortcut table of every view of the controller's browser; E_NOINTERFACE for a controller of another
// implementation.
inline Hr set_accelerator_keys(Controller& controller, std::vector<KeyChord> keys) {
  auto* host = dynamic_cast<AcceleratorKeyHost*>(&controller);
  if (host == nullptr) return E_NOINTERFACE;
  return host->set_accelerator_keys(std::move(keys));
}

}  // namespace nomvel::platform::webview2::chromium
