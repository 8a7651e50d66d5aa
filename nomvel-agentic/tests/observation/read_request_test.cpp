#include "nomvel/agentic/observation/read_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "snapshot_builder.hpp"

namespace read_request_test {

using namespace nomvel::agentic::observation;
using snapshot_testing::page_identity;

const PageContextIdentity& caller() {
  static const PageContextIdentity identity = page_identity(kTopFrameNumber, "https://shop.example/");
  return identity;
}

RuntimeReadBudget full_budget() {
  return RuntimeReadBudget{.nodes = 512,
                           .text_bytes = 131'072,
                           .wire_bytes = 262'144,
                           .visits = 32'768,
                           .geometry = false,
                           .link_queries = false};
}

SemanticReadRequest first_read() {
  SemanticReadRequest request;
  request.context = caller().key;
  request.caps = ReadCaps{.text_bytes = 131'072, .nodes = 512, .flags = 0};
  return request;
}

// A read anchored at runtime key 41, shown by the observation of generation 7.
SemanticReadRequest anchored_read(ScopeKind scope) {
  SemanticReadRequest request = first_read();
  request.scope = scope;
  request.anchor = AnchorRef{.target = NodeTarget{.identity = caller(),
                                                  .generation = 7,
                                                  .runtime_key = 41,
                                                  .ref = 3,
                                                  .operations = kOpClick},
                             .observation_invocation = 6,
                             .observation_generation = 7};
  return request;
}

std::expected<PendingObservation, std::uint8_t> encode(const SemanticReadRequest& request,
                                                       std::uint64_t invocation = 7, std::uint64_t generation = 8,
                                                       const RuntimeReadBudget& budget = full_budget(),
                                                       const PageContextIdentity& identity = caller()) {
  return encode_observation_request(request, identity, invocation, generation, budget);
}

std::string command_of(const SemanticReadRequest& request, const RuntimeReadBudget& budget = full_budget()) {
  auto pending = encode(request, 7, 8, budget);
  EXPECT_TRUE(pending) << (pending ? 0 : static_cast<int>(pending.error()));
  return pending ? pending->command : std::string();
}

TEST(ObservationCommand, WritesTheScopeAndBudgetInTheirOrder) {
  EXPECT_EQ(command_of(first_read()),
            R"({"v":1,"i":7,"g":8,"s":{"k":"initial"},"b":{"n":512,"t":131072,"w":262144,"x":32768,"geo":false}})");

  SemanticReadRequest around = anchored_read(ScopeKind::SurroundingText);
  around.bytes_before = 300;
  around.bytes_after = 500;
  RuntimeReadBudget with_links = full_budget();
  with_links.link_queries = true;
  with_links.geometry = true;
  EXPECT_EQ(command_of(around, with_links),
            R"({"v":1,"i":7,"g":8,"s":{"k":"surrounding_text","a":41,"p":300,"n":500},)"
            R"("b":{"n":512,"t":131072,"w":262144,"x":32768,"geo":true,"lu":true}})");

  SemanticReadRequest search = anchored_read(ScopeKind::TextSearch);
  search.query = "size \"42\"";
  EXPECT_EQ(command_of(search), R"({"v":1,"i":7,"g":8,"s":{"k":"text_search","a":41,"q":"size \"42\""},)"
                                R"("b":{"n":512,"t":131072,"w":262144,"x":32768,"geo":false}})");

  for (const auto& [scope, word] : std::vector<std::pair<ScopeKind, std::string>>{
           {ScopeKind::Region, "region"}, {ScopeKind::Subtree, "subtree"}, {ScopeKind::Table, "table"},
           {ScopeKind::Frame, "frame"}}) {
    EXPECT_EQ(command_of(anchored_read(scope)), R"({"v":1,"i":7,"g":8,"s":{"k":")" + word +
                                                    R"(","a":41},"b":{"n":512,"t":131072,"w":262144,"x":32768,"geo":false}})")
        << word;
  }

  const auto pending = encode(around, 7, 8, with_links);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->identity, caller());
  EXPECT_EQ(pending->budget, with_links);
  EXPECT_EQ(pending->invocation, 7u);
  EXPECT_EQ(pending->generation, 8u);
  EXPECT_EQ(pending->scope, ScopeKind::SurroundingText);
}

