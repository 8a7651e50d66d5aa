#pragma once
// The checks a call from the front-end passes before the native side acts on it, and the small shared routines of
// the contract. Each check is a pure yes or no: it writes no message and changes nothing, and its caller answers a
// refusal through the call's own reply record (history, bookmark and browsing-data calls with their error `invalid`,
// a time call with `TimeResponse` `error` `invalid`, a focus control with an admission that is not accepted, a panel
// layout by dropping it, a server draft by refusing the save or preview).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/ipc/work_decision.hpp"

namespace nomvel::ipc {

inline constexpr std::size_t kMaxHistoryQueryBytes = 512;
inline constexpr std::uint16_t kMaxHistoryPageLimit = 200;
inline constexpr std::size_t kMaxForgetUrls = 100;
inline constexpr std::size_t kMaxBookmarkQueryBytes = 512;
inline constexpr std::size_t kMaxBookmarkCallTitleBytes = 2048;
inline constexpr std::size_t kMaxBookmarkCallUrlBytes = 8192;
inline constexpr std::uint32_t kMaxFocusDays = 31;
inline constexpr std::size_t kMaxFocusAllowSiteBytes = 253;
// Every coordinate and extent of the launcher's layout, in CSS pixels.
inline constexpr double kMaxPanelCoordinate = 4096.0;

// A row identifier carried as decimal text: the text is exactly the decimal writing of a signed 64-bit value above 0
// (so no sign, no leading zero, no space). Its value, or none.
std::optional<std::int64_t> row_id_from_text(std::string_view text);

// Not blank after trimming Unicode white space, at most `max_chars` scalar values, and no control character
// (U+0000 to U+001F and U+007F to U+009F, so no tab or line break). A text that is not UTF-8 fails.
bool is_plain_text(std::string_view text, std::size_t max_chars);

bool history_call_is_valid(const HistoryCall& call);
bool bookmark_call_is_valid(const BookmarkCall& call);
bool browsing_data_call_is_valid(const BrowsingDataCall& call);
bool time_call_is_valid(const time::TimeCall& call);
bool focus_control_is_valid(const time::FocusControl& control);
// Each of `x`, `y`, `width`, `height` finite and from 0 to 4096, both ends included.
bool panel_rect_is_valid(const PanelRect& rect);
// `height` as a rectangle's values, then `field`, then `sheet` when present; the first failure ends the check.
bool panel_layout_is_valid(const PanelLayout& layout);

// ---- Servers of a connection draft --------------------------------------------------------------------------------

inline constexpr std::size_t kMaxServerIdBytes = 40;
inline constexpr std::size_t kMaxServerNameChars = 40;
inline constexpr std::size_t kMaxServerUrlChars = 2048;
inline constexpr std::size_t kMaxServerCommandChars = 512;
inline constexpr std::size_t kMaxServerArgs = 64;
inline constexpr std::size_t kMaxServerEnvEntries = 32;

// The server of a draft the person saves or previews, and of a save into a profile's connection file; the first
// failed rule ends the check. An HTTP server's `url` must parse with a host and begin "https://", or "http://" for a
// loopback host only (localhost, 127.0.0.0/8, [::1]), so that a bearer token never crosses the network in the clear.
// A local program's lists keep their bounds, and no two environment entries share a name.
bool work_server_draft_is_valid(const work::connections::WorkServerV1& server);

// What the reading of a profile's connection file keeps of one stored server: none when it fails the draft check
// for any reason but plain http to a host off this machine; such a server, stored before that rule held, is kept
// switched off so that Settings still lists it.
std::optional<work::connections::WorkServerV1> work_server_from_file(work::connections::WorkServerV1 server);

// "recommended", "standard" or "off", exactly; none for any other text (a decision choice kept as setting text).
std::optional<work::decision::WorkDecisionChoiceV1> decision_choice_from_text(std::string_view text);

}  // namespace nomvel::ipc
