#pragma once
// Extension identifiers: 32 letters "a" to "p" spelling the first 16 bytes of the SHA-256 of the extension's public
// key, two letters per byte with the high four bits first. The text rule is the core's, shared with the shell and
// the engine.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/core/navigation.hpp"

namespace nomvel::webext {

using core::kExtensionIdTextLength;
using core::kExtensionStoreNewerHost;
using core::kExtensionStoreOlderHost;

using ExtensionIdBytes = std::array<std::uint8_t, 16>;

// The text itself when it is exactly 32 letters "a" to "p": no trimming, no case folding.
std::optional<std::string> parse_extension_id(std::string_view text);
std::string extension_id_from_bytes(const ExtensionIdBytes& bytes);
std::string extension_id_from_public_key(std::string_view key);
// The first key whose SHA-256 begins with `bytes`, in the order given.
std::optional<std::string_view> public_key_for_extension_id(std::span<const std::string_view> keys,
                                                            const ExtensionIdBytes& bytes);
// The ID an extension store's detail page shows: the first segment after the host's leading ones that is an ID.
std::optional<std::string> extension_id_from_store_url(std::string_view text);

}  // namespace nomvel::webext
