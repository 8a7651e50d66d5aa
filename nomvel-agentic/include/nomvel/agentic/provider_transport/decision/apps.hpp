#pragma once
// The known collaboration apps that Work reads without a model: which app a host serves, which of its sections to
// open first for a request, which control of the page opens a section, and the list of short items an app's page
// shows, read straight from the page model into a cited text list. The hosts are this header's table.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/provider_transport/decision/results.hpp"

namespace nomvel::agentic::provider_transport {

// ---- The apps' hosts ------------------------------------------------------------------------------------------------

inline constexpr std::string_view kChatAppHost = "app.slack.com";
inline constexpr std::string_view kMailAppHost = "mail.google.com";
inline constexpr std::string_view kCalendarAppHost = "calendar.google.com";
inline constexpr std::string_view kCodeHostHost = "github.com";
// The tracker and the notes workspace serve their own sub-domains too.
inline constexpr std::string_view kIssueTrackerDomain = "linear.app";
inline constexpr std::array<std::string_view, 2> kNotesDomains = {"notion.so", "notion.site"};

// The app a host serves: 0 the chat app, 1 mail, 2 the calendar, 3 the issue tracker, 4 the notes workspace, 5 the
// code host, 6 none.
inline constexpr std::uint8_t kChatApp = 0;
inline constexpr std::uint8_t kMailApp = 1;
inline constexpr std::uint8_t kCalendarApp = 2;
inline constexpr std::uint8_t kIssueTrackerApp = 3;
inline constexpr std::uint8_t kNotesApp = 4;
inline constexpr std::uint8_t kCodeHostApp = 5;
inline constexpr std::uint8_t kNoKnownApp = 6;

// A section of an app, by the names its control may carry: 0 "activity"; 1 "dms", "direct messages"; 2 "home";
// 3 "inbox"; 4 "my issues".
inline constexpr std::uint8_t kActivitySection = 0;
inline constexpr std::uint8_t kDirectMessagesSection = 1;
inline constexpr std::uint8_t kHomeSection = 2;
inline constexpr std::uint8_t kInboxSection = 3;
inline constexpr std::uint8_t kMyIssuesSection = 4;
// How many bytes a control's label may run on after a section's name and still name it (an "Inbox (3)").
inline constexpr std::size_t kSectionLabelSlack = 24;

// The host without its trailing dots and in ASCII lower case, compared whole or, for the tracker and the notes
// workspace, as a sub-domain (whole labels only).
std::uint8_t known_app_for_host(std::string_view host);

// The sections to open for the request, in order: for the chat app none when the request names a channel ("#" or
// " channel ") and asks for nothing new ("unread", "new", "activity"), else direct messages first when it mentions
// them ("dm", "direct message"), else activity, direct messages, home; for the tracker the person's issues before
// the inbox when it asks for them ("my issues", "assigned") and not for the inbox ("inbox", "notification"); none
// for the other apps. The request is compared in ASCII lower case.
std::vector<std::uint8_t> app_section_order(std::uint8_t app, std::string_view request);

// The ref of the first node of the first frame, in document order, that opens the section: a public, enabled link,
// button, option, tab, menu item or list item that can be clicked, outside every dialog, whose name or text
// (trimmed, lower-cased) is one of the section's names, or one followed by a space, ",", "(" or "·" and at most
// kSectionLabelSlack more bytes. 0 when none does.
std::uint16_t find_app_section_control(const observation::SemanticSnapshot& snapshot, std::uint8_t section);

// ---- An app's list, read without a model ----------------------------------------------------------------------------

// An item's text: its parts joined with this, at most kAppItemTextBytes at a character boundary.
inline constexpr std::string_view kAppItemPartJoiner = " \u00b7 ";
inline constexpr std::size_t kAppItemTextBytes = 900;
// A sibling group's member says too little below this many characters.
inline constexpr std::size_t kMinAppItemChars = 16;
// A group's score counts at most this many bytes of each item, so one long item cannot outweigh a list.
inline constexpr std::size_t kAppItemScoreBytes = 300;
inline constexpr std::size_t kMaxAppListItems = 16;
// The result's own "sources": the first source of each item, at most this many distinct ones.
inline constexpr std::size_t kMaxAppListSources = 4;

// The words of a page that shows an empty list, compared with a lower-cased primary text of at most
// kAppItemTextBytes.
inline constexpr std::array<std::string_view, 14> kAppEmptyStatePhrases = {
    "all caught up", "caught up",  "nothing new",   "nothing here",     "nothing to see",
    "no new",        "no unread",  "no issues",     "no notifications", "no messages",
    "no results",    "inbox zero", "quiet for now", "you have no"};

// The text list an app's page shows, when the request is a read (one text-list column, not verbatim): the
// time-bearing links and buttons of the frame with most of them, or the best-scored group of siblings (same parent
// and role among documents, links, options, list items and rows) whose members each say at least
// kMinAppItemChars characters and, for the chat app, mention a recency, for the tracker an issue key. The calendar
// prefers the time-bearing links; every other app the group. The chat app keeps its last kMaxAppListItems items
// (its newest are at the end), every app at most its first. With `empty_state` and nothing found, the first frame's
// one line saying the list is empty ("you have no ...") is the item. The items are cited through one bounded read
// of their nodes; the captured value is {"k": "text_list", "items": [{"value", "sources"}], "sources"} under the
// column's name. None for another request, no item, a refused read or no item with a source.
std::optional<ReadResult> read_app_text_list(const observation::SemanticObservation& observation,
                                             const observation::ExtractionSchema& request, std::uint8_t app,
                                             bool empty_state);

// The same text list over groups of refs the caller chose, one item per group in the given order; a group whose
// nodes in the first frame give no text is passed over.
std::optional<ReadResult> text_list_from_groups(const observation::SemanticObservation& observation,
                                                const observation::ExtractionSchema& request,
                                                std::span<const std::vector<std::uint16_t>> groups);

}  // namespace nomvel::agentic::provider_transport
