// The MCP server records as the connection settings read them back: strict keys, exact texts.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::work::connections {
namespace work_connections_test {

// The connection file is read back under the persisted rules, which take a record's array form too.
std::string refusal_of(std::string_view text) {
  // The result is one string for both outcomes: the record written back as JSON, or `refused: `
  // followed by the reader's message. A test can therefore compare a single text and would notice
  // a record that is accepted by mistake.
  return refusal_text::read_back<WorkServerV1>(text, json::persisted);
}

// `message` holds the bare refusal text. The loop that uses these rows puts `refused: ` in front
// of it, so a row must not carry that prefix itself.
struct RefusalRow {
  std::string_view json;
  std::string message;
};

TEST(WorkServerJson, BothTransportsRoundTrip) {
  // The round trip is compared as text, so the keys have to stand in the order the writer emits
  // them and without spaces. TOKEN is a secret with a null value, which is also how a secret is
  // written; a secret with a real value could not come back unchanged.
  const std::string stdio =
      R"({"id":"notion","name":"Notion","transport":{"kind":"stdio","command":"npx","args":["-y","srv"],)"
      R"("env":[{"name":"TOKEN","secret":true,"value":null},{"name":"MODE","secret":false,"value":"ro"}]},)"
      R"("enabled":true})";
  auto server = json::read<WorkServerV1>(stdio, json::persisted);
  // The assertion ends the test on a refusal, because the lines below dereference the result.
  // `std::get` then adds its own check: it throws if the transport was read as the other kind.
  ASSERT_TRUE(server) << server.error().to_string();
  const auto& env = std::get<transport::Stdio>(server->transport).env;
  // Asserted rather than expected, since the next lines index into the list.
  ASSERT_EQ(env.size(), 2u);
  EXPECT_TRUE(env[0].secret);
  EXPECT_EQ(env[0].value, std::nullopt);
  EXPECT_EQ(json::write(*server), stdio);

  const std::string http =
      R"({"id":"docs","name":"Docs","transport":{"kind":"http","url":"https://mcp.example/","auth":"oauth"},)"
      R"("enabled":false})";
  auto remote = json::read<WorkServerV1>(http, json::persisted);
  ASSERT_TRUE(remote) << remote.error().to_string();
  // The parsed enumerator is checked as well as the text: a reader and a writer that shared the
  // same wrong mapping would still round-trip.
  EXPECT_EQ(std::get<transport::Http>(remote->transport).auth, WorkServerAuthV1::OAuth);
  EXPECT_EQ(json::write(*remote), http);
}

TEST(WorkServerJson, UnknownKeysAndTextsAreRefused) {
  // The rows place a bad key or text at each level in turn: the record, both transports, an
  // environment entry, the authentication name, the transport kind and the transport itself. The
  // wording of a refusal depends on the number of choices: two are joined with "or", three or more
  // follow "one of". The `sse` row also lacks `auth`, yet the refusal names the kind, so the tag
  // is settled before the members are looked at.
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
    // The JSON text is streamed as the failure message, because the rows have no names of their
    // own.
    EXPECT_EQ(refusal_of(row.json), "refused: " + row.message) << row.json;
  }
}

