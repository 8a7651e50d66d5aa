#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_connections/cli_registry.hpp"
#include "nomvel/app/work_connections/mcp_helpers.hpp"
#include "nomvel/mcp/client.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/scoped_environment.hpp"
#include "nomvel_test_paths.hpp"
#include "work_connections/secret_fake.hpp"

namespace nomvel::app::work_connections {
namespace {

namespace conn = ipc::work::connections;
using json = nlohmann::json;
using platform::ScopedEnvironmentVariable;

void helpers_make_file(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(CliRegistry, OnlyExecutableRegularFilesInAbsoluteFoldersAreToolsAndResultsStayUntilCleared) {
  platform::ScratchDirectory scratch;
  const std::string bin = scratch / "bin";
  const std::string other = scratch / "other";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((bin + "/gh").c_str(), 0700), 0);  // a folder is no tool
  helpers_make_file(other + "/gh", 0600);                        // nor a file the user may not execute
  helpers_make_file(bin + "/git", 0700);
  ScopedEnvironmentVariable path("PATH", ("relative/bin:" + bin + ":" + other).c_str());
  ScopedEnvironmentVariable home("HOME", nullptr);
  ScopedEnvironmentVariable relative_git("PWD", nullptr);

  EXPECT_EQ(cli_search_folders(), (std::vector<std::string>{bin, other}));
  EXPECT_EQ(cli_search_path_text(), bin + ":" + other);
  clear_cli_tool_registry();
  EXPECT_EQ(find_cli_tool(CliToolKind::Gh), std::nullopt);
  EXPECT_EQ(find_cli_tool(CliToolKind::Git), bin + "/git");
  EXPECT_EQ(find_cli_tool(CliToolKind::Codex), std::nullopt);

  helpers_make_file(bin + "/codex", 0700);
  std::remove((bin + "/git").c_str());
  EXPECT_EQ(find_cli_tool(CliToolKind::Codex), std::nullopt);
  EXPECT_EQ(find_cli_tool(CliToolKind::Git), bin + "/git");
  clear_cli_tool_registry();
  EXPECT_EQ(find_cli_tool(CliToolKind::Codex), bin + "/codex");
  EXPECT_EQ(find_cli_tool(CliToolKind::Git), std::nullopt);
  clear_cli_tool_registry();
}

TEST(CliRegistry, HomeAddsItsFourFoldersAfterPath) {
  ScopedEnvironmentVariable path("PATH", "/usr/bin");
  ScopedEnvironmentVariable home("HOME", "/home/p");
  EXPECT_EQ(cli_search_folders(), (std::vector<std::string>{"/usr/bin", "/home/p/.local/bin", "/home/p/.cargo/bin",
                                                            "/home/p/.bun/bin", "/home/p/.volta/bin"}));
}

TEST(CliRegistry, TheProbeListsFourUnknownRowsInOrderEvenWithNothingInstalled) {
  platform::ScratchDirectory scratch;
  // A found tool that would leave a mark if anything started it.
  std::ofstream(scratch / "claude") << "#!/bin/sh\ntouch '" << scratch / "ran" << "'\n";
  ASSERT_EQ(::chmod((scratch / "claude").c_str(), 0700), 0);
  ScopedEnvironmentVariable path("PATH", scratch.path().c_str());
  ScopedEnvironmentVariable home("HOME", nullptr);
  clear_cli_tool_registry();
  asio::thread_pool blocking(2);
  asio::io_context context;
  auto rows = asio::co_spawn(context, probe_connection_clis(blocking.get_executor()), asio::use_future);
  context.run();
  const auto got = rows.get();
  using conn::WorkCliRowV1;
  using conn::WorkCliStatusV1;
  EXPECT_EQ(got, (std::vector<WorkCliRowV1>{{"gh", WorkCliStatusV1::Unknown, {}, {}, {}},
                                            {"git", WorkCliStatusV1::Unknown, {}, {}, {}},
                                            {"codex", WorkCliStatusV1::Unknown, {}, {}, {}},
                                            {"claude", WorkCliStatusV1::Unknown, {}, scratch / "claude", {}}}));
  EXPECT_FALSE(std::filesystem::exists(scratch / "ran"));
  clear_cli_tool_registry();
}

TEST(CommandResolution, AbsoluteProgramsAsTheyAreAndBareNamesSearched) {
  platform::ScratchDirectory scratch;
  helpers_make_file(scratch / "srv", 0700);
  helpers_make_file(scratch / "plain", 0600);
  const std::string value = "rel:" + scratch.path();
  EXPECT_EQ(resolve_command_path(scratch / "srv", ""), scratch / "srv");
  EXPECT_EQ(resolve_command_path("srv", value), scratch / "srv");
  EXPECT_EQ(resolve_command_path(scratch / "missing", value), std::nullopt);
  EXPECT_EQ(resolve_command_path("plain", value), std::nullopt);
  EXPECT_EQ(resolve_command_path("./srv", value), std::nullopt);
  EXPECT_EQ(resolve_command_path("", value), std::nullopt);

  // Folders in order, nothing appended to the name, empty and relative entries skipped (an empty one would be the
  // current folder to POSIX), and a folder is never a program.
  std::filesystem::create_directories(scratch / "dirA");
  std::filesystem::create_directories(scratch / "dirB");
  helpers_make_file(scratch / "dirB/node", 0700);
  const std::string two = scratch / "dirA" + ":" + scratch / "dirB";
  struct Case {
    std::string name;
    std::string search;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"node", two, scratch / "dirB/node"},
      {"node.exe", two, std::nullopt},
      {"dirB/node", scratch.path(), std::nullopt},
      {scratch / "dirB", two, std::nullopt},
      {"node", "::" + scratch / "dirB" + ":", scratch / "dirB/node"},
      {"srv", ":.:" + std::filesystem::relative(scratch.path()).string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " over " + c.search);
    EXPECT_EQ(resolve_command_path(c.name, c.search), c.found);
  }
}

TEST(McpToolNames, CallNamesMapOddCharactersAndStopAtSixtyFour) {
  EXPECT_EQ(mcp_tool_call_name("my-server", "list.issues"), "my-server__list_issues");
  EXPECT_EQ(mcp_tool_call_name("s", "naïve tool"), "s__na_ve_tool");
  EXPECT_EQ(mcp_tool_call_name(std::string(40, 'a'), std::string(40, 'b')),
            std::string(40, 'a') + "__" + std::string(22, 'b'));
  const std::vector<McpToolRecord> tools{{"a.b", {}, "", "{}", {}, {}}, {"a_b", {}, "", "{}", {}, {}}};
  EXPECT_EQ(find_mcp_tool("s", tools, "s__a_b"), &tools[0]);
  EXPECT_EQ(find_mcp_tool("s", tools, "s__c"), nullptr);
}

TEST(McpToolSpecs, DescriptionsAndSchemas) {
  const WorkServerV1 server{"srv", "Name", conn::transport::Http{"https://x.example.com", {}}, true};
  const std::vector<McpToolRecord> tools{
      {"name", {}, "", R"({"properties":{}})", {}, {}},
      {"t2", "Title", "", R"({"type":"string"})", {}, {}},
      {"t3", "Title", "Does it.", "[1]", {}, {}},
  };
  const auto specs = mcp_tool_specs(server, tools);
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].description, "[Name] name The person confirms each call first.");
  EXPECT_EQ(specs[0].parameters, json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(specs[1].description, "[Name] Title The person confirms each call first.");
  EXPECT_EQ(specs[1].parameters, json::parse(R"({"type":"string"})"));
  EXPECT_EQ(specs[2].description, "[Name] Does it. The person confirms each call first.");
  EXPECT_EQ(specs[2].parameters, json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(specs[2].name, "srv__t3");
  EXPECT_FALSE(specs[2].strict);
}

TEST(McpToolEffects, WordsAreTestedInOrderAsSubstrings) {
  const std::pair<std::string_view, McpToolEffect> cases[] = {
      {"send_invoice", McpToolEffect::Communicates}, {"cancel_order", McpToolEffect::Destroys},
      {"describe", McpToolEffect::Other},            {"enclosed_files", McpToolEffect::Destroys},
      {"BuyTicket", McpToolEffect::Spends},          {"Post_Message", McpToolEffect::Communicates},
  };
  for (const auto& [name, effect] : cases) EXPECT_EQ(mcp_tool_effect(name), effect) << name;
}

TEST(ConnectionSiteKeys, PlainHostsElseTheId) {
  const auto http = [](std::string url) {
    return WorkServerV1{"srv-id", "N", conn::transport::Http{std::move(url), {}}, true};
  };
  EXPECT_EQ(connection_site_key(http("https://MCP.Example.com:8443/x")), "mcp.example.com");
  EXPECT_EQ(connection_site_key(http("http://[::1]:3000/")), "srv-id");
  EXPECT_EQ(connection_site_key(http("not a url")), "srv-id");
  EXPECT_EQ(connection_site_key(WorkServerV1{"srv-id", "N", conn::transport::Stdio{"x", {}, {}}, true}), "srv-id");
}

TEST(ConnectionTexts, DeclineReviewAndSummaries) {
  EXPECT_EQ(connection_declined_result("Notion"),
            work_lead::tool_error_result(
                "The person chose not to use Notion in this work. Use the Browser helper on its website instead."));

  // {"a": "<n times x>"} pretty is 13 + n bytes.
  for (const std::size_t bytes : {std::size_t{4096}, std::size_t{4097}}) {
    const json arguments = {{"a", std::string(bytes - 13, 'x')}};
    const auto text = review_text_of_arguments(arguments);
    EXPECT_EQ(text.has_value(), bytes == 4096) << bytes;
    if (text) EXPECT_EQ(text->size(), 4096u);
  }
  EXPECT_EQ(review_text_of_arguments(json{{"b", 1}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": 1\n}");

  using Call = core::work::runtime::WorkConnectionCallV1;
  const auto call = [](std::string verb, std::optional<std::string> target, std::optional<std::string> title,
                       std::optional<std::uint32_t> count) {
    return Call{"svc", "tool", std::move(verb), std::move(target), std::move(title), count, std::nullopt};
  };
  const std::pair<Call, std::string> cases[] = {
      {call("pr", "o/r#1", "Fix", {}), "Read pull request o/r#1 · Fix"},
      {call("pr", "o/r#1", "", {}), "Read pull request o/r#1"},
      {call("prs", {}, {}, 1), "Listed 1 pull request"},
      {call("prs", {}, {}, {}), "Listed 0 pull requests"},
      {call("api", "x", {}, {}), "Read from the GitHub API"},
      {call("diff", "o/r#2", {}, {}), "Read the diff of o/r#2"},
      {call("issue", "o/r#3", "Bug", {}), "Read issue o/r#3 · Bug"},
      {call("merge", "o/r#4", {}, {}), "Merged o/r#4"},
      {call("issues", {}, {}, 3), "Listed 3 issues"},
      {call("checks", "o/r#5", {}, 0), "Read checks on o/r#5"},
      {call("checks", "o/r#5", {}, 2), "Read checks on o/r#5 · 2 failing"},
      {call("comment", "o/r#6", {}, {}), "Commented on o/r#6"},
      {call("create_pr", {}, "New", {}), "Opened a pull request · New"},
      {call("notifications", {}, {}, {}), "No unread notifications"},
      {call("notifications", {}, {}, 1), "Read 1 notification"},
      {call("call", "Search", {}, {}), "Used Search"},
      {call("call", std::string(250, 'q'), {}, {}), "Used " + std::string(195, 'q')},
  };
  for (const auto& [input, line] : cases) EXPECT_EQ(connection_call_summary(input), line) << input.verb;
}

class McpLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { helpers_make_file(scratch / "srv", 0700); }
  platform::ScratchDirectory scratch;
  testing::SecretStoreFake secrets;
  OAuthCredentialHandle oauth{"p1", "s"};
};

TEST_F(McpLaunchTest, TheEnvironmentIsTheInheritedNamesThenPathThenTheRecordsEntries) {
  ScopedEnvironmentVariable path("PATH", scratch.path().c_str());
  ScopedEnvironmentVariable home("HOME", "/home/p");
  ScopedEnvironmentVariable user("USER", "person");
  ScopedEnvironmentVariable logname("LOGNAME", nullptr);
  ScopedEnvironmentVariable lang("LANG", "C.UTF-8");
  ScopedEnvironmentVariable all("LC_ALL", nullptr);
  ScopedEnvironmentVariable tmp("TMPDIR", nullptr);
  ScopedEnvironmentVariable shell("SHELL", nullptr);
  ScopedEnvironmentVariable leak("SOME_OTHER", "x");
  secrets.values[testing::SecretStoreFake::key("p1", "s", "env.TOKEN")] = "s3cret-value";
  const WorkServerV1 server{
      "s", "S",
      conn::transport::Stdio{"srv",
                             {"--a"},
                             {{"USER", false, std::string("other")},
                              {"TOKEN", true, std::nullopt},
                              {"EMPTY", false, std::nullopt},
                              {"USER", false, std::string("last")}}},
      true};
  auto launch = build_mcp_launch("p1", server, oauth, secrets);
  ASSERT_TRUE(launch.has_value());
  const std::string search = cli_search_path_text();
  EXPECT_EQ(std::get<McpStdioLaunch>(*launch),
            (McpStdioLaunch{scratch / "srv",
                            {"--a"},
                            {{"HOME", "/home/p"}, {"LANG", "C.UTF-8"}, {"PATH", search}, {"TOKEN", "s3cret-value"},
                             {"EMPTY", ""}, {"USER", "last"}},
                            "/home/p"}));
}

// The launch as our own test server sees it when the MCP client starts it: found by its bare name in the search
// PATH, exactly the launch's environment (nothing else of this process), and HOME as its folder.
TEST_F(McpLaunchTest, AStartedServerHasExactlyTheLaunchsEnvironmentAndRunsInHome) {
  const std::filesystem::path program(NOMVEL_MCP_TEST_SERVER);
  const std::string home = scratch / "home";
  const std::string report = scratch / "report";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ScopedEnvironmentVariable path("PATH", program.parent_path().c_str());
  ScopedEnvironmentVariable home_variable("HOME", home.c_str());
  ScopedEnvironmentVariable user("USER", "person");
  ScopedEnvironmentVariable lang("LANG", "C.UTF-8");
  ScopedEnvironmentVariable logname("LOGNAME", nullptr);
  ScopedEnvironmentVariable all("LC_ALL", nullptr);
  ScopedEnvironmentVariable tmp("TMPDIR", nullptr);
  ScopedEnvironmentVariable shell("SHELL", nullptr);
  ScopedEnvironmentVariable unrelated("NOMVEL_NOT_FOR_SERVERS", "x");
  secrets.values[testing::SecretStoreFake::key("p1", "s", "env.TOKEN")] = "s3cret-value";
  const WorkServerV1 server{"s", "S",
                            conn::transport::Stdio{program.filename().string(),
                                                   {"--tools", "2", "--report", report},
                                                   {{"TOKEN", true, std::nullopt}, {"USER", false, std::string("own")}}},
                            true};
  auto launch = build_mcp_launch("p1", server, oauth, secrets);
  ASSERT_TRUE(launch.has_value());
  asio::io_context context;
  auto checked = asio::co_spawn(
      context, mcp::connect_mcp_server("p1", "s", mcp::McpServerLaunch(std::get<McpStdioLaunch>(*launch))),
      asio::use_future);
  context.run();
  const auto result = checked.get();
  ASSERT_TRUE(result.tools.has_value());
  EXPECT_EQ(result.tools->size(), 2u);

  std::ifstream in(report);
  const json seen = json::parse(in, nullptr, false);
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["env"], json({"HOME=" + home, "LANG=C.UTF-8", "PATH=" + cli_search_path_text(),
                               "TOKEN=s3cret-value", "USER=own"}));
  EXPECT_EQ(std::filesystem::path(seen["cwd"].get<std::string>()), std::filesystem::canonical(home));
}

TEST_F(McpLaunchTest, MissingProgramsAndSecretsAreTheirKinds) {
  ScopedEnvironmentVariable path("PATH", scratch.path().c_str());
  const auto stdio = [](std::string command, bool secret_env) {
    std::vector<conn::WorkServerEnvV1> env;
    if (secret_env) env.push_back({"TOKEN", true, std::nullopt});
    return WorkServerV1{"s", "S", conn::transport::Stdio{std::move(command), {}, std::move(env)}, true};
  };
  const auto bearer = WorkServerV1{"s", "S", conn::transport::Http{"https://x.example.com", conn::WorkServerAuthV1::Bearer}, true};
  EXPECT_EQ(build_mcp_launch("p1", stdio("absent", false), oauth, secrets).error(), McpLaunchError::ProgramNotFound);
  EXPECT_EQ(build_mcp_launch("p1", stdio("srv", true), oauth, secrets).error(), McpLaunchError::SecretMissing);
  EXPECT_EQ(build_mcp_launch("p1", bearer, oauth, secrets).error(), McpLaunchError::SecretMissing);
  secrets.values[testing::SecretStoreFake::key("p1", "s", "bearer")] = "tok";
  secrets.failing_reads = {"bearer"};
  EXPECT_EQ(build_mcp_launch("p1", bearer, oauth, secrets).error(), McpLaunchError::SecretMissing);
  secrets.failing_reads.clear();
  EXPECT_EQ(std::get<McpHttpLaunch>(*build_mcp_launch("p1", bearer, oauth, secrets)).auth,
            (decltype(McpHttpLaunch::auth){McpBearerToken{"tok"}}));

  const auto oauth_server = WorkServerV1{"s", "S", conn::transport::Http{"https://x.example.com", conn::WorkServerAuthV1::OAuth}, true};
  EXPECT_EQ(std::get<McpHttpLaunch>(*build_mcp_launch("p1", oauth_server, oauth, secrets)).auth,
            (decltype(McpHttpLaunch::auth){oauth}));

  // Nothing about a failed launch names a secret: the error is its kind alone, and nothing is logged.
  secrets.values[testing::SecretStoreFake::key("p1", "s", "env.TOKEN")] = "leak-canary-4417";
  ::testing::internal::CaptureStderr();
  const auto no_program = build_mcp_launch("p1", stdio("absent", true), oauth, secrets);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("leak-canary"), std::string::npos);
  EXPECT_EQ(no_program.error(), McpLaunchError::ProgramNotFound);

  using Preview = std::map<std::string, std::optional<std::string>, std::less<>>;
  EXPECT_EQ(build_mcp_launch_with_secrets(stdio("srv", true), Preview{{"env.TOKEN", std::nullopt}}, oauth).error(),
            McpLaunchError::SecretMissing);
  EXPECT_EQ(build_mcp_launch_with_secrets(bearer, Preview{}, oauth).error(), McpLaunchError::SecretMissing);
  EXPECT_TRUE(build_mcp_launch_with_secrets(stdio("srv", true), Preview{{"env.TOKEN", "v"}}, oauth).has_value());
}

