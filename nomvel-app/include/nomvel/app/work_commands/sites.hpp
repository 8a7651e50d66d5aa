#pragma once
// What Work knows of sites without asking anyone: the sensitive services it never enters on the person's behalf,
// the well-known web apps and their names, and how a person's answer to a site question reads. Everything here is
// pure: texts in, texts or small codes out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::work_commands {

// One of the known apps: its registrable domain, the name people call it, and the page where its work starts.
struct KnownAppRow {
  std::string_view host;
  std::string_view name;
  std::optional<std::string_view> web_address;
};

inline constexpr std::size_t kSensitiveSiteHostCount = 67;
inline constexpr std::size_t kKnownAppRowCount = 28;

// The built-in tables, in their fixed order.
const std::array<std::string_view, kSensitiveSiteHostCount>& sensitive_site_hosts();
const std::array<KnownAppRow, kKnownAppRowCount>& known_app_rows();

// The working view of a web app for its front page: the three landing rows (calendar, mail, code host) by host
// and path, else a known app's own web address for its bare front page; nothing for an address with a query or a
// fragment, or any other page.
std::optional<std::string> web_app_landing_address(std::string_view address);
// The chat app's web client for one of its addresses, unless the address already names a conversation (a third path
// segment of at least 8 capitals and digits starting with "C", "D" or "G").
std::optional<std::string> slack_client_address(std::string_view address);
inline constexpr std::string_view kSlackClientAddress = "https://app.slack.com/client";
// The display name of the first known app whose host is `host` byte for byte; otherwise `host` itself.
std::string app_display_name_for_host(std::string_view host);

// Byte-exact: callers lower-case and reduce to the registrable site first ("www." is not stripped here).
bool is_sensitive_site_host(std::string_view host);
bool is_github_address(std::string_view address);
bool is_known_app_url(std::string_view address);
// The hosts of the known apps the text names, in table order and then the aliases', without repeats.
std::vector<std::string> known_app_hosts_in_text(std::string_view text);
std::string site_display_name(std::string_view host);
// "Always for " and the site's app name.
std::string always_for_label(std::string_view host);

// The person's answer to a site question: "Allow", "Always for …", or anything else.
enum class SiteAnswer : std::uint8_t { Allow = 0, Always = 1, Other = 2 };
SiteAnswer site_answer_for_host(std::string_view host, std::string_view answer);
// As above for a question whose options were offered: its second option stands for "Always".
SiteAnswer site_answer_choice(const std::vector<std::string>& options, std::string_view answer);

}  // namespace nomvel::app::work_commands
