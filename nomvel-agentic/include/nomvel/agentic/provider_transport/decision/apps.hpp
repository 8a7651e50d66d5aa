#pragma once
// The known collaboration apps that Work reads without a model: which app a host serves, which of its sections to
// open first for a request, and which control of the page opens a section. The hosts are this header's table.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"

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

}  // namespace nomvel::agentic::provider_transport
