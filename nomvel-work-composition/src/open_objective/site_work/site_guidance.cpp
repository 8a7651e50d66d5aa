/*
 * Picks a short piece of advice for the model from the host of the page it works on. The host is
 * lower-cased and stripped of trailing dots, then compared with the app rules and after them with
 * the travel labels, and the first match decides. The advice is fixed text with static lifetime,
 * so the view handed back stays valid. An absent or unmatched host gives no advice.
 */
#include "nomvel/work_composition/open_objective/site_work/site_guidance.hpp"

#include <algorithm>
#include <array>
#include <ranges>

#include "nomvel/core/utf8.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

// Each guidance text opens with a line break because it is appended straight to the end of the
// step prompt, with nothing put between them.
constexpr std::string_view kGoogleCalendarGuidance =
    "\nGoogle Calendar: the day view names each event's time and title on its own control; read the "
    "events from the grid, move between days with the view's previous, next or Today controls, and open "
    "an event only for details the grid lacks. The agenda (schedule) view lists several days as rows.";
// The query examples are for the model to adapt; nothing here fills them in.
constexpr std::string_view kGmailGuidance =
    "\nGmail: the inbox lists each conversation as a row with sender, subject, snippet and time; read "
    "the rows instead of opening each message, and open one only when its row lacks what the goal needs. "
    "To narrow the list, type a Gmail query such as is:unread newer_than:1d or is:starred into the "
    "search box and run it; the results list reads the same way.";
// Spells out the empty case as well, so that a list with nothing unread leads to an answer and not
// to more clicking. The Linear text does the same for its Inbox.
constexpr std::string_view kSlackGuidance =
    "\nSlack: work from its lists. The rail's Activity (mentions, threads and reactions) and DMs (each "
    "conversation with its latest message), and each channel by its sidebar row, open views whose rows "
    "carry sender, time and text; read those rows instead of opening each thread, and open a thread only "
    "when a needed reply is not in the list. Welcome and setup cards (add a handbook, invite teammates, "
    "connect apps) are not messages: never report them. Opening a view replaces the message pane: the "
    "fresh look shows it, so read the new pane rather than clicking again. Nothing unread is an answer: "
    "say so and read the latest messages shown. To find something older, use Slack's search box.";
constexpr std::string_view kLinearGuidance =
    "\nLinear: Inbox in the sidebar lists notifications about the person's issues, and My issues lists "
    "the issues assigned to them, each row with identifier, title, status and priority; read the rows "
    "and open an issue only when the goal needs its description or comments. Nothing in the Inbox is an "
    "answer: say so and read My issues.";
// Shared by two host rules, so a change here shows on both domains.
constexpr std::string_view kNotionGuidance =
    "\nNotion: the sidebar and home list recent pages by title; open a page from them only when the goal "
    "needs its content.";
constexpr std::string_view kGithubGuidance =
    "\nGitHub: notifications, and the pull requests and issues assigned to the person (the Pull requests "
    "and Issues pages, Assigned tab), list rows with repository, title, state and time; read the rows "
    "and open one only when the goal needs its conversation.";
// The words in capitals are places for the model to fill from the goal; the code passes them on as
// they stand. The address names one host, but the rule matches by label on other country domains
// too, hence the words about the host the page shows.
constexpr std::string_view kBookingGuidance =
    "\nBooking.com: for stays, open the results address with the goal's values instead of the date picker: "
    "https://www.booking.com/searchresults.html?ss=PLACE&checkin=YYYY-MM-DD&checkout=YYYY-MM-DD"
    "&group_adults=ADULTS&no_rooms=1&group_children=0 (PLACE with + between words, on the host the page "
    "shows). Its list names each property with its price for those dates and its review score: extract "
    "from the list.";
constexpr std::string_view kAirbnbGuidance =
    "\nAirbnb: for stays, open the results address with the goal's values instead of the date picker: "
    "https://www.airbnb.com/s/PLACE/homes?checkin=YYYY-MM-DD&checkout=YYYY-MM-DD&adults=GUESTS (PLACE "
    "with - between words, on the host the page shows). Its list shows each stay with its price: extract "
    "from the list.";
// Gives only a path, since the label rule matches many country hosts. The date has six digits
// here, unlike the dates in the other travel texts, so the pattern can't be copied between them.
constexpr std::string_view kSkyscannerGuidance =
    "\nSkyscanner: for flights, open the results address with the goal's values instead of the form, on "
    "the host the page shows: /transport/flights/FROM/TO/YYMMDD/?adultsv2=ADULTS, FROM and TO lowercase "
    "city or airport codes (lond for every London airport, bcn), a return date as one more /YYMMDD/ "
    "segment. Results load for a while: wait for a semantic change before extracting.";
