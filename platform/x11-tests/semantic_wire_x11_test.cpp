// The observation command and the semantic wire between the native side and a real page: the command is handed to
// a function in an isolated world of the page through the DevTools pass-through, and the string it returns is what
// the native side reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_wire_reader.hpp"
#include "nomvel/engine/isolated_helper.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace semantic_wire_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using namespace nomvel::agentic::observation;
using Json = nlohmann::json;

constexpr std::string_view kRuntimeGlobal = "__calvornSemanticRuntimeV1";
constexpr std::string_view kRuntimeMissing =
    "the page runtime bundle (issue 277, \"Page model: the page runtime bundle\") is not built yet";
constexpr std::size_t kProtocolAnswerLimit = 2 * kMaxSemanticWireBytes;

// Answers each command with the numbers it was asked, the document's title as a heading and whether the page's own
// scripts can be seen: enough to show that the command arrives whole and the reply comes back whole, not a runtime.
constexpr std::string_view kEchoWorldScript =
    "globalThis.__calvornSemanticRuntimeV1 = { invoke(line) {"
    "  const c = JSON.parse(line);"
    "  if (c.s.k !== 'initial') return 'E1:unsupported_scope';"
    "  return JSON.stringify({v: 1, i: c.i, g: c.g, c: 'complete', n: ["
    "    {k: 1, r: 'document'},"
    "    {k: 2, p: 0, r: 'heading', l: 1, n: document.title},"
    "    {k: 3, p: 0, r: 'paragraph', t: typeof window.pageSecret + ' ' + line.length}]});"
    "} };";

PageContextIdentity test_identity() {
  PageContextIdentity identity{.key = {}, .frame_number = kTopFrameNumber, .second_frame_number = 10,
                               .origin = *nomvel::url::parse("http://127.0.0.1/"), .trust = PageTrust::Same};
  identity.key.ids[0][0] = 1;
  identity.key.kind = 1;
  return identity;
}

