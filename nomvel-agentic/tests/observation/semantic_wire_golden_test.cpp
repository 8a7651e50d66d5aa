// Replies kept as files, each beside the command it answers ("NAME.command" and "NAME.reply"): the component's own
// samples of the wire, and the replies the page runtime's own cases keep in the engine's test data. Each command is
// written again by the encoder from its own fields, byte for byte, and each reply is read with its numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_wire_reader.hpp"
#include "nomvel_test_paths.hpp"
#include "snapshot_builder.hpp"

namespace semantic_wire_golden_test {

using namespace nomvel::agentic::observation;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string golden_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<fs::path> golden_commands(const fs::path& folder) {
  std::vector<fs::path> commands;
  if (!fs::is_directory(folder)) return commands;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".command") commands.push_back(entry.path());
  }
  std::sort(commands.begin(), commands.end());
  return commands;
}

std::optional<ScopeKind> golden_scope(std::string_view word) {
  for (std::size_t kind = 0; kind < kScopeKindCount; ++kind) {
    if (scope_kind_name(static_cast<ScopeKind>(kind)) == word) return static_cast<ScopeKind>(kind);
  }
  return std::nullopt;
}

// The pending observation of the command as the encoder writes it from the command's own fields.
std::optional<PendingObservation> encode_golden(const std::string& command_text) {
  const Json command = Json::parse(command_text);
  const Json& scope = command.at("s");
  const Json& b = command.at("b");
  const auto identity = snapshot_testing::page_identity(kTopFrameNumber, "https://shop.example/");
  SemanticReadRequest request;
  request.context = identity.key;
  request.caps = ReadCaps{.text_bytes = b.at("t").get<std::uint32_t>(), .nodes = b.at("n").get<std::uint16_t>(),
                          .flags = 0};
  const auto kind = golden_scope(scope.at("k").get<std::string>());
  if (!kind) return std::nullopt;
  request.scope = *kind;
  const std::uint64_t generation = command.at("g").get<std::uint64_t>();
  if (scope.contains("a")) {
    request.anchor = AnchorRef{.target = NodeTarget{.identity = identity,
                                                    .generation = generation - 1,
                                                    .runtime_key = scope.at("a").get<std::uint64_t>(),
                                                    .ref = 1,
                                                    .operations = 0},
                               .observation_invocation = 1,
                               .observation_generation = generation - 1};
  }
  request.bytes_before = scope.value("p", std::uint16_t{0});
  request.bytes_after = scope.value("n", std::uint16_t{0});
  request.query = scope.value("q", std::string());
  const RuntimeReadBudget budget{.nodes = b.at("n").get<std::uint16_t>(),
                                 .text_bytes = b.at("t").get<std::uint32_t>(),
                                 .wire_bytes = b.at("w").get<std::uint32_t>(),
                                 .visits = b.at("x").get<std::uint32_t>(),
                                 .geometry = b.at("geo").get<bool>(),
                                 .link_queries = b.value("lu", false)};
  auto pending =
      encode_observation_request(request, identity, command.at("i").get<std::uint64_t>(), generation, budget);
  if (!pending) return std::nullopt;
  return std::move(*pending);
}

// What the runtime writes beyond what the reader accepts: the snapshot's keys in their one order, no "q" on a
// public node (the default is left out), and every parent before its children.
void expect_runtime_shape(const std::string& reply) {
  const auto raw = nlohmann::ordered_json::parse(reply);
  static const std::vector<std::string> kOrder = {"v", "i", "g", "c", "u", "j", "ap", "n", "m"};
  std::size_t next = 0;
  for (const auto& [key, value] : raw.items()) {
    const auto at = std::find(kOrder.begin() + static_cast<std::ptrdiff_t>(next), kOrder.end(), key);
    EXPECT_NE(at, kOrder.end()) << "key " << key << " out of order";
    if (at != kOrder.end()) next = static_cast<std::size_t>(at - kOrder.begin()) + 1;
  }
  const auto& nodes = raw.at("n");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    EXPECT_NE(node.value("q", std::string()), "public") << "node " << i;
    if (node.contains("p")) EXPECT_LT(node.at("p").get<std::size_t>(), i) << "node " << i;
  }
}

