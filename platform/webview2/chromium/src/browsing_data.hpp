#pragma once
// Clearing a profile's browsing data on the browser: what each kind asks of it.

#include <set>
#include <string>
#include <vector>

#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2::chromium {

// The Storage.clearDataForOrigin storage types of the site-storage kinds, comma-separated ("all" for ALL_SITE and
// ALL_PROFILE, which include cookies anyway); empty when no site-storage kind is asked for. Cookies are never among
// the types of the narrower kinds: a caller clearing local storage keeps its cookies.
std::string storage_types_of(BrowsingDataKinds kinds);
bool clears_cookies(BrowsingDataKinds kinds);
bool clears_disk_cache(BrowsingDataKinds kinds);

// The origins whose site data a clear goes through: those the profile's views committed, and both schemes of each
// cookie's host (a leading dot dropped), each once.
std::vector<std::string> origins_to_clear(const std::set<std::string>& committed, const std::vector<Cookie>& cookies);

}  // namespace nomvel::platform::webview2::chromium
