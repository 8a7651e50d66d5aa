// The MCP server records as the connection settings read them back: strict keys, exact texts.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/ipc/work_connections.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::work::connections {
namespace work_connections_test {

// The connection file is read back under the persisted rules, which take a record's array form too.
std::string refusal_of(std::string_view text) {
  return refusal_text::read_back<WorkServerV1>(text, json::persisted);
}

struct RefusalRow {
  std::string_view json;
  std::string message;
};

TEST(WorkServerJson, BothTransportsRoundTrip) {
  const std::string stdio =
      R"({"id":"notion","name":"Notion","transport":{"kind":"stdio","command":"npx","args":["-y","srv"],)"
      R"("env":[{"name":"TOKEN","secret":true,"value":null},{"name":"MODE","secret":false,"value":"ro"}]},)"
      R"("enabled":true})";
  auto server = json::read<WorkServerV1>(stdio, json::persisted);
  ASSERT_TRUE(server) << server.error().to_string();
  const auto& env = std::get<transport::Stdio>(server->transport).env;
  ASSERT_EQ(env.size(), 2u);
  EXPECT_TRUE(env[0].secret);
  EXPECT_EQ(env[0].value, std::nullopt);
  EXPECT_EQ(json::write(*server), stdio);

  const std::string http =
      R"({"id":"docs","name":"Docs","transport":{"kind":"http","url":"https://mcp.example/","auth":"oauth"},)"
      R"("enabled":false})";
  auto remote = json::read<WorkServerV1>(http, json::persisted);
  ASSERT_TRUE(remote) << remote.error().to_string();
  EXPECT_EQ(std::get<transport::Http>(remote->transport).auth, WorkServerAuthV1::Oauth);
  EXPECT_EQ(json::write(*remote), http);
}

TEST(WorkServerJson, UnknownKeysAndTextsAreRefused) {
  const RefusalRow rows[] = {
      {R"({"id":"s","name":"S","transport":{"kind":"http","url":"u","auth":"none"},"enabled":true,"x":1})",
       "unknown field `x`, expected one of `id`, `name`, `transport`, `enabled`"},
      {R"({"id":"s","name":"S","transport":{"kind":"http","url":"u","auth":"none","headers":{}},"enabled":true})",
       "unknown field `headers`, expected `url` or `auth`"},
      {R"({"id":"s","name":"S","transport":{"kind":"stdio","command":"c","args":[],"env":[],"cwd":"/"},)"
       R"("enabled":true})",
       "unknown field `cwd`, expected one of `command`, `args`, `env`"},
      {R"({"id":"s","name":"S","transport":{"kind":"stdio","command":"c","args":[],)"
       R"("env":[{"name":"A","secret":false,"value":"v","note":""}]},"enabled":true})",
       "unknown field `note`, expected one of `name`, `secret`, `value`"},
      {R"({"id":"s","name":"S","transport":{"kind":"http","url":"u","auth":"Bearer"},"enabled":true})",
       "unknown variant `Bearer`, expected one of `none`, `bearer`, `oauth`"},
      {R"({"id":"s","name":"S","transport":{"kind":"sse","url":"u"},"enabled":true})",
       "unknown variant `sse`, expected `stdio` or `http`"},
      // A transport kind given by position is not a name: JSON hands every tag over as a string.
      {R"({"id":"s","name":"S","transport":{"kind":1,"url":"u","auth":"none"},"enabled":true})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"id":"s","name":"S","transport":"http","enabled":true})",
       "invalid type: string \"http\", expected internally tagged enum WorkServerTransportV1"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(refusal_of(row.json), "refused: " + row.message) << row.json;
  }
}

}  // namespace work_connections_test
}  // namespace nomvel::ipc::work::connections
