#pragma once
// The secret form of a view's DevTools call, for parameters that carry a secret (a password to fill). A caller
// session that offers it keeps nothing of such parameters, on the way to the browser or after, that is released
// unwiped, and reads them into no document tree. The caller wipes its own text.

#include <string>
#include <string_view>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2 {

class SecretDevToolsSession {
 public:
  virtual ~SecretDevToolsSession() = default;
  // As CallDevToolsProtocolMethod.
  virtual Hr CallDevToolsProtocolMethodWithSecret(std::string method, std::string_view params_json,
                                                  CallDevToolsProtocolMethodCompleted completed) = 0;
};

// The view's caller session in its secret form; null for one without it, to which no secret is handed.
inline SecretDevToolsSession* secret_devtools(WebView& view) {
  return dynamic_cast<SecretDevToolsSession*>(&view.devtools());
}

}  // namespace nomvel::platform::webview2
