/*
 * Tests incoming calls, layouts and work servers against fixed limits, and turns a few pieces of
 * text into typed values. Calls that are variants are visited alternative by alternative. No state
 * is kept, and a caller learns only that a value failed, through false or an empty optional, not
 * which rule it broke. Bookmark ids go through the strict row_id_from_text, while the history
 * cursor uses the looser signed_decimal. Work servers share one set of checks under two address
 * rules, and work_server_from_file tries the stricter one first.
 */
#include "nomvel/ipc/call_checks.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/core/browsing_data.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/core/time_report.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::ipc {

namespace {

// Inheriting from each lambda and pulling in its operator() makes one overload set, from which
// std::visit picks by alternative type. An alternative that no overload accepts does not compile,
// so a new call variant needs its check added.
template <class... F>
struct Visitor : F... {
  using F::operator()...;
};

// An optional sign, then at least one digit and nothing else, without overflow of a signed 64-bit value.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  // std::from_chars takes a minus but no plus, so one plus is dropped by hand. The test after it
  // keeps out "+-5", which would otherwise read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing characters: "12a" parses to 12 but stops before the a. Overflow
  // comes back as an error, not as a wrapped value.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_row_id_or_null(const std::optional<std::string>& id) { return !id || row_id_from_text(*id).has_value(); }

// The limit counts bytes, so a character outside ASCII uses up two to four of it.
bool is_non_blank_within(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && !core::utf8::is_blank(text);
}

bool is_panel_value(double v) { return std::isfinite(v) && v >= 0.0 && v <= kMaxPanelCoordinate; }

// Hyphens may stand only inside the id: "my-tool-2" and "a--b" pass, while "-a", "a-" and "My"
// fail. The empty test must come first because front() and back() need a non-empty string.
bool is_server_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxServerIdBytes || id.front() == '-' || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || core::utf8::is_ascii_digit(c) || c == '-'; });
}

// The hosts of this machine as a parsed URL serializes them: the name localhost, 127.0.0.0/8 and [::1].
bool is_loopback_host(const url::Url& url) {
  // The kind is settled first, because a domain such as 127.example.org also starts with "127."
  // and must not count as this machine. The name must be exactly localhost, so app.localhost
  // fails.
  switch (url.host_kind()) {
    case url::HostKind::Domain:
      return url.host() == "localhost";
    case url::HostKind::Ipv4:
      return url.host().starts_with("127.");
    case url::HostKind::Ipv6:
      return url.host() == "[::1]";
    default:
      return false;
  }
}

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kHttpPrefix = "http://";

// How strictly an HTTP server's address is read: as a draft asks, or as a server stored before the address had to
// parse and plain http had to stay on this machine.
enum class ServerUrlRule : std::uint8_t { Draft, Stored };

// Both rules need plain text and a lowercase http or https prefix. Stored stops there; Draft also
// needs a URL that parses with a host, and for plain http a loopback host. Plain http to
// example.org therefore passes as Stored and fails as Draft.
bool server_url_is_valid(std::string_view text, ServerUrlRule rule) {
  if (!is_plain_text(text, kMaxServerUrlChars)) return false;
  const bool https = text.starts_with(kHttpsPrefix);
  if (!https && !text.starts_with(kHttpPrefix)) return false;
  if (rule == ServerUrlRule::Stored) return true;
  const auto url = url::parse(text);
  if (!url || url->host().empty()) return false;
  return https || is_loopback_host(*url);
}

bool stdio_server_is_valid(const work::connections::transport::Stdio& stdio) {
  namespace connections = work::connections;
  if (!is_plain_text(stdio.command, kMaxServerCommandChars)) return false;
  if (stdio.args.size() > kMaxServerArgs || !connections::stdio_args_are_valid(stdio.args)) return false;
  if (stdio.env.size() > kMaxServerEnvEntries || !connections::stdio_env_is_valid(stdio.env)) return false;
  // Sorting puts equal names side by side, so one pass finds a duplicate: B, A, B becomes A, B, B
  // and fails. The views borrow from stdio.env and compare exact bytes, so Path and PATH are two
  // names.
  std::vector<std::string_view> names;
  names.reserve(stdio.env.size());
  for (const auto& entry : stdio.env) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// The rule matters only for an HTTP server; a stdio server gets the same checks under both.
bool server_is_valid(const work::connections::WorkServerV1& server, ServerUrlRule rule) {
  if (!is_server_id(server.id) || !is_plain_text(server.name, kMaxServerNameChars)) return false;
  return std::visit(Visitor{
                        [](const work::connections::transport::Stdio& stdio) { return stdio_server_is_valid(stdio); },
                        [rule](const work::connections::transport::Http& http) {
                          return server_url_is_valid(http.url, rule);
                        },
                    },
                    server.transport);
}

}  // namespace

