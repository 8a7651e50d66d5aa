#pragma once
// Helpers shared by the WebView2 runtime sources.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/registry_keys.hpp"
#include "nomvel/core/webview2_runtime.hpp"

namespace nomvel::core::webview2_detail {

// A path as message text: bytes that are not UTF-8 become U+FFFD.
std::string display_path(std::string_view path);
// The components between slashes, empty ones dropped.
std::vector<std::string_view> path_components(std::string_view path);
bool same_path_components(std::string_view a, std::string_view b);
std::string join_path(std::string_view folder, std::string_view name);

// The checks of a user-data path that need no file system: absolute, no "." or ".." components.
std::expected<void, WebView2Error> check_user_data_path_form(std::string_view path);

// The notes of an opening's totals: leftovers, unclean generations and the byte budget.
void note_cleanup_limits(const GenerationCleanupCounters& counters, GenerationCleanupReport& report);

// "<first>; the record could not be invalidated either: <second>".
std::string with_invalidation_failure(std::string_view first, std::string_view second);

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline WebView2Error make_error(WebView2ErrorKind kind, std::string message) {
  return WebView2Error::make(kind, std::move(message));
}

// The registry functions a routine calls: the platform's when it names them, else the registry over its key store.
class RegistryOf {
 public:
  RegistryOf(platform::registry::VolatileKeyStore& keys, registry::RegistryFunctions* given)
      : own_(keys), functions_(given ? *given : own_) {}
  operator registry::RegistryFunctions&() { return functions_; }

 private:
  registry::KeyStoreRegistry own_;
  registry::RegistryFunctions& functions_;
};

// A registry failure as this area reports it: not found for ERROR_FILE_NOT_FOUND, other for the rest, with the text
// behind the code.
WebView2Error registry_failure(const registry::RegistryError& error);
// The kind's key ("Software\Nomvel\<kind key>"), both keys made when missing as the routines make them.
std::expected<registry::Key, WebView2Error> open_kind_key(registry::RegistryFunctions& functions,
                                                          WebView2GenerationKind kind);

}  // namespace nomvel::core::webview2_detail
