/*
 * Table-driven tests feed fixed inputs to the caller check, the privileged navigation check and
 * two small parsers, and compare the result, for the two checks together with the text written to
 * stderr. A case reaches the checks through a policy with two optional parts, the window registry
 * and the navigation gates, and a part left out is a case of its own. The table loops build a
 * fresh policy for each admission, because a policy spends a limited number of refusal lines and a
 * shared one would fall silent partway through. Captured stderr is read back before the next
 * capture opens, so one row's lines can't be counted for another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "admission_stand_ins.hpp"
#include "nomvel/desktop/caller_admission.hpp"

namespace caller_admission_test {

using namespace nomvel;
using namespace nomvel::desktop;
using admission_stand_ins::caller;
using admission_stand_ins::count_lines_starting;

// Missing leaves the policy without a registry, which differs from a registry that doesn't know
// the label: main is then still admitted to the browser sets, while browser-1 is refused because
// nothing vouches for its number.
enum class Registry : std::uint8_t { Missing, Window3, MainClosing };

// The admitted field decides the expected log as well as the answer: true demands an empty stderr,
// false demands one exact line.
struct CallerCase {
  InvokeCallerSet set;
  Registry registry;
  const char* label;
  bool admitted;
};
constexpr auto kBrowser = InvokeCallerSet::BrowserWindows;
constexpr auto kPanel = InvokeCallerSet::PanelOnly;
constexpr auto kEither = InvokeCallerSet::PanelOrBrowserWindows;
// The near misses of browser-3 would all yield 3 in a lenient number parser: a leading zero, a
// plus sign, a trailing blank, and 2^64 + 3, which wraps round to 3 in 64 bits. They must be
// refused although window 3 is registered, so a label has to match the spelling the program itself
// gives. A closing main window loses its own admission but leaves browser-3 admitted.
constexpr CallerCase kCallers[] = {
    {kBrowser, Registry::Window3, "main", true},
    {kBrowser, Registry::Window3, "browser-3", true},
    {kBrowser, Registry::Window3, "browser-03", false},
    {kBrowser, Registry::Window3, "panel", false},
    {kBrowser, Registry::Window3, "browser-9", false},
    {kBrowser, Registry::Window3, "Main", false},
    {kBrowser, Registry::Window3, "browser-3 ", false},
    {kBrowser, Registry::Window3, "browser-", false},
    {kBrowser, Registry::Window3, "browser-+3", false},
    {kBrowser, Registry::Window3, "browser-18446744073709551619", false},  // 3 past the 64-bit range
    {kPanel, Registry::Window3, "panel", true},
    {kPanel, Registry::Window3, "main", false},
    {kPanel, Registry::Window3, "browser-3", false},
    {kEither, Registry::Window3, "panel", true},
    {kEither, Registry::Window3, "main", true},
    {kEither, Registry::Window3, "browser-3", true},
    {kEither, Registry::Window3, "browser-9", false},
    {kEither, Registry::Window3, "other", false},
    {kBrowser, Registry::MainClosing, "main", false},
    {kPanel, Registry::MainClosing, "main", false},
    {kEither, Registry::MainClosing, "main", false},
    {kEither, Registry::MainClosing, "browser-3", true},
    {kBrowser, Registry::Missing, "main", true},
    {kEither, Registry::Missing, "main", true},
    {kPanel, Registry::Missing, "main", false},
    {kBrowser, Registry::Missing, "browser-1", false},
    {kEither, Registry::Missing, "panel", true},
};

TEST(CallerAdmission, EachSetAdmitsItsOwnWebViewsByTheirExactLabels) {
  for (const CallerCase& c : kCallers) {
    SCOPED_TRACE(::testing::Message() << "set " << int(c.set) << " registry " << int(c.registry) << " " << c.label);
    admission_stand_ins::Policy p;
    if (c.registry != Registry::Missing) {
      // The registry knows the one number 3, so browser-9 is well formed and still refused.
      p.policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{3},
                                                                        c.registry == Registry::MainClosing);
    }
    ::testing::internal::CaptureStderr();
    const bool admitted = admit_invoke_caller(p.policy, caller(c.label), c.set, "tabs_close");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(admitted, c.admitted);
    // The whole captured text is compared, so a second line or a missing newline fails the row as
    // surely as a wrong name.
    EXPECT_EQ(log, c.admitted ? "" : "security: blocked tabs_close from privileged webview " + std::string(c.label) + "\n");
  }
}

// Both checks run against one policy, 20 times each. The first 16 refusals of each kind write a
// line, the last four still refuse but write nothing. The kinds count apart: with one shared
// budget the 16 lines would split into 8 and 8.
TEST(CallerAdmission, TheSeventeenthRefusalOfAKindIsSilent) {
  admission_stand_ins::Policy p;
  const url::Url elsewhere = *url::parse("https://example.invalid/");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(admit_invoke_caller(p.policy, caller("panel"), kBrowser, "spaces_switch"));
    EXPECT_FALSE(admit_privileged_navigation(p.policy, "main", elsewhere));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines_starting(log, "security: blocked spaces_switch from privileged webview panel"), 16u);
  EXPECT_EQ(count_lines_starting(log, "security: blocked privileged webview main navigation to"), 16u);
  // The four silent refusals must leave the count at zero; a counter that kept falling would show
  // here.
  EXPECT_EQ(p.commands.left(), 0u);
  EXPECT_EQ(p.navigations.left(), 0u);
}

// The navigation rows change one part of this address at a time: query, fragment, port, user name,
// password, path or scheme. The first two may differ, the others may not.
constexpr std::string_view kOnboarding = "http://nomvel-onboarding.localhost/onboarding.html";

// None installs a gates table without an entry for the label, and Plain adds a gate that has no
// onboarding document. The other two differ in the document's origin, which counts after the
// handover: the document on its own host is then refused, the one on the application's origin
// still passes as an own page.
enum class Gate : std::uint8_t { None, Plain, Onboarding, OnboardingOnOwnOrigin };

struct NavigationCase {
  const char* name;
  Gate gate;
  bool revealed;
  bool handover;
  const char* url;
  bool admitted;
};
// With a gate, about:blank passes only while both flags are false, so the reveal or the handover
// alone closes it, and a fragment spoils the exact match. Port 80 is the default of http, so
// writing it out names the same document, while 8080 names another origin.
constexpr NavigationCase kNavigations[] = {
    {"onboarding document, other query", Gate::Onboarding, true, false, "http://nomvel-onboarding.localhost/onboarding.html?step=2", true},
    {"onboarding document, fragment", Gate::Onboarding, false, false, "http://nomvel-onboarding.localhost/onboarding.html#x", true},
    {"onboarding document, default port written", Gate::Onboarding, false, false, "http://nomvel-onboarding.localhost:80/onboarding.html", true},
    {"onboarding document after the handover", Gate::Onboarding, true, true, "http://nomvel-onboarding.localhost/onboarding.html?step=2", false},
    {"onboarding document with a user name", Gate::Onboarding, false, false, "http://eve@nomvel-onboarding.localhost/onboarding.html", false},
    {"onboarding document with a password", Gate::Onboarding, false, false, "http://:pw@nomvel-onboarding.localhost/onboarding.html", false},
    {"onboarding host, other port", Gate::Onboarding, false, false, "http://nomvel-onboarding.localhost:8080/onboarding.html", false},
    {"onboarding host, other path", Gate::Onboarding, false, false, "http://nomvel-onboarding.localhost/other.html", false},
    {"onboarding path over https", Gate::Onboarding, false, false, "https://nomvel-onboarding.localhost/onboarding.html", false},
    {"own page while onboarding", Gate::Onboarding, false, false, "http://nomvel-app.localhost/browser.html", true},
    {"own page after the handover", Gate::Onboarding, true, true, "http://nomvel-app.localhost/browser.html", true},
    {"onboarding on the own origin after the handover", Gate::OnboardingOnOwnOrigin, true, true, "http://nomvel-app.localhost/onboarding.html?x=1", true},
    {"blank before the reveal", Gate::Plain, false, false, "about:blank", true},
    {"blank after the reveal", Gate::Plain, true, false, "about:blank", false},
    {"blank after the handover", Gate::Onboarding, false, true, "about:blank", false},
    {"blank with a fragment", Gate::Plain, false, false, "about:blank#top", false},
    {"the web", Gate::Plain, false, false, "https://example.invalid/", false},
    {"own origin on a port", Gate::Plain, false, false, "http://nomvel-app.localhost:8080/browser.html", false},
    {"no gate: own page", Gate::None, true, true, "http://nomvel-app.localhost/browser.html", true},
    {"no gate: blank", Gate::None, true, true, "about:blank", true},
    {"no gate: the web", Gate::None, false, false, "https://example.invalid/", false},
};

// Plain falls through both tests and keeps the document empty. A document text that failed to
// parse would leave it empty too, and the onboarding rows expecting admission would then fail.
GateReading reading(Gate gate, bool revealed, bool handover) {
  GateReading r{std::nullopt, revealed, handover};
  if (gate == Gate::Onboarding) r.onboarding_document = url::parse(kOnboarding);
  if (gate == Gate::OnboardingOnOwnOrigin) r.onboarding_document = url::parse("http://nomvel-app.localhost/onboarding.html");
  return r;
}

TEST(NavigationAdmission, AGateAdmitsItsOnboardingDocumentUntilTheHandoverAndBlankUntilTheReveal) {
  for (const NavigationCase& c : kNavigations) {
    SCOPED_TRACE(c.name);
    const auto target = url::parse(c.url);
    // An assertion that ends the test is needed here, because target is dereferenced below.
    ASSERT_TRUE(target);
    // The same rule for the main window's gate and for a browser window's gate in the table.
    for (const char* label : {"main", "browser-4"}) {
      SCOPED_TRACE(label);
      admission_stand_ins::Policy p;
      auto gates = std::make_shared<admission_stand_ins::Gates>();
      if (c.gate != Gate::None) {
        const GateReading gate = reading(c.gate, c.revealed, c.handover);
        // The main window's gate has a slot of its own, while browser windows are looked up by
        // label, so running each row under both labels covers both ways to a gate.
        if (std::string_view(label) == "main") {
          gates->main = gate;
        } else {
          gates->browsers.emplace(label, gate);
        }
      }
      // The table is installed for Gate::None too, so those rows test a missing entry; the next
      // test covers a policy with no table at all.
      p.policy.gates = gates;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(admit_privileged_navigation(p.policy, label, *target), c.admitted);
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(count_lines_starting(log, "security: blocked privileged webview "), c.admitted ? 0u : 1u);
    }
  }
}

TEST(NavigationAdmission, WithoutAnyGatesTheApplicationOriginRuleDecides) {
  admission_stand_ins::Policy p;  // neither the main gate nor the table installed
  for (const char* label : {"main", "browser-2", "panel"}) {
    EXPECT_TRUE(admit_privileged_navigation(p.policy, label, *url::parse("http://nomvel-app.localhost/panel.html")));
    EXPECT_TRUE(admit_privileged_navigation(p.policy, label, *url::parse("about:blank")));
    ::testing::internal::CaptureStderr();
    // Three refusals from one policy stay well under the 16 it may log. The capture here just
    // keeps the lines out of the test output.
    EXPECT_FALSE(admit_privileged_navigation(p.policy, label, *url::parse("https://example.invalid/")));
    ::testing::internal::GetCapturedStderr();
  }
}

struct RefusalLineCase {
  const char* url;
  const char* line;
};
constexpr RefusalLineCase kRefusalLines[] = {
    {"https://example.invalid:8443/a?b", "security: blocked privileged webview panel navigation to scheme=https host=example.invalid\n"},
    {"data:text/html,<b>x</b>", "security: blocked privileged webview panel navigation to scheme=data host=<none>\n"},
    {"file:///etc/passwd", "security: blocked privileged webview panel navigation to scheme=file host=<none>\n"},
    {"http://[::1]/", "security: blocked privileged webview panel navigation to scheme=http host=[::1]\n"},
};

TEST(NavigationAdmission, ARefusalNamesTheSchemeAndTheHostOrNone) {
  for (const RefusalLineCase& c : kRefusalLines) {
    admission_stand_ins::Policy p;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(admit_privileged_navigation(p.policy, "panel", *url::parse(c.url)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

struct HexCase {
  const char* text;
  std::optional<std::uint64_t> value;
};
// Sixteen digits of four bits fill 64 bits exactly, so the largest value fits and overflow can't
// arise. Each refused row breaks one rule; the plus sign makes up the sixteenth byte, so length
// alone would let it through. Sixteen zeros are well formed and still give no id.
const HexCase kHexIds[] = {
    {"00000000000000ff", 255},
    {"0000000000000001", 1},
    {"ffffffffffffffff", std::numeric_limits<std::uint64_t>::max()},
    {"0123456789abcdef", 0x0123456789abcdefULL},
    {"0000000000000000", std::nullopt},
    {"00000000000000FF", std::nullopt},
    {"0000000000000ff", std::nullopt},    // 15 bytes
    {"000000000000000ff", std::nullopt},  // 17 bytes
    {"000000000000000g", std::nullopt},
    {"+00000000000000f", std::nullopt},
    {"", std::nullopt},
};

TEST(SmallParsers, AHexIdIsSixteenLowerCaseDigitsAndNeverZero) {
  for (const HexCase& c : kHexIds) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hex_id64(c.text), c.value);
  }
}

// Comparisons with NaN are false, so a check written as "refuse when x is below 0 or above the
// width" would accept it. The table puts NaN in each of the four arguments in turn.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
struct AnchorCase {
  double x, y, width, height;
  bool accepted;
};
// The edges belong to the window: 800,600 in 800x600 is accepted, 801 or 601 is not. The size must
// be finite and above zero, and the smallest positive double is already enough.
constexpr AnchorCase kAnchors[] = {
    {0, 0, 800, 600, true},
    {800, 600, 800, 600, true},
    {0, 0, 800, std::numeric_limits<double>::denorm_min(), true},
    {-1, 0, 800, 600, false},
    {0, -1, 800, 600, false},
    {801, 0, 800, 600, false},
    {0, 601, 800, 600, false},
    {10, 10, 800, 0, false},
    {10, 10, 0, 600, false},
    {0, 0, -800, 600, false},
    {0, 0, 800, -600, false},
    {kNaN, 0, 800, 600, false},
    {0, kNaN, 800, 600, false},
    {0, 0, kNaN, 600, false},
    {0, 0, 800, kNaN, false},
    {0, 0, kInf, 600, false},
    {0, 0, 800, kInf, false},
};

TEST(SmallParsers, AMenuAnchorMustLieInsideAWindowOfPositiveSize) {
  for (const AnchorCase& c : kAnchors) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " in " << c.width << "x" << c.height);
    const auto anchor = check_menu_anchor(c.x, c.y, c.width, c.height);
    EXPECT_EQ(anchor.has_value(), c.accepted);
    // The accepted point has to come back unchanged, neither rounded nor moved.
    if (anchor) EXPECT_EQ(*anchor, (MenuAnchor{c.x, c.y}));
  }
}

}  // namespace caller_admission_test
