// A site's standing answer and the person's site decisions during a run, over the run's store road on the manual
// clock with a real, migrated profile database answering the per-site answers command.

#include "nomvel/app/work_sites/site_access.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <variant>
#include <vector>

#include "handle_support.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/migrations.hpp"
#include "nomvel/store/work_settings.hpp"

namespace nomvel::app::work_sites {
namespace {

using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
using work_runtime::RunStoreHeard;
using work_runtime::WorkFailureV1;
namespace st = core::work::store;
using Sites = std::vector<core::work::WorkSiteEntryV1>;
using Answered = std::expected<Sites, WorkFailureV1>;

const core::ids::ProfileId kSitesProfile(core::Ulid{22, 11});
const core::ids::ProfileId kOtherSitesProfile(core::Ulid{22, 12});

class SiteRequester final : public WorkStoreRequester {
 public:
  explicit SiteRequester(base::ReplySender<RunStoreHeard> sender) : sender(std::move(sender)) {}
  void refuse(std::uint8_t code) override { sender.send({code, std::nullopt, std::nullopt}); }
  void observed(core::ids::ProfileId, const st::WorkStoreRequest&, std::shared_ptr<const WorkObservation>) override {}
  base::ReplySender<RunStoreHeard> sender;
};

class SiteAnswers final : public work_runtime::RunStoreAnswerPort {
 public:
  std::unique_ptr<WorkStoreRequester> requester(core::ids::ProfileId,
                                                base::ReplySender<RunStoreHeard> sender) override {
    return std::make_unique<SiteRequester>(std::move(sender));
  }
  core::work::ids::WorkRuntimeSessionId session() const override {
    return core::work::ids::WorkRuntimeSessionId(core::Ulid{22, 13});
  }
};

// How the store side answers one posted per-site answers command.
enum class SiteStorePlay : std::uint8_t { Serve, Silent, OtherProfile };

struct SiteStore {
  SiteStore() {
    manual_asio_timer::ManualAsioClock::source = &shell.clock;
    auto migrated = store::apply_migration_list(db, store::profile_migration_list());
    EXPECT_TRUE(migrated.has_value());
  }
  ~SiteStore() { manual_asio_timer::ManualAsioClock::source = nullptr; }

  void turn() {
    io.restart();
    io.poll();
  }
  // Answers every posted command from the profile database as `play` says; a silent one is held unanswered.
  void serve() {
    while (test_support::queued(*shell.state) > 0) {
      ShellMessage message = recv_shell_message(*shell.state);
      const auto* command = message.attached<std::shared_ptr<PreparedWorkCommand>>(8);
      ASSERT_NE(command, nullptr);
      const auto envelope = std::dynamic_pointer_cast<WorkStoreEnvelope>(*command);
      ASSERT_TRUE(envelope);
      auto payload = envelope->take();
      ASSERT_TRUE(payload.has_value());
      const auto& asked = std::get<st::request::SiteAccess>(payload->request.kind());
      ++posted;
      if (play == SiteStorePlay::Silent) {
        held.push_back(std::move(*payload));
        continue;
      }
      std::optional<store::WorkSiteAccessChange> change;
      if (asked.host) change = store::WorkSiteAccessChange{*asked.host, asked.access};
      auto sites = store::work_site_access_setting(db, change);
      auto& requester = static_cast<SiteRequester&>(*payload->requester);
      const auto answering = play == SiteStorePlay::OtherProfile ? kOtherSitesProfile : payload->profile;
      if (!sites) {
        requester.sender.send({static_cast<std::uint8_t>(sites.error()), answering, std::nullopt});
        continue;
      }
      requester.sender.send({std::nullopt, answering, std::nullopt, std::move(*sites)});
    }
  }
  template <class Result>
  std::optional<Result> drive(asio::awaitable<Result> call) {
    std::optional<Result> landed;
    asio::co_spawn(io, std::move(call), [&](std::exception_ptr, Result result) { landed = std::move(result); });
    for (auto waited = 0ms; !landed && waited <= 11s; waited += 10ms) {
      turn();
      serve();
      turn();
      if (!landed) shell.clock.advance(10ms);
    }
    return landed;
  }
  Answered set(std::string_view host, std::uint8_t access) {
    auto answered = drive(set_work_site_access<ManualTimer>(services, kSitesProfile, host, access));
    EXPECT_TRUE(answered.has_value());
    return answered.value_or(std::unexpected(WorkFailureV1::Shutdown));
  }

