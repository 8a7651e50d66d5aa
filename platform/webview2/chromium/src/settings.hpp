#pragma once
// The browser view's settings. Only what the layer already serves is here; the others answer E_NOTIMPL and the
// versioned groups E_NOINTERFACE until their behaviour is built.

#include <memory>

#include "navigation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

std::shared_ptr<Settings> make_settings(std::shared_ptr<Navigation> navigation);

}  // namespace nomvel::platform::webview2::chromium