// Asks for the country after each place because a bare name can lead to the wrong town, and for a
// look at the title to confirm it.
constexpr std::string_view kRome2RioGuidance =
    "\nRome2Rio: open https://www.rome2rio.com/s/FROM/TO instead of the search form, each place followed "
    "by its country with - between all words (Krakow-Poland, Vienna-Austria): a bare name can be another "
    "town of that name. That page lists every way to travel with its duration and price range; check its "
    "title names the places you meant, then extract from the list.";
// Serves two labels with the same address form, so it speaks of "this travel site" and names
// neither.
constexpr std::string_view kHotelSearchGuidance =
    "\nThis travel site opens hotel results at "
    "/Hotel-Search?destination=PLACE&startDate=YYYY-MM-DD&endDate=YYYY-MM-DD&adults=ADULTS on the host "
    "the page shows: open that address with the goal's values instead of the date picker, then extract "
    "from its list.";
// Holds two address forms, for flights and for stays. FROM and TO are joined by a hyphen in one
// path segment, where the Skyscanner text puts them in separate ones.
constexpr std::string_view kKayakGuidance =
    "\nKayak: open results addresses with the goal's values instead of the form, on the host the page "
    "shows: flights at /flights/FROM-TO/YYYY-MM-DD?sort=price_a (airport or city codes, a return date as "
    "one more /YYYY-MM-DD), stays at /hotels/PLACE/YYYY-MM-DD/YYYY-MM-DD/ADULTSadults.";

// How a rule compares the host with its name.
enum class HostMatch { Exact, DomainOrSubdomain };

// The host must be written in lower case without a trailing dot, since it is compared byte for
// byte with a key in that form.
struct AppRule {
  std::string_view host;
  HostMatch match;
  std::string_view guidance;
};

// The known web apps by the hosts they serve, tried in order. The notes service keeps pages on its former domain
// as well as its current one; the code host matches alone, since its subdomains are pages and gists, not the app.
constexpr std::array<AppRule, 7> kAppRules{{
    {"calendar.google.com", HostMatch::Exact, kGoogleCalendarGuidance},
    {"mail.google.com", HostMatch::Exact, kGmailGuidance},
    {"app.slack.com", HostMatch::Exact, kSlackGuidance},
    {"linear.app", HostMatch::DomainOrSubdomain, kLinearGuidance},
    {"notion.so", HostMatch::DomainOrSubdomain, kNotionGuidance},
    {"notion.com", HostMatch::DomainOrSubdomain, kNotionGuidance},
    {"github.com", HostMatch::Exact, kGithubGuidance},
}};

// The travel sites by a label of their hosts, tried in order after the apps: every country domain of a site
// carries its label, so the label is what they share.
struct LabelRule {
  // A rule with one label leaves the second slot an empty view, which the lookup has to skip. A
  // third label would need a larger array.
  std::array<std::string_view, 2> labels;
  std::string_view guidance;
};
constexpr std::array<LabelRule, 6> kTravelRules{{
    {{"booking"}, kBookingGuidance},
    {{"airbnb"}, kAirbnbGuidance},
    {{"skyscanner"}, kSkyscannerGuidance},
    {{"rome2rio"}, kRome2RioGuidance},
    {{"expedia", "hotels"}, kHotelSearchGuidance},
    {{"kayak"}, kKayakGuidance},
}};

bool matches(const AppRule& rule, std::string_view host) {
  if (host == rule.host) return true;
  return rule.match == HostMatch::DomainOrSubdomain && host.size() > rule.host.size() && host.ends_with(rule.host) &&
         host[host.size() - rule.host.size() - 1] == '.';
}

bool has_label(std::string_view host, std::string_view label) {
  for (const auto part : std::views::split(host, '.')) {
    if (std::string_view(part.begin(), part.end()) == label) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> site_guidance_for_host(std::optional<std::string> host) {
  if (!host) return std::nullopt;
  // Host names ignore case, and a fully qualified one may end in a dot, so "GitHub.com." has to
  // become "github.com" before the exact comparisons.
  std::string key = core::utf8::ascii_lower(*host);
  while (!key.empty() && key.back() == '.') key.pop_back();
  for (const AppRule& rule : kAppRules) {
    if (matches(rule, key)) return rule.guidance;
  }
  for (const LabelRule& rule : kTravelRules) {
    // Without the empty test, an unused slot would match a host with two dots in a row, which
    // splits into an empty label.
    if (std::ranges::any_of(rule.labels,
                            [&](std::string_view label) { return !label.empty() && has_label(key, label); }))
      return rule.guidance;
  }
  return std::nullopt;
}

}  // namespace nomvel::work_composition::open_objective
