#pragma once
// The settings, permission and content-blocker commands: each checks what it can without the shell's state (caller,
// shutdown, keys and values, origins, identifiers, lengths), hands one message to the shell and answers at once.
// Most queue an operation and answer its admission; the favicon probe and the store button answer whether the
// mailbox took their message, and the card host answers nothing.

#include <cstddef>
#include <string_view>

#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/ipc/lib.hpp"

namespace nomvel::desktop {

inline constexpr std::size_t kMaxFaviconProbeOrigins = 512;
inline constexpr std::size_t kMaxFaviconProbeOriginBytes = 2'048;
// In characters (Unicode scalar values), not bytes.
inline constexpr std::size_t kMaxStoreButtonLabel = 200;
// The content blocker's site context and actions: only their lengths are checked here.
inline constexpr std::size_t kMaxBlockerContextIdBytes = 64;
inline constexpr std::size_t kMaxBlockerSiteBytes = 253;
inline constexpr std::size_t kBlockerRevisionBytes = 16;
inline constexpr std::size_t kBlockerSessionBytes = 16;
inline constexpr std::size_t kBlockerSelectionBytes = 64;
inline constexpr std::size_t kBlockerHideIdBytes = 16;

// The site context's length rules, which `blocker_site_change` and `blocker_picker` both check.
bool blocker_context_within_bounds(const ipc::BlockerSiteContext& context);

// The wrapper of a built settings, permission or content-blocker command, or none.
CommandWrapper settings_command_wrapper(std::string_view name);

}  // namespace nomvel::desktop