// Answers each connect with the next scripted result and keeps the launches it was given.
class HelpersScriptedConnector final : public McpConnector {
 public:
  asio::awaitable<McpCheckResult> connect_mcp_server(McpLaunch launch) override {
    launches.push_back(std::move(launch));
    McpCheckResult next = script.front();
    script.erase(script.begin());
    co_return next;
  }
  asio::awaitable<std::expected<McpOpenedClient, McpConnectFailureKind>> open_mcp_client(McpLaunch) override {
    co_return std::unexpected(McpConnectFailureKind::Unreachable);
  }
  std::vector<McpCheckResult> script;
  std::vector<McpLaunch> launches;
};

TEST(McpConnectionCheck, AReachedListingWritesTheToolsEntryAndAFailureRemovesIt) {
  platform::ScratchDirectory scratch;
  helpers_make_file(scratch / "srv", 0700);
  ScopedEnvironmentVariable path("PATH", scratch.path().c_str());
  ConnectionStore store(scratch / "connections");
  testing::SecretStoreFake secrets;
  asio::thread_pool blocking(1);
  const WorkServerV1 server{"s", "S", conn::transport::Stdio{"srv", {}, {}}, true};
  const McpToolRecord tool{"list", std::nullopt, "Lists.", R"({"type":"object"})", true, std::nullopt};
  HelpersScriptedConnector connector;
  connector.script = {McpCheckResult{"Server", std::vector<McpToolRecord>{tool}, std::nullopt},
                      McpCheckResult{std::nullopt, std::nullopt, McpConnectFailureKind::Timeout}};
  const auto check = [&](const WorkServerV1& checked) {
    asio::io_context context;
    auto result = asio::co_spawn(
        context, check_mcp_connection("p1", checked, secrets, connector, &store, blocking.get_executor()),
        asio::use_future);
    context.run();
    return result.get();
  };

  EXPECT_EQ(check(server).tools, std::vector<McpToolRecord>{tool});
  EXPECT_EQ(read_server_tools(store, "p1"), (std::vector<ServerTools>{{"s", {tool}}}));
  EXPECT_EQ(check(server).failure, McpConnectFailureKind::Timeout);
  EXPECT_TRUE(read_server_tools(store, "p1").empty());

  ASSERT_TRUE(write_server_tools(store, "p1", "s", std::vector<McpToolRecord>{tool}).has_value());
  const WorkServerV1 missing{"s", "S", conn::transport::Stdio{"absent", {}, {}}, true};
  EXPECT_EQ(check(missing).failure, McpConnectFailureKind::ProgramNotFound);
  EXPECT_TRUE(read_server_tools(store, "p1").empty());
  EXPECT_EQ(connector.launches.size(), 2u);
}

}  // namespace
}  // namespace nomvel::app::work_connections
