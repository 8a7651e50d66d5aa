// The site-list commands in the shell-call rig: the test plays the shell's Work gate and the store.
#include "nomvel/desktop/work_sites.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/utf8.hpp"
#include "work_read_rig.hpp"

namespace {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using core::work::WorkSiteAccessV1;
using ipc::work::WorkFailureV1;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using work_read_rig::kProfile;
using Before = work_read_rig::WorkReadRig::Before;
namespace req = core::work::store::request;
namespace sites = ipc::work::sites;

asio::awaitable<CommandAnswer> manual_sites(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  std::optional<sites::WorkSiteChangeV1> change;
  if (call.command.name == "work_set_site") {
    auto read = future_argument<sites::WorkSiteChangeV1>(call, 1);
    if (!read) co_return read.error();
    change = std::move(*read);
  }
  co_return answer_value(co_await build_work_sites_view<ManualTimer>(call, std::move(*expected), std::move(change),
                                                                     *shell_call_rig::ShellCallRig::current));
}
asio::awaitable<CommandAnswer> manual_screenshots(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  std::optional<sites::WorkScreenshotSiteChangeV1> change;
  if (call.command.name == "work_set_screenshot_site") {
    auto read = future_argument<sites::WorkScreenshotSiteChangeV1>(call, 1);
    if (!read) co_return read.error();
    change = std::move(*read);
  }
  co_return answer_value(co_await list_screenshot_sites<ManualTimer>(call, std::move(*expected), std::move(change),
                                                                     *shell_call_rig::ShellCallRig::current));
}

std::string call_body(std::string_view profile, std::string_view change = {}) {
  std::string body = R"({"expectedProfile":")" + std::string(profile) + "\"";
  if (!change.empty()) body += R"(,"change":)" + std::string(change);
  return body + "}";
}

template <class Response, class Row>
InvokeAnswer listed(std::vector<Row> rows, std::optional<WorkFailureV1> error = std::nullopt,
                    std::string_view profile = kProfile) {
  Response out;
  out.profile = std::string(profile);
  if (!error) out.sites = std::move(rows);
  out.error = error;
  return {true, json::write(out)};
}
InvokeAnswer site_rows(std::vector<sites::WorkSiteRowV1> rows, std::optional<WorkFailureV1> error = std::nullopt,
                       std::string_view profile = kProfile) {
  return listed<sites::WorkSiteAccessResponseV1>(std::move(rows), error, profile);
}

struct SitesRig : work_read_rig::WorkReadRig {
  explicit SitesRig(std::string_view command) : WorkReadRig(command, &manual_sites) {}
  // The store's request, which must be the site list's, for the expected profile.
  std::optional<req::SiteAccess> take_site_request() {
    auto payload = take_payload();
    if (!payload || !payload->requester) return std::nullopt;
    EXPECT_EQ(payload->profile, work_read_rig::profile_id());
    const auto* request = std::get_if<req::SiteAccess>(&payload->request.kind());
    held = std::move(payload);
    return request ? std::optional(*request) : std::nullopt;
  }
  void answer_held(store::WorkCallAnswer answer) {
    app::WorkStoreReplyContext context;
    dynamic_cast<WorkStoreAnswerSink&>(*held->requester).answered(std::move(answer), context);
    settle();
  }
};

