#include "nomvel/app/work_commands/sites.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "nomvel/core/registrable_domain.hpp"

namespace nomvel::app::work_commands {
namespace {

TEST(SensitiveSites, SixtySevenDistinctHostsMatchedByteForByte) {
  const auto& hosts = sensitive_site_hosts();
  EXPECT_EQ(std::set<std::string_view>(hosts.begin(), hosts.end()).size(), 67u);
  EXPECT_EQ(hosts.front(), "1password.com");
  EXPECT_EQ(hosts.back(), "zus.pl");
  struct Case {
    std::string_view host;
    bool sensitive;
  };
  for (const Case& c : {Case{"paypal.com", true}, Case{"www.paypal.com", false}, Case{"PayPal.com", false},
                        Case{"nhs.uk", true}, Case{"paypal.com.", false}, Case{"example.com", false},
                        Case{"", false}}) {
    EXPECT_EQ(is_sensitive_site_host(c.host), c.sensitive) << c.host;
  }
}

TEST(KnownApps, GithubAddressesAndAppUrls) {
  struct Case {
    std::string_view address;
    bool github;
    bool app;
  };
  for (const Case& c : {
           Case{"https://github.com", true, true},
           Case{"https://www.github.com/", true, true},
           Case{"https://www.www.github.com/pulls/5", true, true},
           Case{"https://github.com/notifications", true, true},
           Case{"https://github.com/issues", true, true},
           Case{"https://github.com/owner/repo", true, false},
           Case{"https://gist.github.com/", false, false},
           Case{"github.com", false, false},
           Case{"https://www.linkedin.com/in/someone", false, true},
           Case{"https://www.amazon.com/dp/1", false, false},
           Case{"https://mail.google.com/mail/u/0/", false, true},
           Case{"https://WWW.Notion.so/page", false, true},
           Case{"https://docs.example.com/", false, false},
           Case{"not an address", false, false},
       }) {
    EXPECT_EQ(is_github_address(c.address), c.github) << c.address;
    EXPECT_EQ(is_known_app_url(c.address), c.app) << c.address;
  }
}

TEST(KnownApps, AppsNamedInTextComeInTableOrderWithoutRepeats) {
  using Hosts = std::vector<std::string>;
  EXPECT_EQ(known_app_hosts_in_text("Look in notion first, and later check slack.com and Slack."),
            (Hosts{"slack.com", "notion.so", "notion.com"}));
  EXPECT_EQ(known_app_hosts_in_text("my gmail inbox"), Hosts{"google.com"});
  EXPECT_EQ(known_app_hosts_in_text("Google and gmail"), Hosts{"google.com"});
  EXPECT_EQ(known_app_hosts_in_text("search allegro."), Hosts{"allegro.pl"});
  EXPECT_EQ(known_app_hosts_in_text("a slacker's notebook"), Hosts{});
  EXPECT_EQ(known_app_hosts_in_text("Microsoft 365"), Hosts{"microsoft.com"});
  EXPECT_EQ(known_app_hosts_in_text("book on booking.com"), Hosts{"booking.com"});
  EXPECT_EQ(known_app_hosts_in_text("\xff" "slack\xfe"), Hosts{"slack.com"});
}

TEST(KnownApps, DisplayNamesLabelsAndAnswers) {
  EXPECT_EQ(site_display_name("MAIL.GOOGLE.COM."), "Gmail");
  EXPECT_EQ(site_display_name("app.slack.com"), "Slack");
  EXPECT_EQ(site_display_name("shop.example.co.uk"), "example.co.uk");
  EXPECT_EQ(site_display_name("localhost"), "localhost");
  EXPECT_EQ(app_display_name_for_host("office.com"), "Microsoft 365");
  EXPECT_EQ(app_display_name_for_host("Office.com"), "Office.com");
  EXPECT_EQ(nomvel::core::registrable_site_of_url("https://A.B.Example.CO.UK/x"), "example.co.uk");
  EXPECT_EQ(nomvel::core::registrable_site_of_url("http://127.0.0.1:8080/"), "127.0.0.1");
  EXPECT_EQ(nomvel::core::registrable_site_of_url("mailto:a@b.c"), std::nullopt);
  EXPECT_EQ(always_for_label("slack.com"), "Always for Slack");
  EXPECT_EQ(always_for_label("example.org"), "Always for example.org");

  EXPECT_EQ(site_answer_for_host("slack.com", "  allow "), SiteAnswer::Allow);
  EXPECT_EQ(site_answer_for_host("slack.com", "always for SLACK"), SiteAnswer::Always);
  EXPECT_EQ(site_answer_for_host("slack.com", "Always for Slack!"), SiteAnswer::Other);
  EXPECT_EQ(site_answer_for_host("slack.com", "Not now"), SiteAnswer::Other);
  EXPECT_EQ(site_answer_choice({"Always for Slack"}, "Always for Slack"), SiteAnswer::Other);
  EXPECT_EQ(site_answer_choice({"Allow", "Always for Slack", "Not now"}, " always FOR slack "), SiteAnswer::Always);
  EXPECT_EQ(site_answer_choice({"Allow", "Always for Slack"}, "ALLOW"), SiteAnswer::Allow);
}

TEST(KnownApps, LandingAndClientAddresses) {
  for (const KnownAppRow& row : known_app_rows()) {
    if (row.web_address) EXPECT_EQ(core::registrable_site_of_url(*row.web_address), row.host) << row.name;
  }
  const struct {
    const char* address;
    std::optional<std::string> landing;
  } landings[] = {
      {"https://mail.google.com/mail/", "https://mail.google.com/mail/u/0/"},
      {"https://www.mail.google.com/", "https://mail.google.com/mail/u/0/"},
      {"https://mail.google.com/calendar", std::nullopt},
      {"https://calendar.google.com/calendar/r", "https://calendar.google.com/calendar/u/0/r/day"},
      {"https://github.com/", "https://github.com/notifications"},
      {"https://github.com/?tab=1", std::nullopt},
      {"https://www.figma.com/#top", std::nullopt},
      {"https://www.figma.com/", "https://www.figma.com/files"},
      {"https://figma.com/pricing", std::nullopt},
      {"https://www.reddit.com/", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : landings) EXPECT_EQ(web_app_landing_address(c.address), c.landing) << c.address;

  const std::string client(kSlackClientAddress);
  const struct {
    const char* address;
    std::optional<std::string> client;
  } clients[] = {
      {"https://team.slack.com/archives/C0123ABCD", client},
      {"https://app.slack.com/client/T0123ABCD/C0123ABCD", std::nullopt},
      {"https://app.slack.com/client/T0123ABCD/C0123AB", client},
      {"https://app.slack.com/client/T0123ABCD/c0123abcd", client},
      {"https://www.slack.com/", client},
      {"https://notslack.com/client/T1/C0123ABCD", std::nullopt},
      {"https://example.com/", std::nullopt},
  };
  for (const auto& c : clients) EXPECT_EQ(slack_client_address(c.address), c.client) << c.address;
}

}  // namespace
}  // namespace nomvel::app::work_commands
