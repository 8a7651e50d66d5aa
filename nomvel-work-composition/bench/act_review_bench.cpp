// One review of a send in a composer at the end of a 512-node look: without a held approval (the review composes
// the question and writes the request) and with one (it composes, compares and approves, refreshing the baseline).
// The held case puts the approval back under the lock before each review, a copy of one request.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/url/url.hpp"
#include "nomvel/work_composition/open_objective/consent/act_review.hpp"

namespace {

namespace obs = nomvel::agentic::observation;
namespace oo = nomvel::work_composition::open_objective;
namespace seams = nomvel::work_composition::seams;

obs::SemanticNode node_of(obs::SemanticRole role, std::optional<std::uint16_t> parent, std::uint8_t depth) {
  obs::SemanticNode node;
  node.role = role;
  node.parent = parent;
  node.depth = depth;
  node.rect = obs::NodeRect{0, 0, 100, 20};
  node.field_complete = true;
  return node;
}

// A feed of list items and links, then a composer: three addressees, the message box and its send button.
obs::SemanticSnapshot composer_look() {
  obs::SemanticFrame frame{.identity =
                               obs::PageContextIdentity{.origin = *nomvel::url::parse("https://chat.example/")}};
  frame.nodes.push_back(node_of(obs::SemanticRole::Document, std::nullopt, 0));
  frame.nodes.push_back(node_of(obs::SemanticRole::List, 0, 1));
  while (frame.nodes.size() < 505) {
    const std::size_t i = frame.nodes.size();
    obs::SemanticNode item = node_of(i % 3 == 0 ? obs::SemanticRole::Link : obs::SemanticRole::ListItem, 1, 2);
    item.text = "Earlier message " + std::to_string(i) + " about the launch plan";
    frame.nodes.push_back(std::move(item));
  }
  const auto composer = static_cast<std::uint16_t>(frame.nodes.size());
  frame.nodes.push_back(node_of(obs::SemanticRole::Group, 0, 1));
  for (const char* to : {"To: ann@x.com", "Cc: bob@x.com", "Cc: eve@x.com"}) {
    obs::SemanticNode item = node_of(obs::SemanticRole::ListItem, composer, 2);
    item.text = to;
    frame.nodes.push_back(std::move(item));
  }
  obs::SemanticNode box = node_of(obs::SemanticRole::Textbox, composer, 2);
  box.name = "Message";
  box.value = std::string(600, 'm');
  box.operations = obs::kOpFill;
  frame.nodes.push_back(std::move(box));
  obs::SemanticNode send = node_of(obs::SemanticRole::Button, composer, 2);
  send.name = "Send";
  send.native_activation = obs::NativeActivation::PlainButton;
  send.operations = obs::kOpClick;
  frame.nodes.push_back(std::move(send));
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
    frame.nodes[i].ref = static_cast<std::uint16_t>(i + 1);
    frame.nodes[i].runtime_key = i + 1;
  }
  obs::SemanticSnapshot look;
  look.frames.push_back(std::move(frame));
  return look;
}

seams::ProposedSiteAct send_of(const obs::SemanticSnapshot& look) {
  seams::ProposedSiteAct act;
  act.body.action = obs::ClickPayload{.target = look.frames[0].nodes.back().ref};
  act.body.effect = obs::ActionEffect::Communication;
  return act;
}

void BM_ReviewSendAsking(benchmark::State& state) {
  const obs::SemanticSnapshot look = composer_look();
  const seams::ProposedSiteAct act = send_of(look);
  const oo::SharedPageTaskState shared(oo::new_page_task_state("chat.example", false, false));
  for (auto _ : state) benchmark::DoNotOptimize(oo::review_proposed_act(shared, true, act, look));
  if (!shared.peek_consent_request()) state.SkipWithError("the review asked nothing");
}
BENCHMARK(BM_ReviewSendAsking)->Unit(benchmark::kMicrosecond);

void BM_ReviewSendWithHeldApproval(benchmark::State& state) {
  const obs::SemanticSnapshot look = composer_look();
  const seams::ProposedSiteAct act = send_of(look);
  const oo::SharedPageTaskState shared(oo::new_page_task_state("chat.example", false, false));
  (void)oo::review_proposed_act(shared, true, act, look);
  const std::optional<oo::ConsentRequest> request = shared.peek_consent_request();
  if (!request) {
    state.SkipWithError("the review asked nothing");
    return;
  }
  bool approved = true;
  for (auto _ : state) {
    (void)shared.with_locked([&request](oo::PageTaskState& s) { s.held_approval = request; });
    approved = oo::review_proposed_act(shared, true, act, look).has_value() && approved;
  }
  if (!approved) state.SkipWithError("the held approval did not cover the send");
}
BENCHMARK(BM_ReviewSendWithHeldApproval)->Unit(benchmark::kMicrosecond);

}  // namespace