TEST(WorkSitesCommands, TheListAfterEachChangeAndEveryRefusalInsideTheAnswer) {
  const std::vector<core::work::WorkSiteEntryV1> stored{{"mail.google.com", WorkSiteAccessV1::Always},
                                                        {"paypal.com", WorkSiteAccessV1::Never}};
  const std::vector<sites::WorkSiteRowV1> rows{{"mail.google.com", "Gmail", WorkSiteAccessV1::Always, false},
                                               {"paypal.com", "paypal.com", WorkSiteAccessV1::Never, true}};
  enum class Store { NotAsked, Lists, Fails, OtherKind, Silent };
  struct Case {
    std::string_view name;
    std::string_view command;
    std::string_view label;
    std::string_view profile;
    std::string_view change;
    Before before;
    Store store;
    std::optional<req::SiteAccess> request;
    std::optional<WorkFailureV1> error;
  };
  const Case cases[] = {
      {"a list", "work_sites", "main", kProfile, "", Before::Nothing, Store::Lists, req::SiteAccess{}, std::nullopt},
      {"a list from a browser window", "work_sites", "browser-2", kProfile, "", Before::Nothing, Store::Lists,
       req::SiteAccess{}, std::nullopt},
      {"an answer", "work_set_site", "main", kProfile, R"({"site":"news.example","access":"never"})", Before::Nothing,
       Store::Lists, req::SiteAccess{"news.example", WorkSiteAccessV1::Never}, std::nullopt},
      {"a cleared answer", "work_set_site", "main", kProfile, R"({"site":"news.example","access":null})",
       Before::Nothing, Store::Lists, req::SiteAccess{"news.example", std::nullopt}, std::nullopt},
      {"the panel", "work_set_site", "panel", kProfile, R"({"site":"news.example","access":"ask"})", Before::Nothing,
       Store::NotAsked, std::nullopt, WorkFailureV1::Unavailable},
      {"once the shutdown began", "work_sites", "main", kProfile, "", Before::ShutdownBegun, Store::NotAsked,
       std::nullopt, WorkFailureV1::Shutdown},
      {"a profile in lower case", "work_sites", "main", "01hzx3k5q8m4n7p2r9s6t1v0wy", "", Before::Nothing,
       Store::NotAsked, std::nullopt, WorkFailureV1::Invalid},
      {"always for a sensitive site", "work_set_site", "main", kProfile, R"({"site":"paypal.com","access":"always"})",
       Before::Nothing, Store::NotAsked, std::nullopt, WorkFailureV1::Invalid},
      {"a site that is no plain host", "work_set_site", "main", kProfile, R"({"site":"News.example","access":"ask"})",
       Before::Nothing, Store::NotAsked, std::nullopt, WorkFailureV1::Invalid},
      {"never for a sensitive site", "work_set_site", "main", kProfile, R"({"site":"paypal.com","access":"never"})",
       Before::Nothing, Store::Lists, req::SiteAccess{"paypal.com", WorkSiteAccessV1::Never}, std::nullopt},
      {"a failed store", "work_sites", "main", kProfile, "", Before::Nothing, Store::Fails, req::SiteAccess{},
       WorkFailureV1::Unavailable},
      {"an answer of another kind", "work_sites", "main", kProfile, "", Before::Nothing, Store::OtherKind,
       req::SiteAccess{}, WorkFailureV1::Invalid},
      {"no answer in 10 s", "work_sites", "main", kProfile, "", Before::Nothing, Store::Silent, req::SiteAccess{},
       WorkFailureV1::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SitesRig t(c.command);
    t.set_up(c.before);
    t.invoke(c.label, call_body(c.profile, c.change));
    if (c.store == Store::NotAsked) {
      EXPECT_EQ(t.shell.queued(), 0u);
    } else {
      EXPECT_EQ(t.take_site_request(), c.request);
      switch (c.store) {
        case Store::Lists: t.answer_held(store::work_call_answer::SiteAccess{stored}); break;
        case Store::Fails: t.answer_held(store::work_call_answer::Failure{store::kWorkCallUnavailable}); break;
        case Store::OtherKind: t.answer_held(store::work_call_answer::ScreenshotSites{}); break;
        default:
          t.advance(9'990ms);
          EXPECT_TRUE(t.host.answers().empty()) << "the store has 10 s";
          t.advance(20ms);
      }
    }
    EXPECT_EQ(t.host.answers(), std::vector{site_rows(rows, c.error, c.profile)});
  }
}

struct ScreenshotsRig : work_read_rig::WorkReadRig {
  explicit ScreenshotsRig(std::string_view command) : WorkReadRig(command, &manual_screenshots) {}
  std::optional<req::ScreenshotSites> answer_with(std::vector<std::string> origins) {
    auto payload = take_payload();
    if (!payload || !payload->requester) return std::nullopt;
    const auto* request = std::get_if<req::ScreenshotSites>(&payload->request.kind());
    auto seen = request ? std::optional(*request) : std::nullopt;
    store::work_call_answer::ScreenshotSites answer;
    for (auto& origin : origins) answer.sites.push_back({std::move(origin)});
    app::WorkStoreReplyContext context;
    dynamic_cast<WorkStoreAnswerSink&>(*payload->requester).answered(std::move(answer), context);
    settle();
    return seen;
  }
};

InvokeAnswer shot_rows(std::vector<sites::WorkScreenshotSiteRowV1> rows, std::optional<WorkFailureV1> error = {}) {
  return listed<sites::WorkScreenshotSitesResponseV1>(std::move(rows), error);
}

// A change the store's answer does not show leaves its origin listed as unconfirmed, until a change is confirmed.
TEST(WorkScreenshotSitesCommands, AChangeIsConfirmedOnlyWhenTheStoresListShowsIt) {
  // The process keeps one slot per origin: this test's origin is its own.
  const std::string origin =
      "https://shots-" + core::utf8::ascii_lower(core::ids::ProfileId::generate().to_string().substr(16)) + ".example";
  const std::string allow = R"({"origin":")" + origin + R"(","allow":true})";
  {
    ScreenshotsRig t("work_set_screenshot_site");
    t.invoke("main", call_body(kProfile, allow));
    EXPECT_EQ(t.answer_with({}), (req::ScreenshotSites{origin, true}));
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({}, WorkFailureV1::Invalid)});
  }
  {
    ScreenshotsRig t("work_screenshot_sites");
    t.invoke("main", call_body(kProfile));
    EXPECT_EQ(t.answer_with({"https://a.example"}), req::ScreenshotSites{});
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({{"https://a.example", "https://a.example", false},
                                                      {origin, origin, true}})});
  }
  {
    ScreenshotsRig t("work_set_screenshot_site");
    t.invoke("browser-2", call_body(kProfile, allow));
    EXPECT_EQ(t.answer_with({origin}), (req::ScreenshotSites{origin, true}));
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({{origin, origin, false}})});
  }
  {
    ScreenshotsRig t("work_screenshot_sites");
    t.invoke("main", call_body(kProfile));
    t.answer_with({"https://b.example", "https://a.example"});
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({}, WorkFailureV1::Invalid)}) << "a list out of order";
  }
  {
    ScreenshotsRig t("work_set_screenshot_site");
    t.invoke("panel", call_body(kProfile, allow));
    EXPECT_EQ(t.shell.queued(), 0u);
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({}, WorkFailureV1::Unavailable)});
  }
  {
    ScreenshotsRig t("work_set_screenshot_site");
    t.invoke("main", call_body(kProfile, R"({"origin":")" + origin + "\"}"));
    EXPECT_EQ(t.shell.queued(), 0u);
    ASSERT_EQ(t.host.answers().size(), 1u);
    EXPECT_FALSE(t.host.answers()[0].ok);
    EXPECT_NE(t.host.answers()[0].json.find("change"), std::string::npos) << t.host.answers()[0].json;
  }
}

}  // namespace
