// The site-work steward's wall check and its after-act filing over a full look: 512 nodes of a mail page with a
// header, a composer still holding the message and a list of 400 message rows. The wall check runs the whole way
// (an account task: every sign-in test, both frame tests and the secure-form test); the filing finds the message
// still in its field and looks for a new completion row among the rows, so it walks the look twice under the lock.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/url/url.hpp"
#include "nomvel/work_composition/open_objective/site_work/stewards.hpp"

namespace {

namespace obs = nomvel::agentic::observation;
namespace oo = nomvel::work_composition::open_objective;
namespace seams = nomvel::work_composition::seams;
using Role = obs::SemanticRole;

obs::SemanticNode mail_look_node(Role role, std::optional<std::uint16_t> parent, std::uint8_t depth, std::string name) {
  obs::SemanticNode node;
  node.role = role;
  node.parent = parent;
  node.depth = depth;
  node.name = std::move(name);
  node.field_complete = true;
  node.rect = obs::NodeRect{0, 0, 100, 20};
  node.operations = obs::kOpClick;
  return node;
}

obs::SemanticSnapshot mail_page() {
  obs::SemanticFrame frame{.identity =
                               obs::PageContextIdentity{.origin = *nomvel::url::parse("https://mail.example/")}};
  frame.nodes.push_back(mail_look_node(Role::Document, std::nullopt, 0, "Mail"));
  auto banner = mail_look_node(Role::Landmark, 0, 1, "");
  banner.landmark = obs::LandmarkKind::Banner;
  frame.nodes.push_back(std::move(banner));
  frame.nodes.push_back(mail_look_node(Role::Button, 1, 2, "Account"));
  auto field = mail_look_node(Role::Textbox, 0, 1, "Message");
  field.operations = obs::kOpFill;
  field.value = std::string("Hello Bob, the spades arrive on Monday.");
  frame.nodes.push_back(std::move(field));
  frame.nodes.push_back(mail_look_node(Role::Button, 0, 1, "Send"));
  const auto list = static_cast<std::uint16_t>(frame.nodes.size());
  frame.nodes.push_back(mail_look_node(Role::List, 0, 1, "Messages"));
  for (int i = 0; frame.nodes.size() < 512; ++i) {
    auto row = mail_look_node(Role::ListItem, list, 2, "");
    row.name.reset();
    row.text = "Message " + std::to_string(i) + " from the garden shop about an order";
    frame.nodes.push_back(std::move(row));
  }
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) frame.nodes[i].ref = static_cast<std::uint16_t>(i + 1);
  obs::SemanticSnapshot snapshot;
  snapshot.frames.push_back(std::move(frame));
  return snapshot;
}

class StewardNoCheck final : public seams::ActionCheck {
 public:
  std::optional<obs::ProposedPageAction> check_action_against_node(const seams::ActCheckRequest&,
                                                                   const obs::SemanticSnapshot&) const override {
    return std::nullopt;
  }
};
class StewardNoViews final : public seams::AppViewControls {
 public:
  std::uint16_t find_app_view_control(const obs::SemanticSnapshot&, std::uint16_t) const override { return 0; }
};

void BM_SiteWorkPageWall(benchmark::State& state) {
  const obs::SemanticSnapshot page = mail_page();
  oo::PageTaskState initial;
  initial.account_task = true;
  const StewardNoCheck check;
  const StewardNoViews views;
  const oo::SiteWorkSteward steward(oo::SharedPageTaskState(std::move(initial)), true, check, views);
  for (auto _ : state) benchmark::DoNotOptimize(steward.page_wall(page));
}
BENCHMARK(BM_SiteWorkPageWall)->Unit(benchmark::kMicrosecond);

void BM_SiteWorkAfterAct(benchmark::State& state) {
  const obs::SemanticSnapshot page = mail_page();
  const oo::SharedPageTaskState shared{oo::PageTaskState{}};
  const StewardNoCheck check;
  const StewardNoViews views;
  const oo::SiteWorkSteward steward(shared, true, check, views);
  oo::PendingOutcome pending;
  pending.target_label = "Send";
  pending.content = "Hello Bob, the spades arrive on Monday.";
  for (auto _ : state) {
    (void)shared.with_locked([&pending](oo::PageTaskState& s) {
      s.pending_outcome = pending;
      s.pending_class = 0;
      s.unknown_outcome_acts.clear();
    });
    benchmark::DoNotOptimize(steward.after_act(page));
  }
}
BENCHMARK(BM_SiteWorkAfterAct)->Unit(benchmark::kMicrosecond);

}  // namespace
