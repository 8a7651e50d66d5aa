#include "nomvel/platform/webview2/hr.hpp"

#include <cstdio>

namespace nomvel::platform::webview2 {

std::string hr_text(Hr hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr.value));
  return std::string("WebView2 error: ") + code;
}

}  // namespace nomvel::platform::webview2
