// One locate call over a full page: 512 nodes in one frame, groups holding named links and fields, a query of 30
// distinct words, the scan with its ranking and digest; and the view of the widest result of 32 entries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/page_state_checks.hpp"
#include "nomvel/agentic/observation/semantic_locate.hpp"
#include "nomvel/agentic/observation/semantic_locate_view.hpp"

namespace semantic_locate_bench {

using namespace nomvel::agentic::observation;
namespace ap = nomvel::agentic::agent_protocol;

// Stands in for the real page checks so that binding a request always gets through them: resolving
// ignores the observation and the ref and returns the address of the node that `found` names, and
// the other answers are fixed. The node is not copied, so it has to outlive whoever holds the
// pointer.
class ResolvingChecks final : public ap::PageStateChecks {
 public:
  std::expected<const SemanticNode*, std::uint8_t> resolve_snapshot_ref(const SemanticObservation&, std::uint16_t,
                                                                        const SnapshotNode& found) const override {
    return &found.node();
  }
  std::uint8_t same_frame_identity(const ap::FrameIdentity&, const ap::FrameIdentity&) const override { return 0; }
  bool settled_state_matches(const ap::SettledPageState&, const SemanticObservation&) const override { return true; }
  bool navigation_policy_allows(const ap::NavigationEnd&, const ap::NavigationEnd&) const override { return true; }
  bool step_text_check_passes(const SemanticObservation&) const override { return true; }
};

// The length matters twice: BM_RunLocate accepts only a query of 30 terms, and page() picks names
// modulo this size. Adding or dropping a word means changing that check too.
const std::vector<std::string> kWords = {"shipping", "billing", "address", "street", "city",   "postal",
                                         "code",     "country", "phone",   "email",  "order",  "summary",
                                         "total",    "items",   "remove",  "apply",  "coupon", "gift",
                                         "card",     "payment", "method",  "save",   "later",  "continue",
                                         "checkout", "review",  "terms",   "privacy", "help",  "contact"};

// A document, then groups of seven: a group named by one word and six links or fields named by three words.
SemanticObservation page() {
  PageContextIdentity identity{.key = {}, .frame_number = 1, .second_frame_number = 1,
                               .origin = *nomvel::url::parse("https://shop.example/"), .trust = PageTrust::Same};
  identity.key.kind = 1;
  std::vector<SemanticNode> nodes(512);
  std::uint16_t group = 0;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    SemanticNode& node = nodes[n];
    // Keys start at 1 and differ for each node.
    node.runtime_key = n + 1;
    if (n == 0) {
      node.role = SemanticRole::Document;
      continue;
    }
    // The 511 nodes after the document make exactly 73 groups of seven, at n = 1, 8, ... 505, so
    // the last group is full too. Since n = 1 is a group, `group` is set before the first link or
    // field reads it.
    if (n % 7 == 1) {
      node.role = SemanticRole::Group;
      node.parent = 0;
      node.name = kWords[n % kWords.size()];
      group = static_cast<std::uint16_t>(n);
      continue;
    }
    node.parent = group;
    node.role = n % 3 == 0 ? SemanticRole::Textbox : SemanticRole::Link;
    node.operations = n % 3 == 0 ? kOpFill : kOpClick;
    // For n = 9 the name is words 9 and 63 % 30 = 3, "email street Details", on a field. When n is
    // a multiple of 5 both indexes agree, so n = 10 gives "order order Details".
    node.name = kWords[n % kWords.size()] + " " + kWords[(n * 7) % kWords.size()] + " Details";
    if (n % 3 == 0) node.value = std::string("12 Market Street, Springfield");
  }
  // Invocation 1 and generation 4 are repeated in the header below; change them together.
  auto frame = assemble_semantic_frame(1, identity, 4, Completeness::Complete, std::move(nodes), 0);
  SemanticObservation observation;
  observation.header.context = identity.key;
  observation.header.invocation = 1;
  observation.header.generation = 4;
  observation.node_count = 512;
  // Entry n points to node n of frame 0. The table is filled before the frame is moved into the
  // snapshot, while its node count can still be read.
  for (std::size_t n = 0; n < frame->nodes.size(); ++n) {
    observation.snapshot.ref_table.push_back({0, static_cast<std::uint16_t>(n)});
  }
  observation.snapshot.frames.push_back(std::move(*frame));
  return observation;
}

std::string thirty_term_query() {
  std::string query;
  for (const std::string& word : kWords) query += word + " ";
  return query;
}

void BM_RunLocate(benchmark::State& state) {
  const SemanticObservation observation = page();
  const ResolvingChecks checks;
  const std::vector<PageContextIdentity> identities = {observation.snapshot.frames[0].identity};
  // Bound once, outside the timed loop, with the digest and the identity taken from the same
  // observation that is searched, so the loop measures run_locate alone.
  auto request = bind_locate_request(1, observation, observation_ack_digest(observation), identities,
                                     *prepare_locate_query(thirty_term_query()), LocateScopeKind::Initial, 0, 8,
                                     checks);
  // A query that lost terms would still run, but would time less work than the benchmark claims.
  if (!request || request->query.terms.size() != 30) {
    state.SkipWithError("the request did not bind");
    return;
  }
  for (auto _ : state) {
    auto result = run_locate(observation, *request);
    benchmark::DoNotOptimize(result);
  }
  // Items are nodes, so the rate reads as nodes per second; 512 has to follow the size of page().
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_RunLocate);

void BM_RenderLocateView(benchmark::State& state) {
  LocateResult result;
  for (std::uint16_t ref = 1; ref <= 32; ++ref) {
    result.entries.push_back(LocateEntry{.ref = ref,
                                         .operations = kOpClick | kOpPress,
                                         .role = SemanticRole::MenuItem,
                                         .kind = LocateMatchKind::AllTermsSemantics,
                                         .sensitivity = Sensitivity::Public,
                                         .disclosure = kLocateDisclosureCollapsed,
                                         .source = kNodeSourcePage,
                                         .actionable = true});
  }
  // Written by hand to agree with the entries: `matches` equals the 32 built above, and 40 matched
  // nodes exceed them, hence `truncated`.
  result.counters = {.scanned = 512, .matched = 40, .withheld_secret = 2, .matches = 32, .truncated = true};
  for (auto _ : state) {
    auto view = render_locate_view(result, LocateRenderLimits{});
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_RenderLocateView);

}  // namespace semantic_locate_bench
