#pragma once
// An extension's request to act on the browser (the record of a `ExtensionBrowserRequest` event, boxed in its
// `BoxedRequest`): what to do, on which tab or window, for which profile, and the id the shell's answer names. The
// shell settles it against its own windows and tabs; the engine only translates the extension's call into it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/ids.hpp"

namespace nomvel::engine {

struct ExtensionBrowserRequest {
  std::uint8_t kind = 0;
  // Kind 1: 1 asks for a tab that is not made active. Kind 11: 1 mutes, 0 unmutes.
  std::uint8_t flag = 0;
  std::optional<int> zoom_percent;  // kind 12: none for the default zoom
  std::optional<core::ids::ItemId> tab;
  std::optional<std::uint64_t> window;
  std::string text;  // kinds 1 and 6: the address or words to open
  // Kind 13: the tabs to move into the window, in order, placed before `before` (at the end without it).
  std::vector<core::ids::ItemId> tabs;
  std::optional<core::ids::ItemId> before;
  core::ids::ProfileId profile;
  std::uint64_t request_id = 0;
};

}  // namespace nomvel::engine
