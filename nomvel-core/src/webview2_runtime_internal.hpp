#pragma once
// Helpers shared by the WebView2 runtime sources.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace nomvel::core::webview2_detail