// Every pair of the folder is read without refusal; returns how many there were.
std::size_t read_golden_folder(const fs::path& folder) {
  const auto commands = golden_commands(folder);
  for (const fs::path& command_path : commands) {
    SCOPED_TRACE(command_path.string());
    const std::string command = golden_text(command_path);
    const auto pending = encode_golden(command);
    if (!pending) {
      ADD_FAILURE() << "the command was not encoded again";
      continue;
    }
    EXPECT_EQ(pending->command, command);
    fs::path reply_path = command_path;
    reply_path.replace_extension(".reply");
    const std::string reply = golden_text(reply_path);
    const auto frame = read_runtime_reply(*pending, reply);
    if (!frame) {
      ADD_FAILURE() << "refused: " << static_cast<int>(frame.error().kind) << " " << static_cast<int>(frame.error().code);
      continue;
    }
    expect_runtime_shape(reply);
    const Json raw = Json::parse(reply);
    EXPECT_EQ(frame->nodes.size(), raw.at("n").size());
    EXPECT_EQ(frame->invocation, pending->invocation);
    EXPECT_EQ(frame->generation, pending->generation);
    EXPECT_EQ(frame->targets.size(), frame->nodes.size());
  }
  return commands.size();
}

TEST(SemanticWireGoldens, TheComponentsOwnRepliesAreRead) {
  EXPECT_GE(read_golden_folder(fs::path(NOMVEL_SOURCE_DIR) / "tests/data/wire"), 3u);
}

TEST(SemanticWireGoldens, TheShopPageKeepsWhatItShows) {
  const fs::path folder = fs::path(NOMVEL_SOURCE_DIR) / "tests/data/wire";
  const auto pending = encode_golden(golden_text(folder / "shop_page.command"));
  ASSERT_TRUE(pending);
  const auto frame = read_runtime_reply(*pending, golden_text(folder / "shop_page.reply"));
  ASSERT_TRUE(frame);
  const SemanticFrame& page = *frame;
  ASSERT_EQ(page.nodes.size(), 18u);
  ASSERT_TRUE(page.nodes[3].destination);
  EXPECT_EQ(page.nodes[3].destination->href(), "https://shop.example/search?q=shoes");
  EXPECT_EQ(page.nodes[12].value, NodeValue(std::string("trail")));
  EXPECT_EQ(page.nodes[12].form_facts,
            (FormFacts{.same_origin_action = true, .search_form = true, .method = FormMethod::Get}));
  EXPECT_EQ(page.nodes[15].sensitivity, Sensitivity::Secret);
  ASSERT_TRUE(page.nodes[16].approval);
  EXPECT_EQ(page.nodes[16].approval->key, 9);
  EXPECT_EQ(page.nodes[16].approval->nonce[0], 0x5F);
  ASSERT_EQ(page.media.size(), 2u);
  EXPECT_EQ(page.media[0].image_ref, 9);
  EXPECT_EQ(page.media[0].related_refs, (std::vector<std::uint16_t>{10, 11}));
  EXPECT_EQ(page.media[1].kind, MediaKind::Record);
}

TEST(SemanticWireGoldens, TheRuntimesRepliesAreRead) {
  // The page runtime's cases keep every reply they check here, each beside the command it answers.
  const fs::path folder = fs::path(NOMVEL_SOURCE_DIR) / "../nomvel-engine/tests/data/semantic_wire";
  if (golden_commands(folder).empty()) GTEST_SKIP() << "the page runtime keeps no replies yet: " << folder.string();
  read_golden_folder(folder);
}

}  // namespace semantic_wire_golden_test