// The parentheses matter: they select the constructor taking a count and a character. With braces
// the two values would be taken as a list of characters.
std::string bytes(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(StdioArgs, EachArgumentIsBoundedAndFreeOfControlCharacters) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
  };
  // The bound is counted per argument: 1024 bytes pass and 1025 do not. An empty list and an empty
  // argument are both fine. Control characters are refused beyond the ASCII range too: C2 85 is
  // the UTF-8 form of U+0085, while C3 A9, an ordinary accented letter, passes.
  const Case cases[] = {
      {{}, true},
      {{""}, true},
      {{bytes(1024)}, true},
      {{bytes(1025)}, false},
      {{"--flag\tvalue"}, false},
      {{"a\xC2\x85"}, false},  // U+0085
      {{"a\x7F"}, false},
      {{"caf\xC3\xA9", "--port=8080"}, true},
      // The first failing entry refuses the whole list, wherever it stands.
      {{"ok", "bad\n", "ok"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(stdio_args_are_valid(c.args), c.valid) << testing::PrintToString(c.args);
}

TEST(StdioEnv, NamesValuesAndSecrets) {
  struct Case {
    WorkServerEnvV1 entry;
    bool valid;
  };
  // A name starts with a capital letter or an underscore, may go on with digits, and has 1 to 64
  // characters; lower case and hyphens are refused. A secret entry must have no value at all, so
  // even the empty string fails, whereas a plain entry may have an empty value or none. Values end
  // at 4096 bytes. Line breaks are allowed here, unlike in arguments, but a NUL is not; that row
  // passes its length of 3 because the text would otherwise stop after `a`.
  const Case cases[] = {
      {{"PATH", false, "/bin"}, true},
      {{"_X", false, std::nullopt}, true},
      {{"A1", false, ""}, true},
      {{bytes(64, 'A'), false, "v"}, true},
      {{"1A", false, "v"}, false},
      {{"path", false, "v"}, false},
      {{"MY-VAR", false, "v"}, false},
      {{"", false, "v"}, false},
      {{bytes(65, 'A'), false, "v"}, false},
      {{"TOKEN", true, std::nullopt}, true},
      {{"TOKEN", true, "s3cret"}, false},
      {{"TOKEN", true, ""}, false},
      {{"BIG", false, bytes(4096)}, true},
      {{"BIG", false, bytes(4097)}, false},
      {{"NUL", false, std::string("a\0b", 3)}, false},
      {{"LINES", false, "one\ntwo"}, true},
  };
  for (const auto& c : cases) {
    // The check takes a whole list, so each entry is wrapped alone; a refusal can then only come
    // from the entry named in the message.
    const std::vector<WorkServerEnvV1> one{c.entry};
    EXPECT_EQ(stdio_env_is_valid(one), c.valid) << c.entry.name;
  }
  // Only the middle name breaks the rule, being lower case. A check that looked at just the first
  // or the last entry would accept this list.
  const std::vector<WorkServerEnvV1> mixed{{"A", false, "1"}, {"b", false, "2"}, {"C", false, "3"}};
  EXPECT_FALSE(stdio_env_is_valid(mixed));
}

// The connection entries are kept in the credential store: their names must pass its target rule and their pieces
// fit its bound, or every save would be refused there.
TEST(CredentialEntries, TheNamesAndPiecesFitTheCredentialStore) {
  namespace credentials = platform::credentials;
  EXPECT_TRUE(kConnectionEntryPrefix.starts_with(credentials::kTargetPrefix));
  // Equality is asked for, not merely "at most": a larger piece would be refused by the store, and
  // a smaller one would split secrets into more entries than needed.
  EXPECT_EQ(kMaxSecretPieceBytes, credentials::kMaxCredentialBytes);
  // The target rule is tried on a name built from a 26-character profile identifier, and on the
  // manifest entry, which is the prefix with `manifest` appended.
  const std::string bearer = connection_secret_prefix("01OVU4C5F6H2E4S4T3F8X3E5W3", "github", kBearerSecretName);
  EXPECT_TRUE(credentials::credential_target_is_valid(connection_manifest_entry(bearer)));
}

TEST(CredentialEntries, NamesOfAConnectionsSecrets) {
  EXPECT_EQ(hex_lower(""), "");
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once. The expected `00ff` also shows that each byte gives two digits, with leading zeros kept.
  EXPECT_EQ(hex_lower(std::string("\x00\xff", 2)), "00ff");
  const std::string fixed(kConnectionEntryPrefix);
  EXPECT_TRUE(fixed.ends_with("connection."));
  // Profile and server are written as the hex of their bytes: `p1` is 70 31 and `docs` is 64 6f 63
  // 73. Hex digits never include a dot or a slash, so no identifier can imitate the separators and
  // run into another connection's name.
  EXPECT_EQ(connection_entry_base("p1", "docs"), fixed + "7031.646f6373");
  const std::string bearer = connection_secret_prefix("p1", "docs", kBearerSecretName);
  // The secret's name is hex as well, and the closing slash belongs to the prefix. The manifest
  // and piece names are appended directly to it.
  EXPECT_EQ(bearer, fixed + "7031.646f6373/626561726572/");
  EXPECT_EQ(connection_secret_prefix("p1", "docs", kOAuthSecretName), fixed + "7031.646f6373/6f61757468/");
  EXPECT_EQ(env_secret_name("API_KEY"), "env.API_KEY");
  EXPECT_EQ(connection_manifest_entry(bearer), bearer + "manifest");

  const std::string generation = "01OVU4C5F6H2E4S4T3F8X3E5W3";
  struct Case {
    std::size_t bytes;
    std::vector<std::string> numbers;
  };
  // A piece holds up to 2560 bytes, so 2560 bytes need one entry and 2561 need two. At 65536 bytes
  // the division gives 25.6, hence 26 pieces numbered 000 to 025. No bytes give an empty list,
  // which is a valid answer and not a failure.
  const Case cases[] = {
      {0, {}}, {1, {"000"}}, {2560, {"000"}}, {2561, {"000", "001"}}, {65536, {}},
  };
  for (const auto& c : cases) {
    const auto entries = connection_piece_entries(bearer, generation, c.bytes);
    ASSERT_TRUE(entries) << c.bytes;
    // The largest size is checked by its count and last name only; its empty `numbers` is a
    // filler, and `continue` keeps it from being compared.
    if (c.bytes == 65536) {
      ASSERT_EQ(entries->size(), 26u);
      EXPECT_EQ(entries->back(), bearer + generation + "025");
      continue;
    }
    std::vector<std::string> expected;
    for (const auto& n : c.numbers) expected.push_back(bearer + generation + n);
    EXPECT_EQ(*entries, expected) << c.bytes;
  }
  // One byte over the largest size gives no list at all, which differs from the empty list for
  // zero bytes.
  EXPECT_EQ(connection_piece_entries(bearer, generation, 65537), std::nullopt);
}

TEST(ConnectionRecords, WireNamesAndPresence) {
  // The wire name is one word, although the enumerator's capitals would suggest `o_auth`; that
  // spelling is refused when read.
  EXPECT_EQ(json::write(WorkServerAuthV1::OAuth), R"("oauth")");
  EXPECT_EQ(json::read<WorkServerAuthV1>(R"("oauth")", json::front_end), WorkServerAuthV1::OAuth);
  EXPECT_FALSE(json::read<WorkServerAuthV1>(R"("o_auth")", json::front_end));
  EXPECT_EQ(json::write(WorkServerOutcomeV1::NotFound), R"("not_found")");
  EXPECT_EQ(json::write(WorkCliStatusV1::SignedOut), R"("signed_out")");

  // A tool's path is left out when unknown and reads as unknown when missing; version and account stay as null.
  const WorkCliRowV1 git{"git", WorkCliStatusV1::Ready, std::nullopt, std::nullopt, std::nullopt};
  // All three optional members of `git` are empty, yet they are treated differently: `version` and
  // `account` appear as null and `path` disappears.
  EXPECT_EQ(json::write(git), R"({"id":"git","status":"ready","version":null,"account":null})");
  EXPECT_EQ(json::read<WorkCliRowV1>(R"({"id":"git","status":"ready","version":null,"account":null})",
                                     json::front_end),
            git);
  const WorkCliRowV1 gh{"gh", WorkCliStatusV1::SignedIn, "2.40.0", "/usr/bin/gh", "ann"};
  EXPECT_EQ(json::write(gh),
            R"({"id":"gh","status":"signed_in","version":"2.40.0","path":"/usr/bin/gh","account":"ann"})");

  // A server without OAuth credentials still names its stored secrets.
  const WorkConnectionsResponseV1 view{
      1, "p", {git}, {{WorkServerV1{"docs", "Docs", transport::Http{"https://mcp.example/", WorkServerAuthV1::Bearer},
                                    true},
                       {"bearer"},
                       false}},
      std::nullopt};
  // The secrets are listed by name only, and the top-level `error` is written as null when there
  // is none.
  EXPECT_EQ(json::write(view),
            R"({"version":1,"profile":"p","clis":[{"id":"git","status":"ready","version":null,"account":null}],)"
            R"("servers":[{"server":{"id":"docs","name":"Docs","transport":{"kind":"http",)"
            R"("url":"https://mcp.example/","auth":"bearer"},"enabled":true},"secrets":["bearer"],)"
            R"("signed_in":false}],"error":null})");
}

TEST(ConnectionRecords, ASecretVariableNeverWritesItsValue) {
  struct Row {
    WorkServerEnvV1 env;
    std::string_view json;
  };
  // The first row is the one that matters: the record in memory does hold a value, and the writer
  // still puts null. The last two show that a plain variable's value is written as it is.
  const Row rows[] = {
      {{"NAME", true, "s3cret"}, R"({"name":"NAME","secret":true,"value":null})"},
      {{"NAME", true, std::nullopt}, R"({"name":"NAME","secret":true,"value":null})"},
      {{"NAME", false, "plain"}, R"({"name":"NAME","secret":false,"value":"plain"})"},
      {{"NAME", false, std::nullopt}, R"({"name":"NAME","secret":false,"value":null})"},
  };
  for (const auto& row : rows) EXPECT_EQ(json::write(row.env), row.json);
  // Inside the transport too, and the stdio server without arguments or environment keeps both lists.
  const transport::Stdio stdio{"notes-mcp", {}, {{"TOKEN", true, "t0k"}}};
  // Wrapping the server in the transport type is what adds the `kind` tag. The secret stays null
  // at this depth as well.
  EXPECT_EQ(json::write(WorkServerTransportV1{stdio}),
            R"({"kind":"stdio","command":"notes-mcp","args":[],"env":[{"name":"TOKEN","secret":true,"value":null}]})");
  EXPECT_EQ(json::write(WorkServerTransportV1{transport::Stdio{"x", {}, {}}}),
            R"({"kind":"stdio","command":"x","args":[],"env":[]})");
  // Reading is the record's own: the value read stays what was sent.
  const auto read = json::read<WorkServerEnvV1>(R"({"name":"A","secret":false,"value":"1"})", json::front_end);
  ASSERT_TRUE(read);
  // The extra parentheses are for the macro: the preprocessor would split the braced list at its
  // commas and see too many arguments.
  EXPECT_EQ(*read, (WorkServerEnvV1{"A", false, "1"}));
}

TEST(ConnectionRecords, DraftsAndChecksRoundTrip) {
  const std::string draft =
      R"({"server":{"id":"notes","name":"Notes","transport":{"kind":"stdio","command":"notes-mcp","args":[],)"
      R"("env":[{"name":"TOKEN","secret":true,"value":null}]},"enabled":true},)"
      R"("secrets":[{"account":"env.TOKEN","value":"t0k"}],"previous":"old-notes"})";
  // The secret's value does travel in a draft, but in the separate `secrets` list under the
  // account `env.TOKEN`; the environment entry itself keeps null.
  EXPECT_EQ(refusal_text::read_argument_back<WorkServerDraftV1>(draft), draft);
  // A draft without `previous` is a new server.
  const auto fresh = json::read<WorkServerDraftV1>(
      R"({"server":{"id":"a","name":"A","transport":{"kind":"http","url":"https://a/","auth":"none"},)"
      R"("enabled":false},"secrets":[]})",
      json::front_end);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fresh->previous, std::nullopt);
  // A null `previous` is accepted here and the refusal is about `secrets` alone: a draft without
  // secrets has to say so with an empty list.
  EXPECT_EQ(refusal_text::read_argument_back<WorkServerDraftV1>(R"({"server":{"id":"a","name":"A","transport":)"
                                                                R"({"kind":"http","url":"u","auth":"none"},)"
                                                                R"("enabled":false},"previous":null})"),
            "refused: missing field `secrets`");

  // Two tools cover both states of the optional title: absent, which is written as null, and
  // present. `server_name` and `error` are written as null too.
  const WorkServerCheckV1 check{1, "p", "docs", WorkServerOutcomeV1::SignIn, std::nullopt,
                                {{"search", std::nullopt, false}, {"delete_page", "Delete page", true}},
                                std::nullopt};
  EXPECT_EQ(json::write(check),
            R"({"version":1,"profile":"p","id":"docs","outcome":"sign_in","server_name":null,)"
            R"("tools":[{"name":"search","title":null,"asks":false},)"
            R"({"name":"delete_page","title":"Delete page","asks":true}],"error":null})");
}

}  // namespace work_connections_test
}  // namespace nomvel::ipc::work::connections
