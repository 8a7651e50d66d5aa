#include "nomvel/work_composition/open_objective/site_work/site_guidance.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace site_guidance_test {

using namespace nomvel::work_composition::open_objective;

TEST(SiteGuidanceForHost, FirstMatchingRuleByHost) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string_view> opens;  // the words the matching rule's text opens with
  };
  const std::vector<Case> cases{
      {"MAIL.GOOGLE.COM.", "\nGmail"},
      {"calendar.google.com", "\nGoogle Calendar"},
      {"app.slack.com", "\nSlack"},
      {"slack.com", std::nullopt},
      {"drive.google.com", std::nullopt},
      {"www.google.com", std::nullopt},
      {"google.com", std::nullopt},
      {"linear.app", "\nLinear"},
      {"acme.linear.app", "\nLinear"},
      {"notlinear.app", std::nullopt},
      {"www.notion.so", "\nNotion"},
      {"notion.com", "\nNotion"},
      {"team.notion.com..", "\nNotion"},
      {"github.com", "\nGitHub"},
      {"gist.github.com", std::nullopt},
      {"ann.github.io", std::nullopt},
      {"www.booking.com", "\nBooking"},
      {"booking.example.org", "\nBooking"},
      {"rebooking.com", std::nullopt},
      {"www.airbnb.pl", "\nAirbnb"},
      {"www.skyscanner.net", "\nSkyscanner"},
      {"www.rome2rio.com", "\nRome2Rio"},
      {"expedia.kayak.com", "\nThis travel site opens hotel results"},
      {"www.hotels.com", "\nThis travel site opens hotel results"},
      {"www.KAYAK.co.uk", "\nKayak"},
      {"example.com", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto guidance = site_guidance_for_host(c.host);
    ASSERT_EQ(guidance.has_value(), c.opens.has_value()) << c.host.value_or("(no host)");
    if (guidance) EXPECT_TRUE(guidance->starts_with(*c.opens)) << *c.host << ": " << *guidance;
  }
}

TEST(SiteGuidanceForHost, TravelTextsHoldTheSitesResultsAddresses) {
  const struct {
    const char* host;
    const char* address;
  } cases[] = {
      {"www.booking.com",
       " https://www.booking.com/searchresults.html?ss=PLACE&checkin=YYYY-MM-DD&checkout=YYYY-MM-DD&group_adults="
       "ADULTS&no_rooms=1&group_children=0 (PLACE with + between words"},
      {"www.airbnb.com",
       " https://www.airbnb.com/s/PLACE/homes?checkin=YYYY-MM-DD&checkout=YYYY-MM-DD&adults=GUESTS (PLACE with - "},
      {"www.rome2rio.com", "\nRome2Rio: open https://www.rome2rio.com/s/FROM/TO instead of the search form"},
  };
  for (const auto& c : cases) EXPECT_NE(site_guidance_for_host(c.host).value().find(c.address), std::string::npos);
  EXPECT_TRUE(site_guidance_for_host("booking.com")->starts_with("\nBooking.com: for stays, open the results"));
}

}  // namespace site_guidance_test
