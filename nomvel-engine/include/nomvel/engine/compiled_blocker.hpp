#pragma once
// The content blocker's compiled filter lists as the engine uses them: the network matcher behind a rule engine, and
// the cosmetic side a document's hide sheet is made from.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/engine/view_content_policy.hpp"

namespace nomvel::core::blocker {
class NetworkFilterMatcher;
struct CompiledCosmetics;
}  // namespace nomvel::core::blocker

namespace nomvel::platform::webview2 {
enum class WebResourceContext : std::uint8_t;
}

namespace nomvel::engine {

class GenericCosmeticIndex;
class GenericStyleProvider;

// A rule engine that asks the matcher (none blocks nothing).
std::shared_ptr<const RequestRuleEngine> filter_list_rule_engine(
    std::shared_ptr<const core::blocker::NetworkFilterMatcher> matcher);

// The request type code of a request WebView2 raised in this context.
std::uint8_t request_type_of_context(platform::webview2::WebResourceContext context);

// The generic index of the page's class and id names over the compiled cosmetic side (none without one).
std::shared_ptr<const GenericCosmeticIndex> compiled_generic_index(
    std::shared_ptr<const core::blocker::CompiledCosmetics> cosmetics);

// The profile's generic-style provider over the compiled cosmetic side (none without one): it lists every view of the
// profile, and a document's subscription fingerprint is that of the resources the side gives it now.
std::shared_ptr<const GenericStyleProvider> compiled_generic_provider(
    std::shared_ptr<const core::blocker::CompiledCosmetics> cosmetics);

// The hide sheet of a document at `url`; empty when the cosmetic side has nothing for it or refuses it.
std::string compiled_hide_sheet(const core::blocker::CompiledCosmetics& cosmetics, std::string_view url);

}  // namespace nomvel::engine