SemanticReadRequest initial_read(const PageContextIdentity& identity) {
  SemanticReadRequest request;
  request.context = identity.key;
  request.caps = ReadCaps{.text_bytes = 131'072, .nodes = 512, .flags = 0};
  return request;
}

RuntimeReadBudget budget(std::uint32_t wire_bytes = 262'144, bool link_queries = false) {
  return RuntimeReadBudget{.nodes = 512,
                           .text_bytes = 131'072,
                           .wire_bytes = wire_bytes,
                           .visits = 32'768,
                           .geometry = true,
                           .link_queries = link_queries};
}

struct PageWorld : nomvel::platform::real_view::RealView {
  std::unique_ptr<nomvel::platform::LoopbackServer> server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  std::optional<std::int64_t> context;

  void SetUp() override {
    RealView::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server = std::make_unique<nomvel::platform::LoopbackServer>();
    ASSERT_TRUE(server->listening());
    controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
  }
  void TearDown() override {
    if (controller) controller->Close();
    view.reset();
    controller.reset();
    server.reset();
    RealView::TearDown();
  }

  void open(const std::string& url) { ASSERT_TRUE(navigate_and_wait(*view, url)) << url; }

  // Places `script` in a fresh isolated world of the main frame; it must leave the runtime's global behind.
  void place_world(std::string_view script) {
    bool answered = false;
    const std::string check = std::string("return typeof globalThis.") + std::string(kRuntimeGlobal) +
                              " === 'object' ? 'placed' : 'missing';}";
    ASSERT_TRUE(nomvel::engine::place_isolated_helper(
        view,
        nomvel::engine::IsolatedHelperPlacement{.world_prefix = "nomvel-semantic-",
                                                .install_declaration =
                                                    nomvel::engine::isolated_helper_declaration(script, check),
                                                .installed = "placed",
                                                .answer_limit = kProtocolAnswerLimit,
                                                .still_wanted = {},
                                                .world_name = {}},
        [&](std::optional<std::int64_t> placed) {
          context = placed;
          answered = true;
        }));
    ASSERT_TRUE(wait([&] { return answered; }));
    ASSERT_TRUE(context) << "the world was not placed";
  }

  // The runtime's answer to one command line, as the string result of the call in its world.
  std::string invoke(const std::string& command) {
    const Json params{{"executionContextId", *context},
                      {"functionDeclaration",
                       "function(line) { return globalThis." + std::string(kRuntimeGlobal) + ".invoke(line); }"},
                      {"arguments", Json::array({Json{{"value", command}}})},
                      {"returnByValue", true}};
    std::optional<std::string> answer;
    EXPECT_EQ(view->CallDevToolsProtocolMethod("Runtime.callFunctionOn", params.dump(),
                                               [&](Hr hr, std::string json) { answer = hr.succeeded() ? json : ""; }),
              S_OK);
    EXPECT_TRUE(wait([&] { return answer.has_value(); }));
    const Json parsed = Json::parse(answer.value_or(""), nullptr, false);
    if (!parsed.is_object() || parsed.contains("exceptionDetails")) {
      ADD_FAILURE() << "the call failed: " << answer.value_or("no answer");
      return {};
    }
    const Json& result = parsed["result"];
    EXPECT_EQ(result.value("type", ""), "string") << answer.value_or("");
    return result.value("value", std::string());
  }
};

TEST_F(PageWorld, TheCommandReachesAnIsolatedWorldAndItsStringAnswerIsRead) {
  server->page("/title.html",
               "<!doctype html><title>Schuhe \xC3\xBC\xE2\x82\xAC</title><script>window.pageSecret = 1;</script>"
               "<p>page</p>");
  open(server->url("/title.html"));
  place_world(kEchoWorldScript);
  // The page's own scripts see nothing of the world's.
  EXPECT_EQ(evaluate(*view, "typeof window." + std::string(kRuntimeGlobal)), "\"undefined\"");

  const PageContextIdentity identity = test_identity();
  const auto pending = encode_observation_request(initial_read(identity), identity, 41, 9, budget());
  ASSERT_TRUE(pending);
  auto frame = read_runtime_reply(*pending, invoke(pending->command));
  ASSERT_TRUE(frame) << static_cast<int>(frame.error().kind) << " " << static_cast<int>(frame.error().code);
  EXPECT_EQ(frame->invocation, 41u);
  EXPECT_EQ(frame->generation, 9u);
  ASSERT_EQ(frame->nodes.size(), 3u);
  EXPECT_EQ(frame->nodes[1].name, "Schuhe \xC3\xBC\xE2\x82\xAC");
  EXPECT_EQ(frame->nodes[2].text, "undefined " + std::to_string(pending->command.size()));
  EXPECT_TRUE(pair_reply_with_request(PendingReplyIdentity{identity, 41, 9}, std::move(frame)));

  // A fault word comes back as the fault, and an answer of another command's numbers is refused by the reader.
  SemanticReadRequest scoped = initial_read(identity);
  scoped.scope = ScopeKind::Subtree;
  scoped.anchor = AnchorRef{.target = NodeTarget{.identity = identity, .generation = 9, .runtime_key = 2, .ref = 2,
                                                 .operations = 0},
                            .observation_invocation = 41,
                            .observation_generation = 9};
  const auto subtree = encode_observation_request(scoped, identity, 42, 10, budget());
  ASSERT_TRUE(subtree);
  EXPECT_EQ(read_runtime_reply(*subtree, invoke(subtree->command)).error(),
            (ReplyRefusal{ReplyRefusalKind::Fault, static_cast<std::uint8_t>(RuntimeFault::UnsupportedScope)}));
  const auto other = encode_observation_request(initial_read(identity), identity, 43, 11, budget());
  ASSERT_TRUE(other);
  EXPECT_EQ(read_runtime_reply(*other, invoke(pending->command)).error(),
            (ReplyRefusal{ReplyRefusalKind::WireRefused, static_cast<std::uint8_t>(SemanticWireError::Invocation)}));
}

// The cases of the page runtime itself: each reply of the runtime, installed as the engine installs it and invoked
// with the encoded command, is accepted by the reader with the completeness word the page calls for.
struct PageRuntime : PageWorld {
  void SetUp() override {
    // The engine installs the runtime from its bundle; until the bundle exists there is nothing to install.
    GTEST_SKIP() << kRuntimeMissing;
  }

  // Opens the page, installs the runtime and reads one initial observation under `asked`.
  SemanticFrame observe(const std::string& page, const RuntimeReadBudget& asked) {
    open(page);
    const PageContextIdentity identity = test_identity();
    const auto pending = encode_observation_request(initial_read(identity), identity, 1, 1, asked);
    EXPECT_TRUE(pending);
    const std::string answer = invoke(pending.value().command);
    EXPECT_LE(answer.size(), asked.wire_bytes);
    auto frame = read_runtime_reply(*pending, answer);
    EXPECT_TRUE(frame) << static_cast<int>(frame.error().kind) << " " << static_cast<int>(frame.error().code);
    return std::move(frame).value();
  }
  std::string serve(const std::string& path, const std::string& body) {
    server->page(path, "<!doctype html><meta charset=utf-8><title>t</title>" + body);
    return server->url(path);
  }
};

std::string repeated(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST_F(PageRuntime, BudgetsGiveTheirCompletenessWords) {
  const SemanticFrame list = observe(serve("/list.html", "<ul>" + repeated("<li>item</li>", 700) + "</ul>"), budget());
  EXPECT_EQ(list.completeness, Completeness::TruncatedNodes);
  EXPECT_EQ(list.nodes.size(), 512u);

  const SemanticFrame text =
      observe(serve("/text.html", repeated("<p>" + std::string(1024, 'w') + "</p>", 140)), budget());
  EXPECT_EQ(text.completeness, Completeness::TruncatedText);

  const SemanticFrame deep =
      observe(serve("/deep.html", repeated("<ul><li>", 40) + "leaf" + repeated("</li></ul>", 40)), budget());
  EXPECT_EQ(deep.completeness, Completeness::TruncatedDepth);

  const SemanticFrame wire = observe(serve("/wire.html", repeated("<p>paragraph</p>", 200)), budget(1024));
  EXPECT_EQ(wire.completeness, Completeness::TruncatedWire);
}

TEST_F(PageRuntime, SecretsAndAddressesAreKeptBack) {
  const std::string form = serve("/form.html",
                                 "<form><label>Password <input type=password value=hunter2></label>"
                                 "<label>Card number <input value=4111111111111111></label></form>"
                                 "<a href='/p?q=shoes'>shoes</a><a href='/p?token=x'>account</a>");
  for (const bool link_queries : {true, false}) {
    const SemanticFrame frame = observe(form, budget(262'144, link_queries));
    std::size_t secret_fields = 0;
    for (const SemanticNode& node : frame.nodes) {
      if (node.role == SemanticRole::Password || node.role == SemanticRole::Textbox) {
        EXPECT_EQ(node.sensitivity, Sensitivity::Secret);
        EXPECT_EQ(node.value, NodeValue(RedactedValue{}));
        ++secret_fields;
      }
      if (node.role != SemanticRole::Link) continue;
      if (!link_queries) {
        EXPECT_EQ(node.destination, std::nullopt) << node.text.value_or("");
      } else if (node.text == "shoes") {
        ASSERT_TRUE(node.destination);
        EXPECT_EQ(node.destination->query(), std::optional<std::string_view>("q=shoes"));
      } else {
        ASSERT_TRUE(node.destination);
        EXPECT_EQ(node.destination->query(), std::nullopt);
      }
    }
    EXPECT_EQ(secret_fields, 2u);
  }
}

TEST_F(PageRuntime, InvisibleCharactersAreLeftOutAndFramesAreBoundaries) {
  // A refusal here is the runtime's fault: the reader's character test is not relaxed for it.
  const SemanticFrame text = observe(
      serve("/invisible.html", "<p>soft\xC2\xADhyphen zero\xE2\x80\x8Bwidth mark\xE2\x80\x8E bom\xEF\xBB\xBF</p>"),
      budget());
  EXPECT_EQ(text.completeness, Completeness::Complete);

  // Another site than the top document's (so in a process of its own): the loopback server listens on 127.0.0.1
  // only, which "localhost" names as another site.
  server->page("/child.html", "<!doctype html><p>child</p>");
  const SemanticFrame framed = observe(
      serve("/framed.html", "<iframe src='" + server->url("localhost", "/child.html") + "'></iframe>"), budget());
  bool boundary = false;
  for (const SemanticNode& node : framed.nodes) boundary = boundary || node.role == SemanticRole::FrameBoundary;
  EXPECT_TRUE(boundary);
}

}  // namespace semantic_wire_x11_test
