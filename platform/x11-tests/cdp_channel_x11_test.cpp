// The DevTools-protocol channel on the real browser: the preparation finds the main frame, makes the agent's world,
// learns its unique id from the creation event, installs the page runtime and the page-assist script there and
// answers the first semantic call with a wire the reader takes; after a navigation it does so again in a fresh world.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/engine/cdp_channel.hpp"
#include "nomvel/engine/media_admission.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace cdp_channel_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::agentic::observation;
namespace engine = nomvel::engine;
using Json = nlohmann::json;

constexpr std::string_view kArticle =
    "<!doctype html><title>Channel</title><h1>Morning news</h1><p>Rain is on its way.</p>"
    "<script>window.pageSecret = 'main world only';</script>";

PageContextIdentity channel_identity() {
  PageContextIdentity identity{.key = {}, .frame_number = kTopFrameNumber, .second_frame_number = 10,
                               .origin = *nomvel::url::parse("http://127.0.0.1/"), .trust = PageTrust::Same};
  identity.key.ids[0][0] = 1;
  identity.key.kind = 1;
  return identity;
}

// The agent context's side: the first semantic call is an initial observation, its answer kept for the reader.
struct ObservingOwner final : engine::CdpChannelOwner {
  explicit ObservingOwner(std::uint64_t generation) {
    SemanticReadRequest request;
    request.context = identity.key;
    request.caps = ReadCaps{.text_bytes = 131'072, .nodes = 512, .flags = 0};
    pending = encode_observation_request(request, identity, 1, generation,
                                         RuntimeReadBudget{.nodes = 512, .text_bytes = 131'072, .wire_bytes = 262'144,
                                                           .visits = 32'768, .geometry = true, .link_queries = false});
  }
  void operation_failed(engine::CdpFailure failure) override { failures.push_back(failure); }
  std::optional<engine::AgentCdpRequest> first_semantic_call(std::string_view unique) override {
    if (!pending) return std::nullopt;
    return engine::runtime_invoke_request(unique, pending->command);
  }
  void semantic_answer(std::string answer) override { answers.push_back(std::move(answer)); }
  void wake() override {}

  PageContextIdentity identity = channel_identity();
  std::expected<PendingObservation, std::uint8_t> pending = std::unexpected(std::uint8_t{0});
  std::vector<engine::CdpFailure> failures;
  std::vector<std::string> answers;
};

using CdpChannelX11 = real_view::RealView;

TEST_F(CdpChannelX11, ThePreparationInstallsTheRuntimeAndItsFirstCallAnswersAWireAgainAfterANavigation) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/one", std::string(kArticle));
  server.page("/two", "<!doctype html><title>Two</title><h1>Evening news</h1>");
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();

  std::vector<std::string> world_names;
  for (const auto& [path, heading, generation] :
       {std::tuple{"/one", "Morning news", 1}, std::tuple{"/two", "Evening news", 2}}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(navigate_and_wait(*view, server.url(path)));
    auto owner = std::make_shared<ObservingOwner>(generation);
    ASSERT_TRUE(owner->pending);
    auto channel = std::make_shared<engine::CdpChannel>(view, owner, *loop);
    ASSERT_TRUE(engine::start_cdp_preparation(channel, 20s));
    world_names.push_back(channel->cell().try_borrow()->world_name);
    ASSERT_TRUE(wait([&] { return !owner->answers.empty() || !owner->failures.empty(); }));
    ASSERT_TRUE(owner->failures.empty());
    const auto state = *channel->cell().try_borrow();
    EXPECT_TRUE(state.prepared);
    EXPECT_FALSE(state.runtime_enabled);
    EXPECT_FALSE(state.subscription);

    const auto value = engine::read_semantic_answer(owner->answers[0], 524'288);
    ASSERT_TRUE(value) << owner->answers[0].substr(0, 300);
    const auto frame = read_runtime_reply(*owner->pending, *value);
    ASSERT_TRUE(frame) << value->substr(0, 300);
    EXPECT_NE(value->find(heading), std::string::npos);
    EXPECT_EQ(value->find("main world only"), std::string::npos);
  }
  ASSERT_EQ(world_names.size(), 2U);
  EXPECT_NE(world_names[0], world_names[1]);
  for (const std::string& name : world_names) EXPECT_TRUE(name.starts_with(engine::kWorldNamePrefix)) << name;
}

// A later semantic call on the prepared world awaits the recorder's promise: an image of another origin served
// without CORS headers is not read, and the recorder offers a crop of the view instead of the image's bytes.
TEST_F(CdpChannelX11, ALaterCallAwaitsTheRecorderWhichDoesNotReadAnotherOriginsImage) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  std::vector<std::uint8_t> rgba(64 * 48 * 4, 0xC0);
  nomvel::platform::ServedRoute route;
  route.headers = {{"Content-Type", "image/png"}};
  route.body = nomvel::image::encode_png_rgba(rgba, 64, 48).value();
  server.route("/elsewhere.png", route);
  server.page("/card", "<!doctype html><article><h2>Elsewhere</h2><img src='" +
                           server.url("localhost", "/elsewhere.png") + "' width=200 height=150></article>");
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/card")));
  ASSERT_TRUE(wait([&] { return evaluate(*view, "[...document.images].every((i)=>i.complete)") == "true"; }));

  auto owner = std::make_shared<ObservingOwner>(1);
  auto channel = std::make_shared<engine::CdpChannel>(view, owner, *loop);
  ASSERT_TRUE(engine::start_cdp_preparation(channel, 20s));
  ASSERT_TRUE(wait([&] { return !owner->answers.empty() || !owner->failures.empty(); }));
  ASSERT_TRUE(owner->failures.empty());
  const auto observed = engine::read_semantic_answer(owner->answers[0], 524'288);
  ASSERT_TRUE(observed);
  const Json wire = Json::parse(*observed, nullptr, false);
  ASSERT_TRUE(wire.contains("m")) << observed->substr(0, 300);
  const Json& media = wire.at("m").at(0);
  const auto command = engine::record_media_command(
      engine::MediaNodeRef{1, 1, media.at("k").get<std::uint64_t>(), media.at("r").at(0).get<std::uint64_t>()},
      false, engine::kMediaCommandFetch, 1'000);
  ASSERT_TRUE(command);
  std::string unique = channel->cell().try_borrow()->unique_id;
  // The fetch answers a promise: the call awaits it.
  Json arguments = Json::array({Json{{"value", command->text}}});
  ASSERT_TRUE(engine::send_cdp_request(
      channel, engine::PreparationStep::SemanticCall,
      engine::page_runtime_call(unique, engine::kPageRuntimeInvokeDeclaration, arguments.dump())));
  ASSERT_TRUE(wait([&] { return owner->answers.size() == 2 || !owner->failures.empty(); }));
  ASSERT_TRUE(owner->failures.empty());
  const auto answered = engine::read_semantic_answer(owner->answers[1], 524'288);
  ASSERT_TRUE(answered) << owner->answers[1].substr(0, 300);
  const Json answer = Json::parse(*answered, nullptr, false);
  // Its bytes are never read: the recorder falls back to a crop of the view where the image is shown.
  EXPECT_EQ(answer.value("s", ""), "crop") << *answered;
  EXPECT_FALSE(answer.contains("bytes")) << *answered;
}

}  // namespace cdp_channel_x11_test
