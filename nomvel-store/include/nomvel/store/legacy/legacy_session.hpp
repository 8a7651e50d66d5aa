#pragma once
// The session of an older installation's single database (the `data` text of row 1 of its `session` table),
// converted into the current session model for the one-time import. Nothing is not a failure here: it means the
// text holds no importable session, and the import decides what that costs.

#include <optional>
#include <string_view>

#include "nomvel/core/session.hpp"

namespace nomvel::store {

// The text is bounded first (strings of at most 16,384 bytes), then read as the object form (version 2: profiles,
// spaces and items with plain identifier texts) or, only when that form cannot be read at all, as the version-1
// form (a list of tabs and the active index), which becomes one profile "Personal" with one space "Space" and
// fresh identifiers. Every identifier must be canonical; essentials items are tied to the active space when their
// profile owns it, else to the profile's first space. The result must already be in canonical form: a state that
// canonicalizing would change gives nothing rather than the changed state.
std::optional<core::BoundedSessionState> convert_legacy_session(std::optional<std::string_view> text);

}  // namespace nomvel::store
