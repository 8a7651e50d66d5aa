#include "nomvel/app/work_connections/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/mcp/oauth.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel_test_paths.hpp"
#include "work_connections/secret_fake.hpp"

namespace nomvel::app::work_connections {
namespace {

namespace conn = ipc::work::connections;
using testing::SecretStoreFake;

WorkServerV1 store_stdio_server(std::string id, std::vector<std::string> args = {"--stdio"}) {
  return WorkServerV1{id, "Server " + id, conn::transport::Stdio{"npx", std::move(args), {}}, true};
}

WorkServerV1 store_http_server(std::string id, std::string url, conn::WorkServerAuthV1 auth = conn::WorkServerAuthV1::None) {
  return WorkServerV1{id, "Server " + id, conn::transport::Http{std::move(url), auth}, true};
}

std::string store_read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void store_write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool store_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string store_server_object(std::string_view id, std::string_view extra = "") {
  return std::string(R"({"enabled":true,"id":")") + std::string(id) + R"(","name":"N )" + std::string(id) +
         R"(","transport":{"kind":"http","url":"https://)" + std::string(id) + R"(.example.com/mcp","auth":"none"})" +
         std::string(extra) + "}";
}

std::string store_file_of(const std::vector<std::string>& servers, std::string_view version = "1") {
  std::string text = R"({"servers":[)";
  for (std::size_t i = 0; i < servers.size(); ++i) text += (i ? "," : "") + servers[i];
  return text + R"(],"version":)" + std::string(version) + "}";
}

class ConnectionStoreTest : public ::testing::Test {
 protected:
  std::string path(std::string_view profile = "p1") { return *connection_file_path(store, profile); }
  void put(const std::string& text) {
    ASSERT_EQ(::mkdir(store.root().c_str(), 0700), 0);
    store_write_text(path(), text);
  }

