// The favicon prober against sites played by the loopback stand-in over TLS (their names routed to it, its
// certificate authority trusted): what each probe fetches, in which order, what it makes of the answers and what it
// reports to a shell mailbox the test reads. The icon-link scan of a page's head is checked on its own.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/desktop/favicon_probe.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/image/icon.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace nomvel::desktop {
namespace favicon_probe_test {

using namespace std::chrono_literals;
using http::testing::BodyFraming;
using http::testing::Script;
using http::testing::SeenRequest;

// ---- The icon links of a page ----------------------------------------------------------------------------------

TEST(IconSizes, AWidthAndAHeightInDecimal) {
  // A size is two decimal numbers, width first, joined by an x in either case, with nothing left
  // over. One leading plus is taken; a minus, a second plus, a missing number or one too large for
  // its type gives no size.
  const struct {
    std::string_view token;
    std::optional<IconSizeToken> size;
  } cases[] = {
      {"16x16", IconSizeToken{16, 16}},
      {"+32X+32", IconSizeToken{32, 32}},
      {"192x96", IconSizeToken{192, 96}},
      {"any", std::nullopt},
      {"16", std::nullopt},
      {"x16", std::nullopt},
      {"16x", std::nullopt},
      {"-16x16", std::nullopt},
      {"16x16px", std::nullopt},
      {"++16x16", std::nullopt},
      {"99999999999x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_icon_size(c.token), c.size) << c.token;
}

TEST(IconLinks, TheHeadsIconLinksBestFirst) {
  // The page lies in a directory, so the two kinds of relative address come out differently: t.png
  // becomes /dir/t.png, while /small.png starts at the root.
  const auto base = url::parse("https://site.example/dir/page");
  ASSERT_TRUE(base);
  const struct {
    const char* name;
    std::string page;
    // Addresses are absolute and in the order they are to be tried. In the first row the 192 link
    // comes second on the page and first here. A link offering just 512x512 is dropped, but one
    // that also offers 48x48 stays.
    std::vector<std::string> links;
  } cases[] = {
      {"a declared 192 before 16 and 32",
       "<head><link rel=icon sizes='16x16 32x32' href=/small.png><link rel=icon sizes=192x192 href=/big.png>",
       {"https://site.example/big.png", "https://site.example/small.png"}},
      {"unsized touch icon before unsized plain icon",
       "<link rel='shortcut icon' href='a.ico'><link rel=apple-touch-icon href=\"t.png\">",
       {"https://site.example/dir/t.png", "https://site.example/dir/a.ico"}},
      {"only larger sizes: left out", "<link rel=icon sizes=512x512 href=/huge.png>", {}},
      {"a larger and an acceptable size: the acceptable one counts",
       "<link rel=icon sizes='512x512 48x48' href=/a.png><link rel=icon sizes=32x32 href=/b.png>",
       {"https://site.example/a.png", "https://site.example/b.png"}},
      {"\"any\" and non-square sizes are unsized",
       "<link rel=icon sizes=any href=/a.png><link rel=icon sizes=16x8 href=/b.png>",
       {"https://site.example/a.png", "https://site.example/b.png"}},
      {"SVG by type or by name, data URLs",
       "<link rel=icon type=IMAGE/SVG+XML href=/a.png><link rel=icon href=/b.SVG?v=1>"
       "<link rel=icon href=' data:image/png;base64,AA'><link rel=icon href=/c.png>",
       {"https://site.example/c.png"}},
      {"other relations and empty or missing addresses",
       "<link rel=stylesheet href=/s.css><link rel=mask-icon href=/m.png><link rel=icon href='  '><link rel=icon>",
       {}},
      {"letter case, entities, first attribute of a name",
       "<HEAD><LINK REL=\"ICON\" HREF=\"/i.png?a=1&amp;b=2\" href=/second.png>",
       {"https://site.example/i.png?a=1&b=2"}},
      {"links after the body begins are not read",
       "<head><link rel=icon href=/head.png></head><link rel=icon href=/late.png>",
       {"https://site.example/head.png"}},
      {"nor after \"<body\"",
       "<link rel=icon href=/a.png><body><link rel=icon href=/b.png>",
       {"https://site.example/a.png"}},
      {"the same address twice is tried once",
       "<link rel=icon href=/a.png><link rel=icon href=https://site.example/a.png>",
       {"https://site.example/a.png"}},
      {"an unresolvable address is dropped",
       "<link rel=icon href='https://[bad/'><link rel=icon href=/a.png>",
       {"https://site.example/a.png"}},
      {"a tag without its end ends the scan",
       "<link rel=icon href=/a.png><link rel=icon href=/b.png",
       {"https://site.example/a.png"}},
      {"an over-long address", "<link rel=icon href=/" + std::string(2'048, 'a') + ">", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_icon_links(c.page, *base), c.links) << c.name;

  // At most 64 links are read, whatever follows.
  std::string many;
  // Seventy links of equal rank, numbered from 0. Of these, numbers 0 to 63 are kept in page
  // order, so the last one must be 63.
  for (int n = 0; n < 70; ++n) many += "<link rel=icon href=/" + std::to_string(n) + ".png>";
  const auto links = find_icon_links(many, *base);
  // Stops the test on a wrong count, since back() needs a list that is not empty.
  ASSERT_EQ(links.size(), 64u);
  EXPECT_EQ(links.back(), "https://site.example/63.png");
}

// ---- Probes against the stand-in -------------------------------------------------------------------------------

std::string png_icon(std::uint32_t width, std::uint32_t height) {
  // Four bytes for each pixel, all zero at first. Widening the first factor to size_t makes the
  // whole product be computed in that type and not in 32 bits.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0);
  // Each pixel becomes an opaque green: 200 in its second byte and 255 in its fourth. The tests
  // look for these two values in the icon that comes back.
  for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i + 1] = 200, pixels[i + 3] = 255;
  return *image::encode_png_rgba(pixels, width, height);
}

// An icon file holding one PNG image.
std::string ico_of(const std::string& png) {
  // The lengths are given because the text contains zero bytes; without them the string would end
  // at the first one.
  std::string out("\0\0\1\0\1\0", 6);
  out += std::string("\x10\x10\0\0\1\0\x20\0", 8);
  // The two numbers are the size of the PNG and where it begins. It begins at 22: the 6 and 8
  // bytes above and these two numbers of 4 bytes each.
  for (const std::uint32_t v : {static_cast<std::uint32_t>(png.size()), 22u}) {
    // Lowest byte first, so a size of 300 is written 2C 01 00 00.
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  return out + png;
}

Script answer(int status, std::string body, BodyFraming framing = BodyFraming::ContentLength) {
  Script script;
  script.status = status;
  script.reason = status == 200 ? "OK" : "Other";
  if (framing == BodyFraming::Chunked) {
    // Chunked bodies go out in pieces of 16,384 bytes with no total announced, so a reader learns
    // that one is too large only by counting.
    script.body = http::testing::pieces_of(body, 16'384);
  } else {
    script.body.emplace_back(std::move(body));
  }
  script.framing = framing;
  return script;
}

Script redirect_to(std::string location) {
  // The body is empty, so the Location header is all there is to act on.
  Script script = answer(302, "");
  script.headers.emplace_back("Location", std::move(location));
  return script;
}

std::string head_with(std::string_view links) {
  return "<!doctype html><html><head>" + std::string(links) + "</head><body>x</body></html>";
}

// The sites: each host's paths and what they answer; anything else is a 404.
std::map<std::string, std::map<std::string, Script>> sites() {
  // The table is built afresh at each call. The server keeps one copy, and the list of host names
  // is taken from another.
  const std::string icon = png_icon(16, 16);
  std::map<std::string, std::map<std::string, Script>> s;
  s["ico.example"]["/favicon.ico"] = answer(200, ico_of(icon));
  // The small icon stands first on the page, so asking for the big one first shows that the links
  // were ranked.
  s["links.example"]["/"] = answer(200, head_with("<link rel=icon sizes='16x16 32x32' href=/small.png>"
                                                  "<link rel=icon sizes=192x192 href=/big.png>"));
  s["links.example"]["/big.png"] = answer(200, png_icon(192, 192));
  s["links.example"]["/small.png"] = answer(200, icon);
  // The same size is used twice, here with its length announced and below in chunks, to reach both
  // ways of finding out that a body is too large.
  s["large.example"]["/favicon.ico"] = answer(200, std::string(300'000, 'a'));
  s["large.example"]["/"] = answer(200, head_with("<link rel=icon href=/huge.png>"));
  s["large.example"]["/huge.png"] = answer(200, std::string(300'000, 'b'), BodyFraming::Chunked);
  s["text.example"]["/favicon.ico"] = answer(200, "not an icon");
  s["text.example"]["/"] = answer(200, head_with("<link rel=icon href=/icon.txt>"));
  s["text.example"]["/icon.txt"] = answer(200, "still not an icon");
  s["bare.example"]["/"] = answer(200, head_with("<link rel=icon sizes=512x512 href=/huge.png>"));
  // The comment alone is 200,000 characters long, which puts the link far behind the part of the
  // page that is read.
  s["long.example"]["/"] = answer(
      200, "<html><head><!--" + std::string(200'000, ' ') + "--><link rel=icon href=/late.png>", BodyFraming::Chunked);
  // The icon would be served if asked for. Reading too far would therefore turn the outcome into
  // Found instead of going unnoticed.
  s["long.example"]["/late.png"] = answer(200, icon);
  s["gone.example"]["/favicon.ico"] = answer(500, "");
  s["gone.example"]["/"] = answer(503, "");
  s["hop.example"]["/favicon.ico"] = redirect_to("https://ico.example/favicon.ico");
  // The target would be a good icon over https; only the scheme of the redirect keeps it from
  // being fetched.
  s["insecure.example"]["/favicon.ico"] = redirect_to("http://ico.example/favicon.ico");
  s["moved.example"]["/"] = redirect_to("https://links.example/");
  // Three redirects in a row, from the icon to /a, to /b and on to ico.example. The last would end
  // at a working icon, so its absence comes from the limit of two.
  s["loop.example"]["/favicon.ico"] = redirect_to("https://loop.example/a");
  s["loop.example"]["/a"] = redirect_to("https://loop.example/b");
  s["loop.example"]["/b"] = redirect_to("https://ico.example/favicon.ico");
  s["empty.example"]["/favicon.ico"] = answer(200, "");
  s["empty.example"]["/"] = answer(200, "");
  return s;
}

// The names come from the table itself, so the certificate, the routing and the answers cover the
// same hosts when a site is added.
std::vector<std::string> site_hosts() {
  std::vector<std::string> hosts;
  for (const auto& [host, paths] : sites()) hosts.push_back(host);
  return hosts;
}

struct ProbeRig {
  // With true, the server's loopback address is let through although it is not public. With false,
  // the prober's ordinary rule for addresses applies.
  explicit ProbeRig(bool exempt_stand_in = true)
      : certificates(*http::testing::make_test_certificates(site_hosts())),
        server(
            [table = sites()](const SeenRequest& request) {
              // All names lead to this one server, so the Host header tells the sites apart. A
              // request without one ends in the 404 below.
              const auto host = request.values("Host");
              const auto site = host.empty() ? table.end() : table.find(host.front());
              if (site != table.end()) {
                if (const auto path = site->second.find(request.target); path != site->second.end())
                  return path->second;
              }
              return answer(404, "");
            },
            certificates) {
    // The runtime has to be there before the prober is made, so this call stays ahead of the next.
    EXPECT_NE(install_async_runtime(), nullptr);
    // The prober gets a weak handle and so does not keep the shell alive. The function routes its
    // client to the server, which is already built at this point.
    prober = make_favicon_prober(shell.owner.weak(), [&](http::HttpClient& client) {
      http::testing::route_to_stand_in(client, server, site_hosts(), certificates.ca_pem, exempt_stand_in);
    });
  }

  // The next message the prober sent, waited for in real time.
  std::optional<app::ShellMessage> next_answer() {
    // The probe runs in real time. Half a minute is a limit for a hung probe, not an expected
    // duration; on reaching it the caller gets no message instead of waiting on.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (shell.queued() == 0) {
      if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return app::recv_shell_message(*shell.state);
  }
  // The paths asked of one host, in order, from the `from`th request the stand-in saw on.
  std::vector<std::string> asked_of(std::string_view host, std::size_t from = 0) const {
    std::vector<std::string> paths;
    const auto requests = server.requests();
    // One rig serves many probes and the server's list only grows. Starting at the count taken
    // before a probe leaves out what earlier probes asked.
    for (std::size_t n = from; n < requests.size(); ++n) {
      const SeenRequest& request = requests[n];
      const auto named = request.values("Host");
      if (!named.empty() && named.front() == host) paths.push_back(request.target);
    }
    return paths;
  }

  http::testing::TestCertificates certificates;
  http::testing::StandInServer server;
  admission_stand_ins::Shell shell;
  // Declared last and so destroyed first, while the shell, the server and the certificates it
  // works with still exist.
  std::shared_ptr<app::ProbeSink> prober;
};

// The value has no meaning of its own; the tests check that it comes back in the answer.
const core::ids::ProfileId kProfile(core::Ulid{0x0123, 0x4567});

struct OriginAnswer {
  core::ids::ProfileId profile;
  std::string origin;
  std::optional<app::StoredIcon> icon;
  std::string log;
};

OriginAnswer probe_origin(ProbeRig& rig, std::string origin) {
  ::testing::internal::CaptureStderr();
  // The capture of stderr begins before the probe starts, so no log line is missed.
  rig.prober->probe_site_icon(kProfile, origin);
  auto message = rig.next_answer();
  OriginAnswer out;
  // Read after the answer arrived, so the prober has to log its outcome before it sends. It also
  // stands ahead of the early return, because a capture left open would break the next one.
  out.log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(message) << origin;
  if (!message) return out;
  EXPECT_EQ(message->kind(), app::shell_kind::kFaviconFetched);
  out.profile = core::ids::ProfileId(app::ulid_of_timer_key(message->bytes16(app::kCommandProfileAt)));
  // attached gives a pointer, null when the place holds nothing of that type. The origin then
  // stays empty and the caller's comparison fails.
  if (const auto* text = message->attached<std::string>(app::kCommandTextAt)) out.origin = *text;
  // The message carries an optional, not a bare icon. A probe that found nothing still sends this
  // part, with no value in it.
  if (const auto* icon = message->attached<std::optional<app::StoredIcon>>(app::kFetchedIconAt)) out.icon = *icon;
  return out;
}

TEST(FaviconProbe, AnOriginsIconIsItsFaviconIcoElseTheBestOfItsPagesLinks) {
  ProbeRig rig;
  ASSERT_TRUE(rig.prober);
  const struct {
    const char* origin;
    const char* outcome;
    // The paths asked of the origin's own host, in order. What a redirect leads to on another host
    // is not listed, which is why moved.example shows two paths and not the icon of links.example.
    std::vector<std::string> asked;
  } cases[] = {
      {"https://ico.example", "Found", {"/favicon.ico"}},
      // The 192 × 192 link is tried first, and is enough.
      {"https://links.example", "Found", {"/favicon.ico", "/", "/big.png"}},
      // Declared too large, then too large as it streams; the page between them is read.
      {"https://large.example", "TooLarge", {"/favicon.ico", "/", "/huge.png"}},
      {"https://text.example", "NotAnImage", {"/favicon.ico", "/", "/icon.txt"}},
      {"https://bare.example", "NoIcon", {"/favicon.ico", "/"}},
      // Only the first 65,536 bytes of a page are read, and its link comes after them.
      {"https://long.example", "NoIcon", {"/favicon.ico", "/"}},
      {"https://gone.example", "Unavailable", {"/favicon.ico", "/"}},
      {"https://empty.example", "NotAnImage", {"/favicon.ico", "/"}},
      // Redirects to https addresses are followed; one to http is not, nor a third.
      {"https://hop.example", "Found", {"/favicon.ico"}},
      // The page's own redirect is followed, and its links are read against where it ended.
      {"https://moved.example", "Found", {"/favicon.ico", "/"}},
      {"https://insecure.example", "Unavailable", {"/favicon.ico", "/"}},
      {"https://loop.example", "Unavailable", {"/favicon.ico", "/a", "/b", "/"}},
      // Not an origin the probe may fetch at all.
      {"http://ico.example", "Refused", {}},
      {"https://intranet", "Refused", {}},
      {"https://127.0.0.1", "Refused", {}},
  };
  for (const auto& c : cases) {
    // Taken before the probe, so that the list checked below holds this probe's requests alone.
    const std::size_t before = rig.server.requests().size();
    const OriginAnswer answered = probe_origin(rig, c.origin);
    EXPECT_EQ(answered.profile, kProfile) << c.origin;
    EXPECT_EQ(answered.origin, c.origin);
    EXPECT_EQ(answered.icon.has_value(), std::string_view(c.outcome) == "Found") << c.origin;
    // The line end is part of the text looked for, so the outcome must be the last thing on its
    // line and a longer word does not match.
    EXPECT_NE(answered.log.find(std::string(" outcome=") + c.outcome + "\n"), std::string::npos)
        << c.origin << ": " << answered.log;
    // For a refused origin the host is still looked up, to show that the server saw nothing from
    // it.
    const std::string host = url::parse(c.origin) ? std::string(url::parse(c.origin)->host()) : "";
    EXPECT_EQ(rig.asked_of(host, before), c.asked) << c.origin;
    if (answered.icon) {
      EXPECT_EQ(answered.icon->content_type, "application/x-nomvel-rgba32");
      // 4,096 bytes are 32 by 32 pixels of four bytes each. The 16 and 192 pixel icons both end up
      // at that size.
      ASSERT_EQ(answered.icon->pixels.size(), 4'096u);
      EXPECT_EQ(answered.icon->pixels[1], 200);  // the stand-in's green, opaque
      EXPECT_EQ(answered.icon->pixels[3], 255);
    }
  }
  // The ICO's bytes are the whole download of the first probe; the redirect's target came through hop.example.
  EXPECT_NE(
      probe_origin(rig, "https://ico.example")
          .log.find("favicon: phase=probe bytes=" + std::to_string(ico_of(png_icon(16, 16)).size()) + " outcome=Found"),
      std::string::npos);
  // As the count stays at three, neither the third redirect of loop.example nor the http one of
  // insecure.example arrived here.
  EXPECT_EQ(rig.asked_of("ico.example").size(), 3u);  // itself twice, and hop.example's redirect
  // This covers all requests of the test, those for pages and those after a redirect included.
  for (const SeenRequest& request : rig.server.requests()) {
    EXPECT_EQ(request.values("User-Agent"), std::vector<std::string>{"Nomvel-Agent-Browser/0.1"}) << request.target;
  }
}

TEST(FaviconProbe, NoConnectionGoesToAnAddressThatIsNotPublic) {
  // The stand-in listens on the loopback address: without its exemption the name resolves there and is refused.
  ProbeRig rig(false);
  ASSERT_TRUE(rig.prober);
  const OriginAnswer answered = probe_origin(rig, "https://ico.example");
  EXPECT_FALSE(answered.icon);
  // The outcome is Unavailable and not Refused: the origin has an acceptable form, and it is the
  // address behind the name that is turned down.
  EXPECT_NE(answered.log.find(" outcome=Unavailable"), std::string::npos) << answered.log;
  EXPECT_TRUE(rig.server.requests().empty());
  // Connections are counted too, because one that was opened and dropped without a request would
  // not show in the request list.
  EXPECT_EQ(rig.server.connections_opened(), 0u);
}

app::PageProbeAnswer probe_page(ProbeRig& rig, app::PageProbePayload payload, std::string* log = nullptr) {
  app::PageIconProbe probe;
  // An arbitrary number that must come back with the answer, along with the page's address.
  probe.id = 41;
  probe.context = {kProfile, "https://links.example", "https://links.example/page"};
  probe.payload = std::move(payload);
  ::testing::internal::CaptureStderr();
  rig.prober->probe_page_icon(probe);
  auto message = rig.next_answer();
  // The capture is closed before the return for a missing message, so a failed probe does not
  // disturb the next one.
  const std::string captured = ::testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = captured;
  EXPECT_TRUE(message);
  if (!message) return {};
  EXPECT_EQ(message->kind(), app::shell_kind::kPageIconProbed);
  // Null here would mean that the message carries something other than a page answer; it is
  // checked before the fields are read.
  const auto* answer = message->attached<app::PageProbeAnswer>(8);
  EXPECT_NE(answer, nullptr);
  if (answer == nullptr) return {};
  EXPECT_EQ(answer->probe, 41u);
  EXPECT_EQ(answer->page_url, "https://links.example/page");
  return *answer;
}

std::vector<core::IconCandidate> candidates_of(std::initializer_list<std::string> urls) {
  std::vector<core::IconCandidate> out;
  for (const std::string& url : urls) out.push_back(core::IconCandidate{.url = url});
  return out;
}

TEST(FaviconProbe, APagesOwnIconFromTheEngineOrItsFirstThreeCandidates) {
  ProbeRig rig;
  ASSERT_TRUE(rig.prober);

  // The engine's bytes are used as they are; nothing is fetched for them.
  const std::string png = png_icon(24, 24);
  // A payload of bytes stands for the icon the engine already has; a payload of candidates makes
  // the prober fetch.
  auto answer = probe_page(rig, std::vector<std::uint8_t>(png.begin(), png.end()));
  ASSERT_TRUE(answer.icon);
  // There is no address to name for bytes that came from the engine, so this word takes its place.
  EXPECT_EQ(answer.final_url, "engine");
  EXPECT_EQ(answer.icon->pixels.size(), 4'096u);
  const std::string words = "<html>not a picture</html>";
  EXPECT_FALSE(probe_page(rig, std::vector<std::uint8_t>(words.begin(), words.end())).icon);
  // One byte above the limit for an image. Bytes from the engine get no icon at this size, just as
  // the text before them gets none.
  EXPECT_FALSE(probe_page(rig, std::vector<std::uint8_t>(kFaviconImageBytesMax + 1, 0x89)).icon);
  EXPECT_TRUE(rig.server.requests().empty());

  // A relative address and an http one fail without a fetch; the first that gives an icon ends the walk.
  std::string log;
  answer = probe_page(rig,
                      candidates_of({"/small.png", "http://links.example/small.png", "https://text.example/icon.txt",
                                     "https://links.example/small.png", "https://links.example/big.png"}),
                      &log);
  EXPECT_FALSE(answer.icon);
  // Only /icon.txt was downloaded, and its text is 17 bytes long. The other two failed without a
  // fetch, yet they count among the 3 failures and use up the three tries.
  EXPECT_NE(log.find("favicon: phase=page bytes=17 found=false failed=3\n"), std::string::npos) << log;
  // The answer lists the addresses that failed, in the order they were tried.
  EXPECT_EQ(answer.candidates, (std::vector<std::string>{"/small.png", "http://links.example/small.png",
                                                         "https://text.example/icon.txt"}));
  EXPECT_TRUE(rig.asked_of("links.example").empty());  // the fourth and fifth are never tried

  answer = probe_page(
      rig,
      candidates_of({"https://gone.example/i.png", "https://links.example/small.png", "https://links.example/big.png"}),
      &log);
  ASSERT_TRUE(answer.icon);
  EXPECT_EQ(answer.final_url, "https://links.example/small.png");
  // Just the failed address is listed; the one that gave the icon is in final_url.
  EXPECT_EQ(answer.candidates, std::vector<std::string>{"https://gone.example/i.png"});
  // The earlier walk asked nothing of this host, so the one path is from this walk, and big.png
  // was not tried after the success.
  EXPECT_EQ(rig.asked_of("links.example"), std::vector<std::string>{"/small.png"});
  // The 404 had an empty body, so the bytes counted are those of the small icon alone.
  EXPECT_NE(log.find("favicon: phase=page bytes=" + std::to_string(png_icon(16, 16).size()) + " found=true failed=1"),
            std::string::npos)
      << log;
}

TEST(FaviconProbe, AnAnswerToAFullMailboxWaitsForRoom) {
  ProbeRig rig;
  ASSERT_TRUE(rig.prober);
  bool refused = false;
  // Fills the mailbox until a message is refused. Twice the limit ends the loop if that does not
  // happen, and the check after it then fails.
  for (std::uint64_t n = 1; n <= 2 * app::kShellMailboxLimit && !refused; ++n) {
    // The fillers are of another kind than the answer, so the two can be told apart when the
    // mailbox is emptied.
    app::ShellMessage filler(app::shell_kind::kFaviconProbe);
    filler.set_word(16, n).set_word(24, n);
    refused = !app::try_send_to_shell_actor(rig.shell.owner, std::move(filler));
  }
  ASSERT_TRUE(refused);
  const std::size_t full = rig.shell.queued();
  rig.prober->probe_site_icon(kProfile, "https://ico.example");
  // Long enough for the icon and two more tries of its answer.
  std::this_thread::sleep_for(800ms);
  // The count is unchanged: the waiting answer has neither been added nor pushed out a message
  // already there.
  EXPECT_EQ(rig.shell.queued(), full);
  for (std::size_t n = 0; n < full; ++n) {
    // Emptying the mailbox both shows that the answer was not among the messages and makes the
    // room it waits for.
    EXPECT_EQ(app::recv_shell_message(*rig.shell.state).kind(), app::shell_kind::kFaviconProbe);
  }
  // The answer arrives with one of the later tries, without the probe being started again.
  const auto answer = rig.next_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind(), app::shell_kind::kFaviconFetched);
}

// The answer's offers on the manual clock, to a shell whose mailbox stays full: twenty, 250 ms apart, then nothing.
TEST(FaviconAnswer, AFullMailboxIsOfferedTheAnswerTwentyTimesThenItIsDropped) {
  admission_stand_ins::Shell shell;
  // The loop has no end condition of its own. It ends with the first refused message, and the
  // check at its foot stops it should the mailbox not fill up.
  for (std::uint64_t n = 1;; ++n) {
    app::ShellMessage filler(app::shell_kind::kFaviconProbe);
    filler.set_word(16, n).set_word(24, n);
    if (!app::try_send_to_shell_actor(shell.owner, std::move(filler))) break;
    ASSERT_LE(n, 2 * app::kShellMailboxLimit);
  }
  const std::size_t full = shell.queued();
  platform::ManualClock clock;
  // The timers read the time from this shared pointer, so it is set before the first timer exists.
  manual_asio_timer::ManualAsioClock::source = &clock;
  const struct {
    const char* name;
    std::size_t room_at;  // the offer before which the mailbox has room again; 0 for never
    bool shell_gone;
    // offers is how often sending was tried; taken is the number of the offer that got through, 0
    // if none did.
    std::size_t offers, taken;
  } cases[] = {
      {"always full", 0, false, 20, 0},
      {"room before the third", 3, false, 3, 3},
      {"the shell is gone", 0, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const app::WeakShellActorHandle weak = shell.owner.weak();
    std::vector<platform::Clock::time_point> offered;
    std::optional<std::size_t> taken;
    asio::io_context io;
    asio::co_spawn(io,
                   offer_favicon_answer<manual_asio_timer::ManualTimer>(
                       [&] {
                         offered.push_back(clock.now());
                         // One message is taken out just before the chosen offer. The answer fills
                         // that place again, so the mailbox is as full after this case as before
                         // and the next one can start from it.
                         if (offered.size() == c.room_at) static_cast<void>(app::recv_shell_message(*shell.state));
                         return app::send_to_shell_actor_weak(weak,
                                                              app::ShellMessage(app::shell_kind::kFaviconFetched));
                       },
                       [&] { return c.shell_gone; }),
                   [&](std::exception_ptr, std::size_t result) { taken = result; });
    // The first offer is made at once, before the clock has moved.
    io.poll();
    // Twenty offers have 19 waits between them, 4.75 seconds on the clock. Thirty steps are more
    // than that needs and still end the loop if no result comes.
    for (int step = 0; step < 30 && !taken; ++step) {
      clock.advance(250ms);
      // Moving the clock does not run anything by itself; the coroutine goes on only when the
      // context is polled.
      io.poll();
    }
    ASSERT_TRUE(taken);
    // In the second case the third offer is taken, so the result is 3; in the other two it is 0.
    EXPECT_EQ(*taken, c.taken);
    ASSERT_EQ(offered.size(), c.offers);
    // The steps are 250 ms as well, so a wait that took two of them would show here as 500 ms.
    for (std::size_t n = 1; n < offered.size(); ++n) EXPECT_EQ(offered[n] - offered[n - 1], 250ms);
    EXPECT_EQ(shell.queued(), full);
  }
  // The clock is a local object, so the shared pointer is cleared before it goes away.
  manual_asio_timer::ManualAsioClock::source = nullptr;
}

}  // namespace favicon_probe_test
}  // namespace nomvel::desktop