TEST(ObservationCommand, RefusesBeforeAnythingIsSent) {
  constexpr std::uint64_t kSafe = kMaxPageSafeInteger;
  SemanticReadRequest other_context = first_read();
  other_context.context.counters[4] += 1;
  RuntimeReadBudget too_many_nodes = full_budget();
  too_many_nodes.nodes = 513;
  SemanticReadRequest small_caps = first_read();
  small_caps.caps.text_bytes = 1000;
  SemanticReadRequest elsewhere = anchored_read(ScopeKind::Subtree);
  elsewhere.anchor->target.identity = page_identity(2, "https://frame.example/");
  SemanticReadRequest no_anchor = anchored_read(ScopeKind::Region);
  no_anchor.anchor.reset();
  SemanticReadRequest unsafe_key = anchored_read(ScopeKind::Subtree);
  unsafe_key.anchor->target.runtime_key = kSafe + 1;
  SemanticReadRequest last_generation = anchored_read(ScopeKind::Subtree);
  last_generation.anchor->target.generation = UINT64_MAX;
  SemanticReadRequest broken_query = anchored_read(ScopeKind::TextSearch);
  broken_query.query = "\xC3";

  const std::string_view prefix_budget = R"({"v":1,"i":7,"g":8,"s":{"k":"text_search","a":41,"q":""},)"
                                         R"("b":{"n":512,"t":131072,"w":262144,"x":32768,"geo":false}})";
  SemanticReadRequest fits = anchored_read(ScopeKind::TextSearch);
  fits.query = std::string(kMaxObservationCommandBytes - prefix_budget.size(), 'q');
  SemanticReadRequest one_over = fits;
  one_over.query += "q";

  struct Case {
    std::string name;
    std::expected<PendingObservation, std::uint8_t> result;
    std::optional<std::uint8_t> code;
  };
  const std::vector<Case> cases = {
      {"invocation 2^53", encode(first_read(), kSafe + 1, 8), 0},
      {"invocation 2^53 - 1", encode(first_read(), kSafe, 8), std::nullopt},
      {"generation 2^53", encode(first_read(), 7, kSafe + 1), 0},
      {"unsafe number before another context", encode(other_context, kSafe + 1, 8), 0},
      {"another page context key", encode(other_context), 1},
      {"other frame of the same context", encode(first_read(), 7, 8, full_budget(), page_identity(2)),
       std::nullopt},
      {"nodes above the cap", encode(first_read(), 7, 8, too_many_nodes), 2},
      {"text bytes above the cap", encode(small_caps), 2},
      {"anchor of another identity", encode(elsewhere), 3},
      {"scope without its anchor", encode(no_anchor), 3},
      {"anchor from this generation", encode(anchored_read(ScopeKind::Subtree), 7, 7), 4},
      {"anchor two generations back", encode(anchored_read(ScopeKind::Subtree), 7, 9), 4},
      {"anchor of the last generation", encode(last_generation, 7, 8), 4},
      {"anchor right before", encode(anchored_read(ScopeKind::Subtree), 7, 8), std::nullopt},
      {"anchor key above 2^53 - 1", encode(unsafe_key), 0},
      {"query that is not UTF-8", encode(broken_query), 5},
      {"command of 2,048 bytes", encode(fits), std::nullopt},
      {"command of 2,049 bytes", encode(one_over), 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result ? std::nullopt : std::optional<std::uint8_t>(c.result.error()), c.code) << c.name;
  }
  ASSERT_TRUE(cases[16].result);
  EXPECT_EQ(cases[16].result->command.size(), kMaxObservationCommandBytes);
}