  platform::ScratchDirectory scratch;
  ConnectionStore store{scratch / "connections"};
  SecretStoreFake secrets;
};

TEST_F(ConnectionStoreTest, BadProfileIdsAreRefusedBeforeAnyPathIsFormed) {
  for (const std::string& profile : {std::string("../x"), std::string(), std::string(65, 'a'), std::string("a-b")}) {
    SCOPED_TRACE(profile);
    EXPECT_EQ(read_connection_file(store, profile).error(), ConnectionStoreError::Invalid);
    EXPECT_EQ(write_connection_file(store, profile, {}).error(), ConnectionStoreError::Invalid);
    EXPECT_EQ(upsert_connection_record(store, profile, store_stdio_server("a"), std::nullopt).error(),
              ConnectionStoreError::Invalid);
    EXPECT_EQ(save_connection(store, profile, store_stdio_server("a"), std::nullopt, {}, secrets).error(),
              ConnectionStoreError::Invalid);
    EXPECT_TRUE(read_server_tools(store, profile).empty());
  }
  EXPECT_TRUE(connection_file_path(store, std::string(64, 'Z')).has_value());
  EXPECT_FALSE(store_exists(store.root()));
}

TEST_F(ConnectionStoreTest, AMissingFileIsAnEmptyList) {
  auto servers = read_connection_file(store, "p1");
  ASSERT_TRUE(servers.has_value());
  EXPECT_TRUE(servers->empty());
}

TEST_F(ConnectionStoreTest, AFileIsReadUpTo256KiBAndNoFurther) {
  const std::string body = store_file_of({store_server_object("a")});
  for (const std::size_t size : {kMaxConnectionFileBytes, kMaxConnectionFileBytes + 1}) {
    SCOPED_TRACE(size);
    std::filesystem::remove_all(store.root());
    put(body + std::string(size - body.size(), ' '));
    auto servers = read_connection_file(store, "p1");
    if (size == kMaxConnectionFileBytes) {
      ASSERT_TRUE(servers.has_value());
      EXPECT_EQ(servers->size(), 1u);
    } else {
      EXPECT_EQ(servers.error(), ConnectionStoreError::Unavailable);
    }
  }
}

TEST_F(ConnectionStoreTest, AFileThatIsNotUnderstoodIsUnavailableAndLeftAsItIs) {
  const std::string cases[] = {
      store_file_of({store_server_object("a")}, "2"),
      R"({"servers":[]})",
      store_file_of({store_server_object("a")}, R"("1")"),
      store_file_of({store_server_object("a")}, "1.5"),
      R"({"version":1,"servers":[{"enabled":true,"id":"a","name":"A"}]})",
      R"({"version":1,"servers":[{"enabled":true,"id":"a","name":"A","transport":{"kind":"ws","url":"x"}}]})",
      R"({"version":1,"servers":[{"enabled":true,"id":"a","name":"A","transport":{"kind":"stdio","command":"x","args":[],"env":[{"name":"A","secret":false,"value":3}]}}]})",
      R"({"version":1})",
      "[1]",
      "not json",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(store.root());
    put(text);
    EXPECT_EQ(read_connection_file(store, "p1").error(), ConnectionStoreError::Unavailable);
    EXPECT_EQ(upsert_connection_record(store, "p1", store_stdio_server("b"), std::nullopt).error(),
              ConnectionStoreError::Unavailable);
    EXPECT_EQ(store_read_text(path()), text);
  }
}

TEST_F(ConnectionStoreTest, UnknownKeysAreIgnoredAndAMissingValueIsNone) {
  put(R"({"version":1,"later":{"x":1},"servers":[{"enabled":false,"id":"loc","name":"Local","extra":[1],)"
      R"("transport":{"kind":"stdio","command":"srv","args":["-v"],"more":true,"env":[{"name":"TOKEN","secret":true},)"
      R"({"name":"MODE","secret":false,"value":"fast","why":0}]}}]})");
  auto servers = read_connection_file(store, "p1");
  ASSERT_TRUE(servers.has_value());
  ASSERT_EQ(servers->size(), 1u);
  const WorkServerV1 expected{
      "loc", "Local",
      conn::transport::Stdio{"srv", {"-v"}, {{"TOKEN", true, std::nullopt}, {"MODE", false, std::string("fast")}}},
      false};
  EXPECT_EQ(servers->front(), expected);
}

TEST_F(ConnectionStoreTest, ThirtyThreeServersReadAsTheFirstThirtyTwoValidOnes) {
  std::vector<std::string> objects;
  for (int i = 0; i < 33; ++i) objects.push_back(store_server_object("s" + std::to_string(i)));
  put(store_file_of(objects));
  auto servers = read_connection_file(store, "p1");
  ASSERT_EQ(servers->size(), 32u);
  EXPECT_EQ(servers->back().id, "s31");

  objects[3] = store_server_object("Bad_Id");
  std::filesystem::remove_all(store.root());
  put(store_file_of(objects));
  servers = read_connection_file(store, "p1");
  ASSERT_EQ(servers->size(), 32u);
  EXPECT_EQ((*servers)[3].id, "s4");
  EXPECT_EQ(servers->back().id, "s32");
}

TEST_F(ConnectionStoreTest, TheWrittenBytesEqualTheGoldenFile) {
  std::vector<WorkServerV1> servers{
      WorkServerV1{"linear", "Linear", conn::transport::Http{"https://mcp.linear.app/sse", conn::WorkServerAuthV1::OAuth},
                   true},
      WorkServerV1{"files", "Files",
                   conn::transport::Stdio{"npx", {"-y", "files-server"},
                                          {{"API_KEY", true, std::nullopt}, {"ROOT", false, std::string("/srv")}}},
                   false},
  };
  ASSERT_TRUE(write_connection_file(store, "p1", servers).has_value());
  EXPECT_EQ(store_read_text(path()), store_read_text(std::string(NOMVEL_SOURCE_DIR) + "/tests/data/work_connections/profile.json"));
  EXPECT_EQ(read_connection_file(store, "p1").value(), servers);
}

TEST_F(ConnectionStoreTest, AFailedRenameKeepsTheOldContentAndLeavesNoTemporary) {
  ASSERT_TRUE(write_connection_file(store, "p1", {store_stdio_server("a")}).has_value());
  const std::string before = store_read_text(path());
  // A folder in the final file's place: rename(2) cannot move a file over it.
  const std::string tools = *tools_file_path(store, "p1");
  ASSERT_EQ(::mkdir(tools.c_str(), 0700), 0);
  EXPECT_EQ(write_server_tools(store, "p1", "a", std::vector<McpToolRecord>{}).error(),
            ConnectionStoreError::Unavailable);
  EXPECT_FALSE(store_exists(tools + "." + std::to_string(::getpid())));

  ASSERT_EQ(::rename(path().c_str(), (path() + ".old").c_str()), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  EXPECT_EQ(write_connection_file(store, "p1", {store_stdio_server("b")}).error(), ConnectionStoreError::Unavailable);
  EXPECT_FALSE(store_exists(path() + "." + std::to_string(::getpid())));
  EXPECT_EQ(store_read_text(path() + ".old"), before);
}

TEST_F(ConnectionStoreTest, WritesGoThroughTheFinalNameWithTheProcessIdAppended) {
  const std::string pid = std::to_string(::getpid());
  ASSERT_TRUE(write_connection_file(store, "p1", {store_stdio_server("a")}).has_value());
  const std::string kept = store_read_text(path());
  struct Case {
    const char* name;
    std::string final_path;
    std::function<std::expected<void, ConnectionStoreError>()> write;
  };
  const Case cases[] = {
      {"connection file", path(), [&] { return write_connection_file(store, "p1", {store_stdio_server("b")}); }},
      {"tools file", *tools_file_path(store, "p1"),
       [&] { return write_server_tools(store, "p1", "a", std::vector<McpToolRecord>{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.final_path.substr(c.final_path.rfind('/') + 1),
              std::string(c.name[0] == 'c' ? "profile-p1.json" : "profile-p1.tools.json"));
    // A leftover of an earlier process with this id is replaced...
    store_write_text(c.final_path + "." + pid, "stale");
    ASSERT_TRUE(c.write().has_value());
    EXPECT_FALSE(store_exists(c.final_path + "." + pid));
    // ...but a folder in the temporary's place stops the write, and the final file keeps what it had.
    const std::string before = store_read_text(c.final_path);
    ASSERT_EQ(::mkdir((c.final_path + "." + pid).c_str(), 0700), 0);
    EXPECT_EQ(c.write().error(), ConnectionStoreError::Unavailable);
    EXPECT_EQ(store_read_text(c.final_path), before);
    ASSERT_EQ(::rmdir((c.final_path + "." + pid).c_str()), 0);
  }
  EXPECT_NE(store_read_text(path()), kept);
}

TEST_F(ConnectionStoreTest, AGenerationAtTheLimitStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto snapshot = observe_connection(store, "p1", "a");
  ASSERT_TRUE(snapshot.has_value());
  snapshot->record->generation = std::numeric_limits<std::uint64_t>::max() - 3;
  {
    // Two steps short of the limit: a change begins and ends.
    const auto change = begin_connection_change(store, "p1", "a");
  }
  EXPECT_EQ(snapshot->record->generation, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_DEATH(begin_connection_change(store, "p1", "a"), "connection generation exhausted");
}

TEST_F(ConnectionStoreTest, ASignInsSlotWritesAndRemovesInsideAChangeAndReadsOutsideOne) {
  // Looks at the connection from inside each slot operation, as a prepared call on another thread would.
  struct ObservingSlot final : mcp::OAuthSecretSlot {
    ConnectionStore* store = nullptr;
    mcp::PreviewOAuthSlot held;
    std::vector<bool> observable;
    void look() { observable.push_back(observe_connection(*store, "p1", "a").has_value()); }
    std::expected<platform::SecretText, mcp::KeychainError> read() override {
      look();
      return held.read();
    }
    std::expected<void, mcp::KeychainError> write(std::string_view text) override {
      look();
      return held.write(text);
    }
    std::expected<void, mcp::KeychainError> remove() override {
      look();
      return held.remove();
    }
  };
  auto inner = std::make_shared<ObservingSlot>();
  inner->store = &store;
  const auto slot = make_change_guarded_credential_store(store, "p1", "a", inner);
  const auto before = *observe_connection(store, "p1", "a");
  ASSERT_TRUE(slot->write(R"({"client_id":"c"})").has_value());
  EXPECT_FALSE(connection_unchanged(before));
  const auto written = *observe_connection(store, "p1", "a");
  ASSERT_TRUE(slot->read().has_value());
  EXPECT_TRUE(connection_unchanged(written));
  ASSERT_TRUE(slot->remove().has_value());
  EXPECT_FALSE(connection_unchanged(written));
  EXPECT_EQ(slot->read().error(), mcp::KeychainError::NotFound);
  EXPECT_EQ(inner->observable, (std::vector<bool>{false, true, false, true}));
  // Another connection of the profile is not touched by this one's sign-in.
  EXPECT_TRUE(observe_connection(store, "p1", "b").has_value());
}

TEST_F(ConnectionStoreTest, EightThreadsUpsertingOneProfileLoseNoServer) {
  ASSERT_TRUE(write_connection_file(store, "p1", {}).has_value());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (!upsert_connection_record(store, "p1", store_stdio_server("t" + std::to_string(t)), std::nullopt)) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read_connection_file(store, "p1")->size(), 8u);
}

TEST_F(ConnectionStoreTest, UpsertRenamesReplacesInPlaceAppendsAndStopsAtThirtyTwo) {
  ASSERT_TRUE(write_connection_file(store, "p1", {store_stdio_server("a"), store_stdio_server("b"), store_stdio_server("c")}).has_value());
  EXPECT_EQ(upsert_connection_record(store, "p1", store_stdio_server("b"), "a").error(), ConnectionStoreError::Invalid);
  auto list = upsert_connection_record(store, "p1", store_stdio_server("z"), "a");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->front().id, "z");
  list = upsert_connection_record(store, "p1", store_stdio_server("d"), "gone");
  EXPECT_EQ(list->back().id, "d");
  EXPECT_EQ(list->size(), 4u);
  EXPECT_EQ(upsert_connection_record(store, "p1", store_stdio_server("Bad"), std::nullopt).error(),
            ConnectionStoreError::Invalid);

  std::vector<WorkServerV1> full;
  for (int i = 0; i < 32; ++i) full.push_back(store_stdio_server("s" + std::to_string(i)));
  ASSERT_TRUE(write_connection_file(store, "p1", full).has_value());
  EXPECT_EQ(upsert_connection_record(store, "p1", store_stdio_server("new"), std::nullopt).error(),
            ConnectionStoreError::Full);
  list = upsert_connection_record(store, "p1", store_stdio_server("s5", {"--other"}), std::nullopt);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(std::get<conn::transport::Stdio>((*list)[5].transport).args, std::vector<std::string>{"--other"});
}

TEST_F(ConnectionStoreTest, SaveWritesSecretsAndRollsThemBackWhenALaterStepFails) {
  const auto key = [](std::string_view account) { return SecretStoreFake::key("p1", "a", account); };
  struct Case {
    const char* name;
    std::set<std::string> failing_reads, failing_writes, fail_restores_of;
    bool full;
    std::optional<ConnectionStoreError> error;
    std::map<SecretStoreFake::Key, std::string> after;
    bool none_stored = false;
  };
  const std::map<SecretStoreFake::Key, std::string> before{{key("bearer"), "old-bearer"}};
  const Case cases[] = {
      {"saved", {}, {}, {}, false, std::nullopt, {{key("bearer"), "new-bearer"}, {key("env.TOKEN"), "new-token"}}},
      {"read fails", {"env.TOKEN"}, {}, {}, false, ConnectionStoreError::Unavailable, before},
      {"second write fails", {}, {"env.TOKEN"}, {}, false, ConnectionStoreError::Unavailable, before},
      {"upsert full", {}, {}, {}, true, ConnectionStoreError::Full, before},
      {"rollback fails",
       {},
       {"env.TOKEN"},
       {"old-bearer"},
       false,
       ConnectionStoreError::Unavailable,
       {{key("bearer"), "new-bearer"}}},
      // The first secret written had nothing before it: the rollback deletes it rather than leaving it behind.
      {"second write fails, nothing stored before", {}, {"env.TOKEN"}, {}, false, ConnectionStoreError::Unavailable,
       {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store.root());
    std::vector<WorkServerV1> stored;
    if (c.full) {
      for (int i = 0; i < 32; ++i) stored.push_back(store_stdio_server("s" + std::to_string(i)));
    }
    ASSERT_TRUE(write_connection_file(store, "p1", stored).has_value());
    const std::string file_before = store_read_text(path());
    SecretStoreFake fake;
    if (!c.none_stored) fake.values = before;
    fake.failing_reads = c.failing_reads;
    fake.failing_writes = c.failing_writes;
    fake.fail_restores_of = c.fail_restores_of;
    const auto saved = save_connection(store, "p1", store_http_server("a", "https://a.example.com", conn::WorkServerAuthV1::Bearer),
                                       std::nullopt, {{"bearer", "new-bearer"}, {"env.TOKEN", "new-token"}}, fake);
    EXPECT_EQ(saved.has_value() ? std::nullopt : std::optional(saved.error()), c.error);
    EXPECT_EQ(fake.values, c.after);
    if (c.error) EXPECT_EQ(store_read_text(path()), file_before);
    if (!c.failing_reads.empty()) EXPECT_TRUE(fake.writes.empty());
    if (c.none_stored) EXPECT_EQ(fake.writes, (std::vector<std::string>{"bearer", "env.TOKEN"}));
  }
}

TEST_F(ConnectionStoreTest, RemoveDeletesSecretsFirstAndIgnoresAToolsFileItCannotRewrite) {
  ASSERT_TRUE(write_connection_file(store, "p1", {store_stdio_server("a"), store_stdio_server("b")}).has_value());
  ASSERT_TRUE(write_server_tools(store, "p1", "a", std::vector<McpToolRecord>{{"t", {}, "", "{}", {}, {}}}).has_value());
  secrets.values[SecretStoreFake::key("p1", "a", "bearer")] = "x";

  secrets.failing_deletes = true;
  EXPECT_EQ(remove_connection(store, "p1", "a", secrets).error(), ConnectionStoreError::Unavailable);
  EXPECT_EQ(read_connection_file(store, "p1")->size(), 2u);

  secrets.failing_deletes = false;
  ASSERT_TRUE(remove_connection(store, "p1", "a", secrets).has_value());
  EXPECT_TRUE(secrets.values.empty());
  EXPECT_EQ(read_connection_file(store, "p1")->front().id, "b");
  EXPECT_TRUE(read_server_tools(store, "p1").empty());

  const std::string tools = *tools_file_path(store, "p1");
  std::filesystem::remove(tools);
  ASSERT_EQ(::mkdir(tools.c_str(), 0700), 0);
  EXPECT_TRUE(remove_connection(store, "p1", "b", secrets).has_value());
  EXPECT_TRUE(read_connection_file(store, "p1")->empty());
}

TEST_F(ConnectionStoreTest, SnapshotsLapseAcrossAChangeAndCurrencyFollowsTheFile) {
  const WorkServerV1 server = store_stdio_server("a");
  ASSERT_TRUE(write_connection_file(store, "p1", {server}).has_value());
  auto before = observe_connection(store, "p1", "a");
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(connection_unchanged(*before));
  EXPECT_TRUE(connection_still_current(&store, "p1", server, *before));
  {
    auto change = begin_connection_change(store, "p1", "a");
    EXPECT_FALSE(observe_connection(store, "p1", "a").has_value());
    EXPECT_FALSE(connection_unchanged(*before));
  }
  EXPECT_FALSE(connection_unchanged(*before));
  EXPECT_GE(observe_connection(store, "p1", "a")->generation, before->generation + 2);

  auto now = *observe_connection(store, "p1", "a");
  WorkServerV1 disabled = server;
  disabled.enabled = false;
  const WorkServerV1 other_args = store_stdio_server("a", {"--changed"});
  const WorkServerV1 other_url = store_http_server("a", "https://a.example.com");
  EXPECT_FALSE(connection_still_current(&store, "p1", disabled, now));
  EXPECT_FALSE(connection_still_current(&store, "p1", other_args, now));
  EXPECT_FALSE(connection_still_current(&store, "p1", other_url, now));
  EXPECT_FALSE(connection_still_current(nullptr, "p1", server, now));
  EXPECT_TRUE(connection_still_current(&store, "p1", server, now));

  ASSERT_TRUE(write_connection_file(store, "p1", {disabled}).has_value());
  EXPECT_FALSE(connection_still_current(&store, "p1", server, now));
  ASSERT_TRUE(upsert_connection_record(store, "p1", server, std::nullopt).has_value());
  EXPECT_FALSE(connection_still_current(&store, "p1", server, now));
}

TEST_F(ConnectionStoreTest, ASaveInProgressHidesTheConnectionFromObservers) {
  // A secret store that looks at the connection from inside the save, as another thread would.
  struct Observing final : SecretStoreFake {
    ConnectionStore* store = nullptr;
    bool seen = true;
    bool write_server_secret(std::string_view profile, std::string_view server, std::string_view account,
                             std::string_view value) override {
      seen = observe_connection(*store, profile, server).has_value();
      return SecretStoreFake::write_server_secret(profile, server, account, value);
    }
  } observing;
  observing.store = &store;
  ASSERT_TRUE(save_connection(store, "p1", store_stdio_server("a"), std::nullopt, {{"env.X", "v"}}, observing).has_value());
  EXPECT_FALSE(observing.seen);
}

TEST_F(ConnectionStoreTest, TheToolsFileKeepsValidToolsAndItsEntriesFollowWrites) {
  ASSERT_EQ(::mkdir(store.root().c_str(), 0700), 0);
  const std::string tools = *tools_file_path(store, "p1");
  std::string many = "[";
  for (int i = 0; i < 200; ++i) many += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + "\"}";
  many += "]";
  store_write_text(tools, R"({"b":)" + many + R"(,"a":[{"title":"no name"},7,{"name":"x","title":5,"schema":{"type":"object"},)"
                       R"("read_only":true,"destructive":"yes"}],"c":{}})");
  const auto read = read_server_tools(store, "p1");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].server, "a");
  ASSERT_EQ(read[0].tools.size(), 1u);
  EXPECT_EQ(read[0].tools[0], (McpToolRecord{"x", std::nullopt, "", R"({"type":"object"})", true, std::nullopt}));
  EXPECT_EQ(read[1].tools.size(), kMaxToolsPerServer);
  EXPECT_EQ(read[1].tools.back().name, "t127");
  EXPECT_TRUE(read[2].tools.empty());

  for (const std::string& text : {std::string("[1,2]"), std::string("{"), std::string()}) {
    store_write_text(tools, text);
    EXPECT_TRUE(read_server_tools(store, "p1").empty());
  }
  ASSERT_TRUE(write_server_tools(store, "p1", "a", std::vector<McpToolRecord>{{"t", "T", "d", "{}", false, {}}}).has_value());
  ASSERT_TRUE(write_server_tools(store, "p1", "b", std::vector<McpToolRecord>{}).has_value());
  EXPECT_EQ(read_server_tools(store, "p1").size(), 2u);
  ASSERT_TRUE(write_server_tools(store, "p1", "b", std::nullopt).has_value());
  const auto left = read_server_tools(store, "p1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].tools[0], (McpToolRecord{"t", "T", "d", "{}", false, std::nullopt}));
}

}  // namespace
}  // namespace nomvel::app::work_connections
