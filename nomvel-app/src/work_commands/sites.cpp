#include "nomvel/app/work_commands/sites.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_commands {

namespace {

namespace u8 = core::utf8;

// Each service's primary web domain, grouped: password managers, private mail, payments, crypto exchanges, brokers,
// US banks and cards, UK and European banks, health, government and identity.
constexpr std::array<std::string_view, kSensitiveSiteHostCount> kSitesSensitiveHosts{
    "1password.com", "bitwarden.com", "lastpass.com", "dashlane.com", "keepersecurity.com",
    "proton.me",
    "paypal.com", "stripe.com", "wise.com", "revolut.com", "venmo.com", "cash.app",
    "coinbase.com", "binance.com", "kraken.com",
    "robinhood.com", "schwab.com", "fidelity.com", "vanguard.com", "etrade.com",
    "chase.com", "bankofamerica.com", "wellsfargo.com", "citi.com", "capitalone.com", "usbank.com",
    "americanexpress.com", "discover.com",
    "hsbc.com", "hsbc.co.uk", "barclays.co.uk", "lloydsbank.com", "natwest.com", "santander.com", "santander.pl",
    "ing.com", "ing.pl", "pkobp.pl", "ipko.pl", "mbank.pl", "pekao.com.pl", "bnpparibas.pl", "aliorbank.pl",
    "bankmillennium.pl", "credit-agricole.pl", "n26.com", "monzo.com", "starlingbank.com", "deutsche-bank.de",
    "commerzbank.de", "sparkasse.de", "mabanque.bnpparibas", "credit-agricole.fr",
    "mychart.com", "mychart.org", "patient.info", "healthcare.gov", "nhs.uk",
    "irs.gov", "ssa.gov", "login.gov", "id.me", "gov.uk", "gov.pl", "podatki.gov.pl", "epuap.gov.pl", "zus.pl",
};

constexpr std::array<KnownAppRow, kKnownAppRowCount> kSitesKnownApps{{
    {"slack.com", "Slack", "https://app.slack.com/"},
    {"notion.so", "Notion", std::nullopt},
    {"notion.com", "Notion", "https://www.notion.com/"},
    {"google.com", "Google", std::nullopt},
    {"github.com", "GitHub", std::nullopt},
    {"linkedin.com", "LinkedIn", "https://www.linkedin.com/"},
    {"airbnb.com", "Airbnb", std::nullopt},
    {"figma.com", "Figma", "https://www.figma.com/files"},
    {"x.com", "X", "https://x.com/home"},
    {"facebook.com", "Facebook", std::nullopt},
    {"instagram.com", "Instagram", std::nullopt},
    {"amazon.com", "Amazon", std::nullopt},
    {"booking.com", "Booking.com", std::nullopt},
    {"trello.com", "Trello", std::nullopt},
    {"asana.com", "Asana", "https://app.asana.com/"},
    {"linear.app", "Linear", "https://linear.app/"},
    {"todoist.com", "Todoist", "https://app.todoist.com/"},
    {"discord.com", "Discord", "https://discord.com/app"},
    {"reddit.com", "Reddit", std::nullopt},
    {"youtube.com", "YouTube", std::nullopt},
    {"dropbox.com", "Dropbox", "https://www.dropbox.com/home"},
    {"atlassian.com", "Atlassian", std::nullopt},
    {"hubspot.com", "HubSpot", "https://app.hubspot.com/"},
    {"salesforce.com", "Salesforce", std::nullopt},
    {"shopify.com", "Shopify", std::nullopt},
    {"microsoft.com", "Microsoft", std::nullopt},
    {"office.com", "Microsoft 365", "https://www.office.com/"},
    {"outlook.com", "Outlook", "https://outlook.com/mail/"},
}};

// Web apps that live on a subdomain of a larger site: the seven with their own names, then four more recognised.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSitesAppDisplayHosts{{
    {"mail.google.com", "Gmail"},
    {"calendar.google.com", "Calendar"},
    {"drive.google.com", "Drive"},
    {"docs.google.com", "Docs"},
    {"meet.google.com", "Meet"},
    {"outlook.live.com", "Outlook"},
    {"outlook.office.com", "Outlook"},
}};
constexpr std::array<std::string_view, 4> kSitesMoreAppHosts{"linear.app", "app.slack.com", "notion.so",
                                                             "www.notion.so"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kSitesAppAliases{{
    {"gmail", "google.com"},
    {"allegro", "allegro.pl"},
}};
constexpr std::string_view kSitesGithubHost = "github.com";
constexpr std::string_view kSitesSlackSite = "slack.com";
constexpr std::string_view kSitesSlackClientHost = "app.slack.com";

// Front pages of three services and the working view each opens at instead.
struct LandingRow {
  std::string_view host;
  std::array<std::string_view, 5> paths;
  std::size_t path_count;
  std::string_view landing;
};
constexpr std::array<LandingRow, 3> kSitesLandingRows{{
    {"calendar.google.com",
     {"/", "/calendar", "/calendar/", "/calendar/r", "/calendar/u/0/r"},
     5,
     "https://calendar.google.com/calendar/u/0/r/day"},
    {"mail.google.com", {"/", "/mail", "/mail/"}, 3, "https://mail.google.com/mail/u/0/"},
    {"github.com", {"/"}, 1, "https://github.com/notifications"},
}};

std::string_view strip_one_www(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

// A conversation id: at least 8 capitals and digits, opening with the letter of a channel, a direct or a group
// conversation.
bool is_conversation_id(std::string_view segment) {
  if (segment.size() < 8 || (segment.front() != 'C' && segment.front() != 'D' && segment.front() != 'G')) return false;
  return std::ranges::all_of(segment, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::string_view strip_leading_www(std::string_view host) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

bool is_recognised_app_host(std::string_view host) {
  return std::ranges::any_of(kSitesAppDisplayHosts, [&](const auto& row) { return row.first == host; }) ||
         std::ranges::find(kSitesMoreAppHosts, host) != kSitesMoreAppHosts.end();
}

bool github_path_is_app(std::string_view path) {
  if (path.empty() || path.front() != '/' || path == "/") return true;
  path.remove_prefix(1);
  const auto segment = path.substr(0, path.find('/'));
  return segment == "pulls" || segment == "issues" || segment == "notifications";
}

// Runs of letters, digits, "." and other alphabetic or numeric characters, trimmed of "." and fully lower-cased.
std::vector<std::string> sites_text_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    std::string_view trimmed = word;
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    if (!trimmed.empty()) words.push_back(u8::to_lower_full(trimmed));
    word.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = u8::next(text, pos);
    if (!c) {
      // A malformed byte separates words like any other non-word character.
      flush();
      pos = start + 1;
      continue;
    }
    if (*c == U'.' || u8::is_alphanumeric(*c)) {
      word.append(text.substr(start, pos - start));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

bool names_word(const std::vector<std::string>& words, std::string_view name) {
  return std::ranges::any_of(words, [&](const std::string& word) {
    return word == name || (word.size() == name.size() + 4 && word.starts_with(name) && word.ends_with(".com"));
  });
}

}  // namespace

const std::array<std::string_view, kSensitiveSiteHostCount>& sensitive_site_hosts() { return kSitesSensitiveHosts; }
const std::array<KnownAppRow, kKnownAppRowCount>& known_app_rows() { return kSitesKnownApps; }

std::optional<std::string> web_app_landing_address(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || parsed->query() || parsed->fragment() || !parsed->has_host()) return std::nullopt;
  const std::string_view host = strip_one_www(parsed->host());
  const std::string_view path = parsed->path();
  for (const LandingRow& row : kSitesLandingRows) {
    const auto paths = std::span(row.paths).first(row.path_count);
    if (host == row.host && std::ranges::find(paths, path) != paths.end()) return std::string(row.landing);
  }
  if (path != "/") return std::nullopt;
  const auto site = core::registrable_site_of_url(address);
  if (!site) return std::nullopt;
  const auto row = std::ranges::find(kSitesKnownApps, std::string_view(*site), &KnownAppRow::host);
  if (row == kSitesKnownApps.end() || !row->web_address) return std::nullopt;
  if (core::registrable_site_of_url(*row->web_address) != site) return std::nullopt;
  return std::string(*row->web_address);
}

std::optional<std::string> slack_client_address(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  const std::string_view host = strip_one_www(parsed->host());
  const bool on_slack = host == kSitesSlackSite || host == kSitesSlackClientHost ||
                        (host.size() > kSitesSlackSite.size() && host.ends_with(kSitesSlackSite) &&
                         host[host.size() - kSitesSlackSite.size() - 1] == '.');
  if (!on_slack) return std::nullopt;
  std::string_view path = parsed->path();
  if (!path.starts_with('/')) return std::string(kSlackClientAddress);
  path.remove_prefix(1);
  for (int skipped = 0; skipped < 2; ++skipped) {
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::string(kSlackClientAddress);
    path.remove_prefix(slash + 1);
  }
  if (is_conversation_id(path.substr(0, path.find('/')))) return std::nullopt;
  return std::string(kSlackClientAddress);
}

std::string app_display_name_for_host(std::string_view host) {
  const auto row = std::ranges::find(kSitesKnownApps, host, &KnownAppRow::host);
  return std::string(row == kSitesKnownApps.end() ? host : row->name);
}

bool is_sensitive_site_host(std::string_view host) {
  return std::ranges::find(kSitesSensitiveHosts, host) != kSitesSensitiveHosts.end();
}

bool is_github_address(std::string_view address) {
  const auto parsed = url::parse(address);
  return parsed && parsed->has_host() && strip_leading_www(parsed->host()) == kSitesGithubHost;
}

bool is_known_app_url(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || !parsed->has_host() || parsed->host().empty()) return false;
  const std::string host = u8::ascii_lower(strip_leading_www(parsed->host()));
  if (is_recognised_app_host(host)) return true;
  if (host == kSitesGithubHost) return github_path_is_app(parsed->path());
  const auto site = core::registrable_site_of_url(address);
  if (!site) return false;
  const auto row = std::ranges::find(kSitesKnownApps, std::string_view(*site), &KnownAppRow::host);
  return row != kSitesKnownApps.end() && row->web_address.has_value();
}

std::vector<std::string> known_app_hosts_in_text(std::string_view text) {
  const auto words = sites_text_words(text);
  std::vector<std::string> hosts;
  const auto add = [&](std::string_view host) {
    if (std::ranges::find(hosts, host) == hosts.end()) hosts.emplace_back(host);
  };
  for (const auto& row : kSitesKnownApps) {
    if (names_word(words, u8::to_lower_full(row.name))) add(row.host);
  }
  for (const auto& [word, host] : kSitesAppAliases) {
    if (names_word(words, word)) add(host);
  }
  return hosts;
}

std::string site_display_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string lowered = u8::ascii_lower(host);
  for (const auto& [app_host, name] : kSitesAppDisplayHosts) {
    if (app_host == lowered) return std::string(name);
  }
  if (auto site = core::registrable_site_of_url("https://" + lowered + "/")) return app_display_name_for_host(*site);
  return lowered;
}

std::string always_for_label(std::string_view host) { return "Always for " + app_display_name_for_host(host); }

SiteAnswer site_answer_for_host(std::string_view host, std::string_view answer) {
  const auto trimmed = u8::trim_white_space(answer);
  if (u8::ascii_iequals(trimmed, "Allow")) return SiteAnswer::Allow;
  if (u8::ascii_iequals(trimmed, always_for_label(host))) return SiteAnswer::Always;
  return SiteAnswer::Other;
}

SiteAnswer site_answer_choice(const std::vector<std::string>& options, std::string_view answer) {
  const auto trimmed = u8::trim_white_space(answer);
  if (u8::ascii_iequals(trimmed, "Allow")) return SiteAnswer::Allow;
  if (options.size() >= 2 && u8::ascii_iequals(trimmed, options[1])) return SiteAnswer::Always;
  return SiteAnswer::Other;
}

}  // namespace nomvel::app::work_commands