PendingObservation pending_with_wire(std::uint32_t wire_bytes) {
  RuntimeReadBudget budget = full_budget();
  budget.wire_bytes = wire_bytes;
  auto pending = encode(first_read(), 7, 8, budget);
  EXPECT_TRUE(pending);
  return *pending;
}

TEST(RuntimeReply, TellsFaultsFromWires) {
  const PendingObservation pending = pending_with_wire(1024);
  const std::string wire = R"({"v":1,"i":7,"g":8,"c":"complete","n":[{"k":1,"r":"document"}]})";
  const std::string exact = wire + std::string(1024 - wire.size(), ' ');

  const auto frame = read_runtime_reply(pending, exact);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->identity, caller());
  EXPECT_EQ(frame->nodes.size(), 1u);
  EXPECT_EQ(read_runtime_reply(pending, exact + " ").error(), (ReplyRefusal{ReplyRefusalKind::TooLong, 0}));
  // Refused unread: not even the fault prefix is looked at.
  EXPECT_EQ(read_runtime_reply(pending, "E1:busy" + std::string(1024, ' ')).error().kind, ReplyRefusalKind::TooLong);

  const std::vector<std::string> words = {"invalid_request",    "document_loading",  "busy",         "anchor_missing",
                                          "identity_exhausted", "unsupported_scope", "output_limit", "internal"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(read_runtime_reply(pending, "E1:" + words[i]).error(),
              (ReplyRefusal{ReplyRefusalKind::Fault, static_cast<std::uint8_t>(i)}))
        << words[i];
  }
  const std::vector<std::pair<std::string, ReplyRefusal>> others = {
      {"E1:restarting", {ReplyRefusalKind::Fault, 8}},
      {"E1:", {ReplyRefusalKind::Fault, 8}},
      {"E1:Busy", {ReplyRefusalKind::Fault, 8}},
      {"E1:busy ", {ReplyRefusalKind::Fault, 8}},
      {"E1", {ReplyRefusalKind::WireRefused, 1}},
      {"E1:\xFF", {ReplyRefusalKind::WireRefused, 1}},
      {"E2:busy", {ReplyRefusalKind::WireRefused, 1}},
      {R"({"v":1,"i":6,"g":8,"c":"complete","n":[]})", {ReplyRefusalKind::WireRefused, 3}},
  };
  for (const auto& [text, refusal] : others) {
    EXPECT_EQ(read_runtime_reply(pending, text).error(), refusal) << text;
  }
}

TEST(RuntimeReply, PairsOnlyTheAnsweredRequest) {
  const PendingObservation pending = pending_with_wire(262'144);
  const auto reply = [&] {
    return read_runtime_reply(pending, R"({"v":1,"i":7,"g":8,"c":"complete","n":[{"k":1,"r":"document"}]})");
  };
  const PendingReplyIdentity asked{.identity = caller(), .invocation = 7, .generation = 8};

  const auto paired = pair_reply_with_request(asked, reply());
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->request, asked);
  ASSERT_TRUE(paired->reply);
  EXPECT_EQ(paired->reply->nodes.size(), 1u);

  PendingReplyIdentity other_identity = asked;
  other_identity.identity.origin = snapshot_testing::parsed_url("https://other.example/");
  PendingReplyIdentity other_invocation = asked;
  other_invocation.invocation = 8;
  PendingReplyIdentity other_generation = asked;
  other_generation.generation = 9;
  for (const auto& request : {other_identity, other_invocation, other_generation}) {
    EXPECT_FALSE(pair_reply_with_request(request, reply()));
  }

  const auto fault = pair_reply_with_request(other_generation, read_runtime_reply(pending, "E1:busy"));
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->reply.error(), (ReplyRefusal{ReplyRefusalKind::Fault, 2}));
}

}  // namespace read_request_test