  test_support::ShellFixture shell;
  asio::io_context io;
  work_runtime::RunStoreServices services{shell.owner, std::make_shared<SiteAnswers>(), &shell.clock};
  store::Connection db = *store::Connection::open_in_memory();
  SiteStorePlay play = SiteStorePlay::Serve;
  int posted = 0;
  std::vector<WorkStorePayload> held;
};

TEST(WorkSiteAccess, AStandingAnswerIsCheckedBeforeItIsSentAndAnswersTheListAfterTheChange) {
  using A = core::work::WorkSiteAccessV1;
  const std::string longest(253, 'a');
  const std::string too_long(254, 'a');
  struct Case {
    const char* name;
    std::string host;
    std::uint8_t access;
    SiteStorePlay play;
    Answered expected;
  };
  const Case cases[] = {
      {"upper case", "Bank.com", work_lead::kSiteDecisionAsk, SiteStorePlay::Serve,
       std::unexpected(WorkFailureV1::Invalid)},
      {"leading dot", ".a.com", work_lead::kSiteDecisionAsk, SiteStorePlay::Serve,
       std::unexpected(WorkFailureV1::Invalid)},
      {"trailing hyphen", "a.com-", work_lead::kSiteDecisionAsk, SiteStorePlay::Serve,
       std::unexpected(WorkFailureV1::Invalid)},
      {"leading hyphen", "-a.com", work_lead::kSiteDecisionAsk, SiteStorePlay::Serve,
       std::unexpected(WorkFailureV1::Invalid)},
      {"254 characters", too_long, work_lead::kSiteDecisionAsk, SiteStorePlay::Serve,
       std::unexpected(WorkFailureV1::Invalid)},
      {"no such access", "a.com", 3, SiteStorePlay::Serve, std::unexpected(WorkFailureV1::Invalid)},
      {"always on a sensitive host", "paypal.com", work_lead::kSiteDecisionAlways, SiteStorePlay::Serve,
       std::unexpected(WorkFailureV1::Invalid)},
      {"ask on a sensitive host", "paypal.com", work_lead::kSiteDecisionAsk, SiteStorePlay::Serve,
       Sites{{"paypal.com", A::Ask}}},
      {"never on a sensitive host", "paypal.com", work_lead::kSiteDecisionNever, SiteStorePlay::Serve,
       Sites{{"paypal.com", A::Never}}},
      {"always on another host", "news.test", work_lead::kSiteDecisionAlways, SiteStorePlay::Serve,
       Sites{{"news.test", A::Always}}},
      {"253 characters", longest, work_lead::kSiteDecisionNever, SiteStorePlay::Serve, Sites{{longest, A::Never}}},
      {"no answer within 10 s", "news.test", work_lead::kSiteDecisionAsk, SiteStorePlay::Silent,
       std::unexpected(WorkFailureV1::Unavailable)},
      {"an answer for another profile", "news.test", work_lead::kSiteDecisionAsk, SiteStorePlay::OtherProfile,
       std::unexpected(WorkFailureV1::Invalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteStore store;
    store.play = c.play;
    EXPECT_EQ(store.set(c.host, c.access), c.expected);
    const bool checked_out =
        !c.expected && c.expected.error() == WorkFailureV1::Invalid && c.play == SiteStorePlay::Serve;
    EXPECT_EQ(store.posted, checked_out ? 0 : 1);
  }
}

TEST(WorkSiteAccess, LaterChangesKeepTheOtherSitesAnswers) {
  using A = core::work::WorkSiteAccessV1;
  SiteStore store;
  ASSERT_TRUE(store.set("news.test", work_lead::kSiteDecisionAlways).has_value());
  EXPECT_EQ(store.set("paypal.com", work_lead::kSiteDecisionNever),
            (Sites{{"news.test", A::Always}, {"paypal.com", A::Never}}));
  EXPECT_EQ(store.set("news.test", work_lead::kSiteDecisionNever),
            (Sites{{"news.test", A::Never}, {"paypal.com", A::Never}}));
}

// The run as a site decision sees it: its events in order and its own site rules.
class RecordingDecisionRun final : public SiteDecisionRun {
 public:
  explicit RecordingDecisionRun(SiteStore& store) : store_(store) {}
  core::ids::ProfileId profile() override { return kSitesProfile; }
  const work_runtime::RunStoreServices& store() override { return store_.services; }
  void site_decision_event(std::uint8_t decision) override { events.push_back("19:" + std::to_string(decision)); }
  void store_write_failed_event(std::string_view stage, std::uint8_t code) override {
    events.push_back("15:" + std::string(stage) + ":" + std::to_string(code));
  }
  work_lead::SiteAccessState apply_site_decision_to_run(std::string_view host, std::uint8_t decision) override {
    events.emplace_back("applied");
    return work_lead::record_site_answer(rules, host, decision);
  }
  void record_site_access_outcome(std::string_view host, const work_lead::SiteAccessState& access) override {
    outcomes.emplace_back(host, access);
  }

  std::vector<std::string> events;
  work_lead::SiteAccessRules rules;
  std::vector<std::pair<std::string, work_lead::SiteAccessState>> outcomes;

 private:
  SiteStore& store_;
};

asio::awaitable<bool> decided(RecordingDecisionRun& run, std::string host, std::uint8_t decision) {
  co_await apply_site_entry_decision<ManualTimer>(run, std::move(host), decision);
  co_return true;
}

TEST(SiteEntryDecision, EveryDecisionIsReportedFirstAndAppliesToTheRunEvenWhenStoringFails) {
  struct Case {
    const char* name;
    std::string host;
    std::uint8_t decision;
    std::vector<std::string> events;
    bool granted;
    Sites stored;
  };
  const Case cases[] = {
      {"allow", "news.test", work_lead::kSiteAnswerAllow, {"19:0", "applied"}, true, {}},
      {"always",
       "news.test",
       work_lead::kSiteAnswerAlways,
       {"19:1", "applied"},
       true,
       {{"news.test", core::work::WorkSiteAccessV1::Always}}},
      {"always on a sensitive site",
       "paypal.com",
       work_lead::kSiteAnswerAlways,
       {"19:1", "15:site:0", "applied"},
       true,
       {}},
      {"not now", "news.test", work_lead::kSiteAnswerNotNow, {"19:2", "applied"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteStore store;
    RecordingDecisionRun run(store);
    ASSERT_TRUE(store.drive(decided(run, c.host, c.decision)));
    EXPECT_EQ(run.events, c.events);
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(run.outcomes[0].first, c.host);
    EXPECT_EQ(std::holds_alternative<work_lead::SiteGrant>(run.outcomes[0].second), c.granted);
    if (c.decision == work_lead::kSiteAnswerNotNow) {
      EXPECT_EQ(run.outcomes[0].second,
                work_lead::SiteAccessState(work_lead::SiteNoGrant{work_lead::kNoGrantDeclined}));
      EXPECT_TRUE(work_lead::is_site_refused(run.rules, c.host));
    }
    // The standing answers as the profile now holds them: only a stored Always changed them.
    EXPECT_EQ(*store::work_site_access_setting(store.db, std::nullopt), c.stored);
  }
}

}  // namespace
}  // namespace nomvel::app::work_sites
