// Which addresses are on a made-up host, as the Chromium layer and the fake both answer them.

#include <algorithm>
#include <string_view>

#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {

bool on_made_up_host(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  // The browser drops a user part and reaches the host after it, so the host is what follows the last "@" of the
  // authority: "http://u@name.localhost:port/" is a made-up host as much as "http://name.localhost:port/".
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kSuffix = ".localhost";
  if (host.size() <= kSuffix.size()) return false;
  const std::string_view tail = host.substr(host.size() - kSuffix.size());
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(), kSuffix.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
}

}  // namespace nomvel::platform::webview2

