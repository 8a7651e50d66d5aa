#pragma once
// The keys the host's own shortcut table lists. The layer sees a key before the page only when it holds a grab for
// it, so the host names its shortcuts once; from then on each of them, typed into any view of the browser, raises
// AcceleratorKeyPressed first (the browser's own accelerator keys are always seen).

#include <vector>

#include "nomvel/platform/webview2/accelerator_keys.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

using webview2::AcceleratorKeyHost;
using webview2::set_accelerator_keys;

}  // namespace nomvel::platform::webview2::chromium