// Accepts one spelling per id: "42" gives 42, while "042", "+42", "0" and "" give nothing. A
// number above 9223372036854775807 fails in signed_decimal.
std::optional<std::int64_t> row_id_from_text(std::string_view text) {
  // The first character a digit from 1 rules out a sign, a leading zero and zero itself; the rest must be digits.
  if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
  const auto value = signed_decimal(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

// The limit counts decoded characters, not bytes, and a text of exactly max_chars still passes. A
// control character or a sequence that cannot be decoded refuses the whole text.
bool is_plain_text(std::string_view text, std::size_t max_chars) {
  if (core::utf8::is_blank(text)) return false;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = core::utf8::next(text, pos);
    if (!c || core::utf8::is_control(*c) || ++chars > max_chars) return false;
  }
  return true;
}

bool history_call_is_valid(const HistoryCall& call) {
  return std::visit(
      Visitor{
          [](const history_call::Page& page) {
            if (page.query.size() > kMaxHistoryQueryBytes) return false;
            if (page.limit < 1 || page.limit > kMaxHistoryPageLimit) return false;
            // The cursor is the last id the surface saw; a leading zero or plus sign still names that row.
            if (!page.before) return true;
            // Using signed_decimal here lets "007" and "+7" through as 7, which row_id_from_text
            // would refuse; "0" and "-7" still fail the positive test.
            const auto before = signed_decimal(*page.before);
            return before && *before > 0;
          },
          [](const history_call::Forget& forget) {
            if (forget.urls.empty() || forget.urls.size() > kMaxForgetUrls) return false;
            return std::all_of(forget.urls.begin(), forget.urls.end(),
                               [](const std::string& url) { return core::is_public_web_url_text(url); });
          },
          [](const history_call::Clear&) { return true; },
          [](const history_call::ClearSince& clear) { return clear.since > 0; },
          [](const history_call::ClosedTabs&) { return true; },
          // The id as the closed-tab list wrote it, in either case.
          [](const history_call::ReopenClosed& reopen) { return core::parse_identifier_text(reopen.id).has_value(); },
      },
      call);
}

bool bookmark_call_is_valid(const BookmarkCall& call) {
  const auto is_id = [](const std::string& id) { return row_id_from_text(id).has_value(); };
  const auto is_title = [](const std::string& title) { return is_non_blank_within(title, kMaxBookmarkCallTitleBytes); };
  return std::visit(
      Visitor{
          [](const bookmark_call::List& list) { return is_row_id_or_null(list.folder); },
          [&](const bookmark_call::Reveal& reveal) { return is_id(reveal.id); },
          [](const bookmark_call::Search& search) { return is_non_blank_within(search.query, kMaxBookmarkQueryBytes); },
          [&](const bookmark_call::AddFolder& add) { return is_row_id_or_null(add.parent) && is_title(add.title); },
          [](const bookmark_call::AddLink& add) {
            // An empty title takes the page's site; the address is checked as a URL where the link is stored.
            return is_row_id_or_null(add.parent) && add.title.size() <= kMaxBookmarkCallTitleBytes &&
                   is_non_blank_within(add.url, kMaxBookmarkCallUrlBytes);
          },
          [&](const bookmark_call::Rename& rename) { return is_id(rename.id) && is_title(rename.title); },
          [&](const bookmark_call::Move& move) { return is_id(move.id) && is_row_id_or_null(move.parent); },
          [&](const bookmark_call::Remove& remove) { return is_id(remove.id); },
      },
      call);
}

bool browsing_data_call_is_valid(const BrowsingDataCall& call) {
  return std::visit(Visitor{
                        [](const browsing_data_call::Clear& clear) {
                          // At least one kind of data must be chosen; a clear with all four flags
                          // false is refused, not treated as done.
                          return clear.history || clear.cookies || clear.cache || clear.downloads;
                        },
                        [](const browsing_data_call::Sites&) { return true; },
                        [](const browsing_data_call::ForgetSite& forget) {
                          return core::is_valid_host_text(forget.site);
                        },
                        [](const browsing_data_call::ForgetPage& forget) {
                          // The host is taken out of the origin, then held to the same test as
                          // ForgetSite's bare host. An origin that yields no host fails.
                          const auto host = core::origin_host_of_url_text(forget.origin);
                          return host && core::is_valid_host_text(*host);
                        },
                    },
                    call);
}

bool time_call_is_valid(const time::TimeCall& call) {
  return std::visit(Visitor{
                        [](const time::time_call::Report& report) {
                          // An i32 hour lies well inside the report's hour bound, so only the spans and the site
                          // decide here.
                          return core::time_report_is_valid(
                              {report.site, report.from_hour, report.bucket_hours, report.buckets});
                        },
                        [](const time::time_call::FocusDays& days) {
                          return days.days >= 1 && days.days <= kMaxFocusDays;
                        },
                    },
                    call);
}

bool focus_control_is_valid(const time::FocusControl& control) {
  return std::visit(Visitor{
                        [](const time::focus_control::Start& start) {
                          return start.minutes >= core::kMinFocusMinutes && start.minutes <= core::kMaxFocusMinutes;
                        },
                        [](const time::focus_control::Allow& allow) {
                          return !allow.site.empty() && allow.site.size() <= kMaxFocusAllowSiteBytes;
                        },
                        [](const time::focus_control::Stop&) { return true; },
                        [](const time::focus_control::Skip&) { return true; },
                    },
                    control);
}

// Each number is bounded alone, so in a valid rectangle x plus width may exceed
// kMaxPanelCoordinate. Zero width or height passes.
bool panel_rect_is_valid(const PanelRect& rect) {
  return is_panel_value(rect.x) && is_panel_value(rect.y) && is_panel_value(rect.width) &&
         is_panel_value(rect.height);
}

bool panel_layout_is_valid(const PanelLayout& layout) {
  if (!is_panel_value(layout.height)) return false;
  if (!panel_rect_is_valid(layout.field)) return false;
  return !layout.sheet || panel_rect_is_valid(*layout.sheet);
}

bool work_server_draft_is_valid(const work::connections::WorkServerV1& server) {
  return server_is_valid(server, ServerUrlRule::Draft);
}

// A record that passes Draft returns unchanged, one that passes only Stored returns switched off,
// and the rest give nothing. An enabled server with plain http to example.org thus comes back with
// enabled false.
std::optional<work::connections::WorkServerV1> work_server_from_file(work::connections::WorkServerV1 server) {
  // Draft has to be tried first: whatever passes it passes Stored too, so testing Stored first
  // would switch off valid servers as well.
  if (server_is_valid(server, ServerUrlRule::Draft)) return server;
  if (!server_is_valid(server, ServerUrlRule::Stored)) return std::nullopt;
  server.enabled = false;
  return server;
}

std::optional<work::decision::WorkDecisionChoiceV1> decision_choice_from_text(std::string_view text) {
  using work::decision::WorkDecisionChoiceV1;
  // The match is exact and case-sensitive, so "Off" gives nothing. The array length is written
  // out, so a new choice must raise the 3 as well.
  static constexpr std::array<std::pair<std::string_view, WorkDecisionChoiceV1>, 3> kChoices{{
      {"recommended", WorkDecisionChoiceV1::Recommended},
      {"standard", WorkDecisionChoiceV1::Standard},
      {"off", WorkDecisionChoiceV1::Off},
  }};
  for (const auto& [name, choice] : kChoices) {
    if (name == text) return choice;
  }
  return std::nullopt;
}

}  // namespace nomvel::ipc
