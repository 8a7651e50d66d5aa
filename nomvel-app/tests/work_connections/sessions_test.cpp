/*
 * Drives the session cache through a scripted server and checks which session comes back, how many
 * were opened and what text a failure gives. Each test saves connection files, sets the script,
 * then acquires; acquiring runs the io_context and moves manual time a second at a step, so long
 * waits cost no real time. Expected times are therefore counted from the world's clock, and delays
 * inside an acquire also move it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "work_connections/session_world.hpp"

namespace nomvel::app::work_connections {
namespace {

using namespace std::chrono_literals;
using testing::SessionWorld;

TEST(McpSessionCache, ReuseMovesLastUsedAndIdlenessOrAnyChangeOpensAnew) {
  SessionWorld world;
  const WorkServerV1 notion = world.server("notion", "Notion");
  world.save({notion});

  // Holding this result keeps the first session alive, so a later session cannot reuse its address
  // and the pointer comparisons below tell old from new.
  const auto first = world.acquire("notion");
  ASSERT_TRUE(first.has_value()) << first.error();
  world.pass(150s);
  EXPECT_EQ(world.acquire("notion").value(), *first);
  world.pass(150s);  // 300 s after opening, 150 s after the last use
  EXPECT_EQ(world.acquire("notion").value(), *first);
  EXPECT_EQ(world.connector.log.opened, 1u);

  // The last use was at 300 s, so the session has now been idle for 180 s; the 150 s gaps above
  // were short enough to keep it.
  world.pass(180s);
  const auto after_idle = world.acquire("notion");
  ASSERT_TRUE(after_idle.has_value());
  EXPECT_NE(*after_idle, *first);
  EXPECT_EQ(world.connector.log.opened, 2u);

  world.save_in_settings(notion);  // unchanged settings, a moved generation
  const auto after_save = world.acquire("notion");
  ASSERT_TRUE(after_save.has_value());
  EXPECT_NE(*after_save, *after_idle);
  EXPECT_EQ(world.connector.log.opened, 3u);

  world.save_in_settings(world.server("notion", "Notion", false));
  EXPECT_EQ(world.acquire("notion").error(), "That connection is no longer set up.");
  EXPECT_EQ(world.cache->cached_sessions(), 0u);
}

TEST(McpSessionCache, ReapersPruneWhileEntriesRemainAndAllEndOnceTheTableIsEmpty) {
  SessionWorld world;
  world.save({world.server("notion", "Notion"), world.server("linear", "Linear")});
  ASSERT_TRUE(world.acquire("notion").has_value());
  world.pass(100s);
  ASSERT_TRUE(world.acquire("linear").has_value());
  EXPECT_EQ(world.cache->running_reapers(), 2u);

  world.pass(90s);  // the first reaper's turn: notion is idle, linear is not
  EXPECT_EQ(world.cache->cached_sessions(), 1u);
  // At 190 s notion has been idle for 190 s and linear for 90 s. The entry for linear remains, so
  // neither reaper has ended; by 390 s linear has been idle for 290 s and both are gone.
  EXPECT_EQ(world.cache->running_reapers(), 2u);
  world.pass(200s);
  EXPECT_EQ(world.cache->cached_sessions(), 0u);
  EXPECT_EQ(world.cache->running_reapers(), 0u);
}

TEST(McpSessionCache, ToolsStopAtOneHundredTwentyEightAndAPoisonedTableIsBusy) {
  SessionWorld world;
  world.save({world.server("notion", "Notion")});
  // Set before acquiring, because the client copies the script when it is opened and would not see
  // a later change.
  world.connector.script.tool_count = 300;
  const auto session = world.acquire("notion");
  ASSERT_TRUE(session.has_value());
  ASSERT_EQ((*session)->tools.size(), 128u);
  EXPECT_EQ((*session)->tools.back().name, "tool127");

  // Only the cache reads time through this view, so the throw lands inside it and not in the
  // driving loop. The flag clears itself on the first reading, so the second busy comes from the
  // state left behind, not from another throw.
  world.clock_view.fail_next = true;
  EXPECT_EQ(world.acquire("notion").error(), "busy");
  EXPECT_EQ(world.acquire("notion").error(), "busy");
}

TEST(McpSessionCache, EachFailureBecomesItsText) {
  constexpr std::string_view unreachable = "The server could not be reached.";
  constexpr std::string_view late = "The server did not answer in time.";
  struct Case {
    const char* name;
    std::function<void(SessionWorld&)> arrange;
    std::string_view text;
  };
  // The default script succeeds, so each case has to break one thing itself. The missing program
  // and the missing token leave the connector untouched, which means their texts must come from
  // checks outside it; the secret store starts empty, so no token can be found.
  const Case cases[] = {
      {"program missing",
       [](SessionWorld& w) {
         WorkServerV1 s = w.server("notion", "Notion");
         std::get<ipc::work::connections::transport::Stdio>(s.transport).command = w.scratch / "absent";
         w.save({s});
       },
       "The server's program was not found."},
      {"handshake past 30 s", [](SessionWorld& w) { w.connector.script.open_delay = 31s; }, late},
      {"listing answered at 25 s", [](SessionWorld& w) { w.connector.script.list_delay = 25s; }, late},
      {"bearer token missing",
       [](SessionWorld& w) {
         w.save({WorkServerV1{"notion", "Notion",
                              ipc::work::connections::transport::Http{"https://mcp.example.com/",
                                                                      ipc::work::connections::WorkServerAuthV1::Bearer},
                              true}});
       },
       "The server needs the person to sign in in Settings → Connections."},
      {"sign-in wanted", [](SessionWorld& w) { w.connector.script.open_failure = McpConnectFailureKind::SignInNeeded; },
       "The server needs the person to sign in in Settings → Connections."},
      {"not prepared", [](SessionWorld& w) { w.connector.script.open_failure = McpConnectFailureKind::NotPrepared; },
       unreachable},
      {"local handshake failed",
       [](SessionWorld& w) { w.connector.script.open_failure = McpConnectFailureKind::LocalHandshake; }, unreachable},
      {"listing failed", [](SessionWorld& w) { w.connector.script.list_fails = true; }, unreachable},
      {"no store", [](SessionWorld& w) { w.store_set = false; }, "That connection is no longer set up."},
      {"unknown server", [](SessionWorld& w) { w.save({w.server("linear", "Linear")}); },
       "That connection is no longer set up."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that no script or saved file carries over. The previous world is
    // destroyed first, which matters because its destructor clears the global timer clock that
    // this constructor sets.
    SessionWorld world;
    world.save({world.server("notion", "Notion")});
    c.arrange(world);
    const auto got = world.acquire("notion");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.text);
    EXPECT_EQ(world.cache->cached_sessions(), 0u);
  }
}

TEST(McpSessionCache, AChangeInProgressOrDuringTheListingSendsNoSessionOut) {
  {
    // This world needs its own block: were it still alive at the end of the test, two worlds would
    // share one global timer clock.
    SessionWorld world;
    world.save({world.server("notion", "Notion")});
    const ConnectionChangeGuard editing = begin_connection_change(world.store, testing::kWorldProfile, "notion");
    EXPECT_EQ(world.acquire("notion").error(), "The server could not be reached.");
    EXPECT_EQ(world.connector.log.opened, 0u);
  }
  SessionWorld world;
  const WorkServerV1 notion = world.server("notion", "Notion");
  world.save({notion});
  // Runs as the listing starts, after the session was opened, so the generation moves between
  // opening and handing out.
  world.connector.script.during_list = [&] { world.save_in_settings(notion); };
  world.connector.script.close_hangs = true;
  const auto started = world.clock.now();
  const auto got = world.drive(world.cache->acquire_mcp_session(std::string(testing::kWorldProfile), "notion"));
  // A value here means only that the task finished within the drive limit of 600 s; the refusal is
  // inside it. Waiting out the hour-long close would have run past that limit and given nothing.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), "The server could not be reached.");
  EXPECT_EQ(world.connector.log.closed, 1u);
  EXPECT_LE(world.clock.now() - started, 3s);  // the close that never ends is left after 2 s
  EXPECT_EQ(world.cache->cached_sessions(), 0u);
}

}  // namespace
}  // namespace nomvel::app::work_connections
