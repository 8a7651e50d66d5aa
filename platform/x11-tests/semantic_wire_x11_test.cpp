// The observation command and the semantic wire between the native side and a real page: the command is handed to
// a function in an isolated world of the page through the DevTools pass-through, and the string it returns is what
// the native side reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../nomvel-agentic/tests/observation/keyed_approval_checks.hpp"
#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_action_verification.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/agentic/observation/semantic_change_watch.hpp"
#include "nomvel/agentic/observation/semantic_diff.hpp"
#include "nomvel/agentic/observation/semantic_wire_reader.hpp"
#include "nomvel/engine/agent_cdp_session.hpp"
#include "nomvel/engine/isolated_helper.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"
#include "self_signed_server.hpp"

namespace semantic_wire_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using namespace nomvel::agentic::observation;
using Json = nlohmann::json;

constexpr std::string_view kRuntimeGlobal = "__calvornSemanticRuntimeV1";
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
    const std::string check = std::string("return typeof globalThis.") + std::string(kRuntimeGlobal) +
                              " === 'object' ? 'placed' : 'missing';}";
    place_declaration(nomvel::engine::isolated_helper_declaration(script, check), "placed");
  }
  // Runs `declaration` in a fresh isolated world of the main frame; it must answer `installed`.
  void place_declaration(std::string declaration, std::string_view installed) {
    bool answered = false;
    context.reset();
    ASSERT_TRUE(nomvel::engine::place_isolated_helper(
        view,
        nomvel::engine::IsolatedHelperPlacement{.world_prefix = "nomvel-semantic-",
                                                .install_declaration = std::move(declaration),
                                                .installed = installed,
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

  // The string that `declaration` returns when called in the world with `arguments`.
  std::string call(const std::string& declaration, const std::vector<std::string>& arguments = {},
                   bool await_promise = false) {
    Json values = Json::array();
    for (const std::string& argument : arguments) values.push_back(argument);
    return call_with(declaration, std::move(values), await_promise);
  }
  // The same with arguments of any JSON type.
  std::string call_with(const std::string& declaration, const Json& arguments, bool await_promise = false) {
    Json values = Json::array();
    for (const Json& argument : arguments) values.push_back(Json{{"value", argument}});
    const Json params{{"executionContextId", *context}, {"functionDeclaration", declaration},
                      {"arguments", values}, {"returnByValue", true}, {"awaitPromise", await_promise}};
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

  // The runtime's answer to one command line, as the string result of the call in its world.
  std::string invoke(const std::string& command) {
    return call("function(line) { return globalThis." + std::string(kRuntimeGlobal) + ".invoke(line); }", {command});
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
// with the encoded command, is accepted by the reader with the completeness word the page calls for. Every command
// and reply read here is written as a pair to the folder NOMVEL_SEMANTIC_GOLDENS names, when it names one: those
// pairs are the engine's samples of the wire that the reader's own tests read.
struct PageRuntime : PageWorld {
  std::uint64_t generation = 0;
  std::size_t kept = 0;

  void install() { place_declaration(nomvel::engine::page_runtime_install_declaration(), "I1"); }
  void open_installed(const std::string& page) {
    open(page);
    install();
  }

  void keep_pair(const std::string& command, const std::string& reply) {
    const char* folder = std::getenv("NOMVEL_SEMANTIC_GOLDENS");
    if (folder == nullptr || *folder == '\0' || reply.starts_with("E1:")) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path base =
        std::filesystem::path(folder) / (std::string(info->name()) + "_" + std::to_string(++kept));
    std::ofstream(base.string() + ".command", std::ios::binary) << command;
    std::ofstream(base.string() + ".reply", std::ios::binary) << reply;
  }

  // One observation of the open page in the installed world: the reader's frame and the reply as sent.
  struct Observed {
    SemanticFrame frame;
    Json raw;
  };
  std::optional<Observed> read(const SemanticReadRequest& request, const RuntimeReadBudget& asked,
                               std::uint64_t invocation = 1) {
    const PageContextIdentity identity = test_identity();
    const auto pending = encode_observation_request(request, identity, invocation, ++generation, asked);
    EXPECT_TRUE(pending);
    if (!pending) return std::nullopt;
    const std::string answer = invoke(pending->command);
    EXPECT_LE(answer.size(), asked.wire_bytes);
    auto frame = read_runtime_reply(*pending, answer);
    EXPECT_TRUE(frame) << static_cast<int>(frame.error().kind) << " " << static_cast<int>(frame.error().code) << " "
                       << answer.substr(0, 200);
    if (!frame) return std::nullopt;
    keep_pair(pending->command, answer);
    return Observed{std::move(frame).value(), Json::parse(answer)};
  }
  std::optional<Observed> read_initial(const RuntimeReadBudget& asked = budget()) { return read(initial_read(test_identity()), asked); }
  // A scoped read anchored at `node` of the last observation.
  std::optional<Observed> read_scoped(ScopeKind scope, const SemanticNode& node, std::string query = {}) {
    return read(scoped_request(scope, node, std::move(query)), budget());
  }
  SemanticReadRequest scoped_request(ScopeKind scope, const SemanticNode& node, std::string query = {}) {
    const PageContextIdentity identity = test_identity();
    SemanticReadRequest request = initial_read(identity);
    request.scope = scope;
    request.query = std::move(query);
    request.bytes_before = 64;
    request.bytes_after = 64;
    request.anchor = AnchorRef{.target = NodeTarget{.identity = identity, .generation = generation,
                                                    .runtime_key = node.runtime_key, .ref = node.ref,
                                                    .operations = node.operations},
                               .observation_invocation = 1,
                               .observation_generation = generation};
    return request;
  }
  // The scoped command's reply as it came (a fault word or a wire), the generation moved on as the encoder needs.
  std::string ask_scoped(ScopeKind scope, const SemanticNode& node) {
    const PageContextIdentity identity = test_identity();
    const auto pending = encode_observation_request(scoped_request(scope, node), identity, 1, ++generation, budget());
    EXPECT_TRUE(pending);
    return pending ? invoke(pending->command) : std::string();
  }

  // One initial look of the open page as an observation, numbered `invocation` and the next generation.
  SemanticObservation look(std::uint64_t invocation) {
    const PageContextIdentity identity = test_identity();
    SemanticReadRequest request = initial_read(identity);
    request.invocation = invocation;
    request.generation = ++generation;
    request.chain[0] = invocation;
    const auto pending = encode_observation_request(request, identity, invocation, generation, budget());
    EXPECT_TRUE(pending);
    if (!pending) return {};
    auto frame = read_runtime_reply(*pending, invoke(pending->command));
    EXPECT_TRUE(frame);
    if (!frame) return {};
    auto partial = bind_observation_to_context(std::move(request), std::move(*frame));
    EXPECT_TRUE(partial);
    if (!partial) return {};
    auto observation = assemble_observation(std::move(*partial));
    EXPECT_TRUE(observation);
    return observation ? std::move(*observation) : SemanticObservation{};
  }

  // Opens the page, installs the runtime and reads one initial observation under `asked`.
  SemanticFrame observe(const std::string& page, const RuntimeReadBudget& asked) {
    open_installed(page);
    return read_initial(asked).value().frame;
  }
  std::string serve(const std::string& path, const std::string& body) {
    server->page(path, "<!doctype html><meta charset=utf-8><title>t</title>" + body);
    return server->url(path);
  }

  // An action prepared and approved on a look of the page, sent to the runtime as one command, and its answer.
  struct Sent {
    PendingAction pending;
    std::string reply;
    ApprovalProof proof;
  };
  // The command of `payload` prepared on `seen` and approved on `seen`'s frame, as the native side writes it.
  std::optional<Sent> command_for(const SemanticObservation& seen, PageActionPayload payload,
                                  ActionVerification verification, ActionEffect effect,
                                  WaitCondition wait = WaitCondition::of(WaitKind::Immediate),
                                  bool dialog_watch = false, bool quiet = false) {
    const std::vector<PageContextIdentity> identities{test_identity()};
    auto proposal = assemble_page_action(std::move(payload), effect, wait, verification, 1'000);
    EXPECT_TRUE(proposal);
    if (!proposal) return std::nullopt;
    auto batch = prepare_semantic_action(seen.header.invocation, seen, identities, {std::move(*proposal)});
    EXPECT_TRUE(batch) << int{batch.error().kind};
    if (!batch) return std::nullopt;
    const auto approval = prepare_approval(batch->actions[0], seen.snapshot.frames[0]);
    EXPECT_TRUE(approval) << int{approval.error()};
    if (!approval) return std::nullopt;
    auto pending = encode_action_request(action_to_send(*approval, dialog_watch, quiet, 0, quiet ? 1'000 : 0));
    EXPECT_TRUE(pending) << int{pending.error()};
    if (!pending) return std::nullopt;
    EXPECT_LE(pending->command.size(), kMaxActionCommandBytes);
    return Sent{std::move(*pending), {}, approval->proof};
  }
  // The same command sent to the runtime, changed by `edit` when one is given (the native side never writes such
  // commands: they stand for a page or a peer that does), with the runtime's answer.
  std::optional<Sent> act(const SemanticObservation& seen, PageActionPayload payload, ActionVerification verification,
                          ActionEffect effect, const std::function<void(Json&)>& edit = {},
                          WaitCondition wait = WaitCondition::of(WaitKind::Immediate)) {
    auto sent = command_for(seen, std::move(payload), verification, effect, wait);
    if (!sent) return std::nullopt;
    if (edit) {
      Json command = Json::parse(sent->pending.command);
      edit(command);
      sent->pending.command = command.dump();
    }
    sent->reply = invoke(sent->pending.command);
    EXPECT_LE(sent->reply.size(), kMaxActionReplyBytes);
    return sent;
  }
  static std::optional<std::uint8_t> fault_of(const Sent& sent) {
    const ActionVerdict verdict = action_verdict_from_relay(sent.pending, sent.reply);
    if (const auto* code = std::get_if<std::uint8_t>(&verdict)) return *code;
    return std::nullopt;
  }
  static std::optional<RuntimeActionEvidence> evidence_of(const Sent& sent) {
    const ActionVerdict verdict = action_verdict_from_relay(sent.pending, sent.reply);
    if (const auto* evidence = std::get_if<RuntimeActionEvidence>(&verdict)) return *evidence;
    return std::nullopt;
  }
};

const SemanticNode* first_of(const SemanticFrame& frame, SemanticRole role, std::size_t skip = 0) {
  for (const SemanticNode& node : frame.nodes) {
    if (node.role == role && skip-- == 0) return &node;
  }
  return nullptr;
}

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

  // The node budget ends a page of 600 small records although the wire has room for many more.
  const SemanticFrame small = observe(serve("/small.html", repeated("<p>a</p>", 600)), budget());
  EXPECT_EQ(small.completeness, Completeness::TruncatedNodes);
  EXPECT_EQ(small.nodes.size(), 512u);

  // A page whose first record alone (a name of 512 quotation marks, each written as two bytes) passes the wire.
  server->page("/quotes.html", "<!doctype html><title>" + repeated("&quot;", 600) + "</title><p>a</p>");
  open_installed(server->url("/quotes.html"));
  const PageContextIdentity identity = test_identity();
  const auto pending = encode_observation_request(initial_read(identity), identity, 1, ++generation, budget(1024));
  ASSERT_TRUE(pending);
  EXPECT_EQ(invoke(pending->command), "E1:output_limit");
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


constexpr std::string_view kInitialCommand =
    R"({"v":1,"i":1,"g":5,"s":{"k":"initial"},"b":{"n":512,"t":131072,"w":262144,"x":32768,"geo":true}})";

std::string with_budget(std::string_view budget_json) {
  return R"({"v":1,"i":1,"g":5,"s":{"k":"initial"},"b":)" + std::string(budget_json) + "}";
}
std::string with_scope(std::string_view scope_json) {
  return R"({"v":1,"i":1,"g":5,"s":)" + std::string(scope_json) +
         R"(,"b":{"n":512,"t":131072,"w":262144,"x":32768,"geo":true}})";
}

TEST_F(PageRuntime, TheInstallIsFixedOnceAndUnbentByTheWorld) {
  open_installed(serve("/install.html", "<h1>Shoes</h1><p>Trail shoes for wet ground.</p>"));
  const std::string declaration = nomvel::engine::page_runtime_install_declaration();
  EXPECT_EQ(call("function(){globalThis.kept=[__calvornSemanticRuntimeV1,__calvornRecordMediaV1,"
                 "__calvornPixelPrivacyV1];return 'kept';}"),
            "kept");
  EXPECT_EQ(call(declaration), "I1");
  EXPECT_EQ(call("function(){const k=globalThis.kept;const d=(n)=>Object.getOwnPropertyDescriptor(globalThis,n);"
                 "const fixed=(n)=>!d(n).writable&&!d(n).configurable&&!d(n).enumerable&&Object.isFrozen(d(n).value);"
                 "return k[0]===__calvornSemanticRuntimeV1&&k[1]===__calvornRecordMediaV1&&"
                 "k[2]===__calvornPixelPrivacyV1&&fixed('__calvornSemanticRuntimeV1')&&"
                 "fixed('__calvornRecordMediaV1')&&fixed('__calvornPixelPrivacyV1')&&"
                 "Object.isFrozen(k[0].invoke)?'same':'other';}"),
            "same");

  // The world's platform functions replaced after the install: the runtime answers as before.
  const std::string observed = invoke(std::string(kInitialCommand));
  const std::string proof = invoke("P1:privacy");
  ASSERT_TRUE(observed.starts_with("{\"v\":1")) << observed;
  EXPECT_EQ(call("function(){JSON.stringify=()=>'{}';JSON.parse=()=>({});globalThis.fetch=()=>Promise.reject(1);"
                 "globalThis.getComputedStyle=()=>({display:'none'});"
                 "Element.prototype.getBoundingClientRect=()=>({left:0,top:0,right:0,bottom:0,width:0,height:0});"
                 "return 'bent';}"),
            "bent");
  EXPECT_EQ(invoke(std::string(kInitialCommand)), observed);
  EXPECT_EQ(invoke("P1:privacy"), proof);

  // A world holding a writable global of that name before the install: the install leaves it and fails its check.
  place_world(kEchoWorldScript);
  EXPECT_EQ(call(declaration), "F1");

  // A handler that the page's own scripts offer in the main world is not the world's: no pull loop starts.
  server->page("/channel.html",
               "<!doctype html><script>window.pulled=0;window.webkit={messageHandlers:{calvornSemanticRuntimeV1:"
               "{postMessage(m){window.pulled++;return Promise.resolve('S1');}}}};</script><p>channel</p>");
  open_installed(server->url("/channel.html"));
  EXPECT_EQ(invoke("H1:survey"), "E1:survey");
  EXPECT_EQ(evaluate(*view, "window.pulled"), "0");

  // A handler of the world's own: the runtime pulls a request, posts its result and stops when told.
  const std::string handler =
      "globalThis.posted=[];const asked=[" + Json(std::string(kInitialCommand)).dump() + ",'S1'];"
      "globalThis.webkit={messageHandlers:{calvornSemanticRuntimeV1:{postMessage(m){posted.push(m.slice(0,12));"
      "return Promise.resolve(m==='P1'?asked.shift():'A1');}}}};";
  place_declaration("function(){" + handler + "return 'ready';}", "ready");
  EXPECT_EQ(call(declaration), "I1");
  EXPECT_EQ(call("function(){return new Promise((r)=>setTimeout(()=>r(JSON.stringify(posted)),100));}", {}, true),
            R"(["P1","R1:{\"v\":1,\"i","P1"])");
}

TEST_F(PageRuntime, RequestsOutsideTheirBoundsAreRefused) {
  open_installed(serve("/requests.html",
                       "<section aria-label=Shop><h2>Boots</h2><table><tr><td>Size</td><td>42</td></tr></table>"
                       "<p>Leather boots.</p></section>"));
  const auto first = read_initial();
  ASSERT_TRUE(first);
  const SemanticNode* section = first_of(first->frame, SemanticRole::Landmark);
  const SemanticNode* heading = first_of(first->frame, SemanticRole::Heading);
  ASSERT_TRUE(section && heading);
  const std::string a = std::to_string(section->runtime_key);

  std::string longest(kInitialCommand);
  longest.resize(17'707, ' ');
  std::string over = longest + " ";
  const struct {
    std::string command;
    std::string answer;  // the fault, or "{" for a snapshot
  } rows[] = {
      {longest, "{"},
      {over, "E1:invalid_request"},
      {with_budget(R"({"n":0,"t":131072,"w":262144,"x":32768,"geo":true})"), "E1:invalid_request"},
      {with_budget(R"({"n":513,"t":131072,"w":262144,"x":32768,"geo":true})"), "E1:invalid_request"},
      {with_budget(R"({"n":512,"t":131072,"w":1023,"x":32768,"geo":true})"), "E1:invalid_request"},
      {with_budget(R"({"n":512,"t":131072,"w":262145,"x":32768,"geo":true})"), "E1:invalid_request"},
      {with_budget(R"({"n":512,"t":131072,"w":1024,"x":32768,"geo":false})"), "{"},
      {with_budget(R"({"n":512,"t":131072,"w":262144,"x":511,"geo":true})"), "E1:invalid_request"},
      {with_budget(R"({"n":512,"t":131072,"w":262144,"x":32768,"geo":true,"lu":false})"), "E1:invalid_request"},
      {with_budget(R"({"n":512,"t":131072,"w":262144,"x":32768})"), "E1:invalid_request"},
      {R"({"v":1,"i":1,"g":5,"s":{"k":"initial"},"b":{"n":1,"t":1,"w":1024,"x":1,"geo":true},"z":1})",
       "E1:invalid_request"},
      {R"({"v":2,"i":1,"g":5,"s":{"k":"initial"},"b":{"n":1,"t":1,"w":1024,"x":1,"geo":true}})",
       "E1:invalid_request"},
      {R"({"v":1,"i":0,"g":5,"s":{"k":"initial"},"b":{"n":1,"t":1,"w":1024,"x":1,"geo":true}})",
       "E1:invalid_request"},
      {with_scope(R"({"k":"text_search","a":)" + a + R"(,"q":")" + std::string(257, 'q') + "\"}"),
       "E1:invalid_request"},
      {with_scope(R"({"k":"text_search","a":)" + a + R"(,"q":")" + std::string(256, 'q') + "\"}"), "{"},
      {with_scope(R"({"k":"text_search","a":)" + a + R"(,"q":"   "})"), "E1:invalid_request"},
      {with_scope(R"({"k":"surrounding_text","a":)" + a + R"(,"p":0,"n":0})"), "E1:invalid_request"},
      {with_scope(R"({"k":"surrounding_text","a":)" + a + R"(,"p":4097,"n":4096})"), "E1:invalid_request"},
      {with_scope(R"({"k":"surrounding_text","a":)" + a + R"(,"p":4096,"n":4096})"), "{"},
      {with_scope(R"({"k":"region","a":999999})"), "E1:anchor_missing"},
      {with_scope(R"({"k":"table","a":)" + std::to_string(heading->runtime_key) + "}"), "E1:unsupported_scope"},
      {"H1:survey", "E1:survey"},
      {"not a request", "E1:invalid_request"},
  };
  for (const auto& row : rows) {
    const std::string answer = invoke(row.command);
    EXPECT_TRUE(answer.starts_with(row.answer)) << row.command.substr(0, 160) << " -> " << answer.substr(0, 80);
  }

  // The text search and the surrounding text read the texts they were asked for.
  const auto found = read_scoped(ScopeKind::TextSearch, *section, "LEATHER");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->frame.nodes.size(), 2u);
  EXPECT_EQ(found->frame.nodes[0].runtime_key, section->runtime_key);
  EXPECT_EQ(found->frame.nodes[1].text, std::optional<std::string>("Leather boots."));
  const SemanticNode* cell = first_of(first->frame, SemanticRole::Cell);
  ASSERT_TRUE(cell);
  const auto around = read_scoped(ScopeKind::SurroundingText, *cell);
  ASSERT_TRUE(around);
  bool leather = false;
  for (const SemanticNode& node : around->frame.nodes) leather = leather || node.text == "Leather boots.";
  EXPECT_TRUE(leather);

  // A request while another one runs: the survey answers later, and the observation asked meanwhile is busy.
  EXPECT_EQ(call("function(line){globalThis.__calvornHumanSurveyV1=()=>Promise.resolve('S');"
                 "const rt=globalThis.__calvornSemanticRuntimeV1;rt.invoke('H1:survey');return rt.invoke(line);}",
                 {std::string(kInitialCommand)}),
            "E1:busy");

  // The anchor hidden, then gone.
  EXPECT_EQ(evaluate(*view, "document.querySelector('section').style.display='none'"), "\"none\"");
  EXPECT_EQ(ask_scoped(ScopeKind::Region, *section), "E1:anchor_missing");
  EXPECT_EQ(evaluate(*view, "document.querySelector('section').remove(),1"), "1");
  EXPECT_EQ(ask_scoped(ScopeKind::Region, *section), "E1:anchor_missing");

  // A document still being parsed: its script is held back.
  nomvel::platform::ServedRoute script;
  script.headers = {{"Content-Type", "text/javascript"}};
  script.held = true;
  server->route("/held.js", script);
  server->page("/loading.html", "<!doctype html><p>before</p><script src=/held.js></script><p>after</p>");
  ASSERT_EQ(view->Navigate(server->url("/loading.html")), S_OK);
  ASSERT_TRUE(wait([&] { return evaluate(*view, "document.readyState + document.body?.textContent") ==
                                "\"loadingbefore\""; }));
  install();
  EXPECT_EQ(invoke(std::string(kInitialCommand)), "E1:document_loading");
  server->release();
}

TEST_F(PageRuntime, KeysStayWithTheirNodesUntilTheTableIsFull) {
  // Five regions of 511 items each, read one by one within one generation: the keys still in the document pass the
  // table's 2,048 before the fifth.
  std::string regions;
  for (int i = 0; i < 5; ++i) regions += "<section aria-label=r" + std::to_string(i) + "><ul>" +
                                         repeated("<li>x</li>", 510) + "</ul></section>";
  open_installed(serve("/regions.html", regions));
  const auto first = read_initial();
  ASSERT_TRUE(first);
  std::vector<SemanticNode> anchors;
  for (std::size_t i = 0; i < 5; ++i) {
    const SemanticNode* landmark = first_of(first->frame, SemanticRole::Landmark, i);
    ASSERT_TRUE(landmark) << i;
    anchors.push_back(*landmark);
  }
  // Every node key rises with first sight, and the same node keeps its key in the next snapshot.
  for (std::size_t i = 1; i < first->frame.nodes.size(); ++i) {
    EXPECT_GT(first->frame.nodes[i].runtime_key, first->frame.nodes[i - 1].runtime_key);
  }
  const PageContextIdentity identity = test_identity();
  const std::uint64_t scoped_generation = generation + 1;
  std::vector<std::string> answers;
  for (const SemanticNode& anchor : anchors) {
    const auto pending =
        encode_observation_request(scoped_request(ScopeKind::Region, anchor), identity, 1, scoped_generation, budget());
    ASSERT_TRUE(pending);
    answers.push_back(invoke(pending->command));
    if (answers.back().starts_with("{")) {
      auto frame = read_runtime_reply(*pending, answers.back());
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->nodes.front().runtime_key, anchor.runtime_key);
      keep_pair(pending->command, answers.back());
    }
  }
  EXPECT_TRUE(answers[0].starts_with("{"));
  EXPECT_TRUE(answers[1].starts_with("{"));
  EXPECT_TRUE(answers[2].starts_with("{"));
  EXPECT_EQ(answers[4], "E1:identity_exhausted");
  // A key resolves only while its node is in the document.
  generation = scoped_generation;
  EXPECT_EQ(evaluate(*view, "document.querySelector('section').remove(),1"), "1");
  EXPECT_EQ(ask_scoped(ScopeKind::Region, anchors[0]), "E1:anchor_missing");
}

TEST_F(PageRuntime, ElementsTakeTheRolesOfTheirKind) {
  const struct {
    std::string body;
    SemanticRole role;
    bool present;
    std::optional<std::uint8_t> level;
    std::optional<LandmarkKind> landmark;
  } rows[] = {
      {"<div tabindex=0 aria-disabled=false>Go</div>", SemanticRole::Button, true, {}, {}},
      {"<select><option>a</option><option>b</option></select>", SemanticRole::Combobox, true, {}, {}},
      {"<select size=2><option>a</option><option>b</option></select>", SemanticRole::Listbox, true, {}, {}},
      {"<input type=hidden value=x><p>x</p>", SemanticRole::Textbox, false, {}, {}},
      {"<ul role=none><li>a</li></ul>", SemanticRole::List, false, {}, {}},
      {"<input type=range>", SemanticRole::Slider, true, {}, {}},
      {"<h3>Title</h3>", SemanticRole::Heading, true, 3, {}},
      {"<article><p>story</p></article>", SemanticRole::Document, true, {}, {}},
      {"<nav><a href=/>home</a></nav>", SemanticRole::Landmark, true, {}, LandmarkKind::Navigation},
      {"<div role=treeitem>leaf</div>", SemanticRole::Option, true, {}, {}},
      {"<div aria-hidden=true><button>x</button></div><p>shown</p>", SemanticRole::Button, false, {}, {}},
  };
  int page = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const SemanticFrame frame = observe(serve("/role" + std::to_string(++page) + ".html", row.body), budget());
    // The article's record is the second document: the first is the page.
    const SemanticNode* node = first_of(frame, row.role, row.role == SemanticRole::Document ? 1 : 0);
    EXPECT_EQ(node != nullptr, row.present);
    if (node == nullptr || !row.present) continue;
    EXPECT_EQ(node->heading_level, row.level);
    if (row.landmark) EXPECT_EQ(node->landmark, *row.landmark);
  }
}

TEST_F(PageRuntime, SecretTextsAndRefusedAddressesStayInThePage) {
  const std::string long_address = "https://example.com/" + std::string(2100, 'a');
  const struct {
    std::string body;
    SemanticRole role;
    std::optional<NodeValue> value;
    Sensitivity sensitivity;
    std::string hidden;  // a text the reply must not carry
    bool link_queries;
    bool address;
  } rows[] = {
      {"<input type=password value=hunter2>", SemanticRole::Password, RedactedValue{}, Sensitivity::Secret,
       "hunter2", false, false},
      {"<label>API key <input value=abc123></label>", SemanticRole::Textbox, RedactedValue{}, Sensitivity::Secret,
       "abc123", false, false},
      {"<input autocomplete=email value=ann@example.com>", SemanticRole::Textbox, {}, Sensitivity::Sensitive, "",
       false, false},
      {"<p>-----BEGIN RSA PRIVATE KEY----- MIIEpAIBAAKCAQEA</p>", SemanticRole::Paragraph, {}, Sensitivity::Secret,
       "MIIEpAIBAAKCAQEA", false, false},
      {"<a href='https://shop.example/p'>Bearer abcdefghijklmnop</a>", SemanticRole::Link, {}, Sensitivity::Secret,
       "abcdefghijklmnop", false, false},
      {"<a href='https://shop.example/t'>eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlMTIz</a>",
       SemanticRole::Link, {}, Sensitivity::Secret, "c2lnbmF0dXJlMTIz", false, false},
      {"<a href='https://shop.example/p?q=1'>query</a>", SemanticRole::Link, {}, Sensitivity::Public, "q=1", false,
       false},
      {"<a href='https://shop.example/p?q=1'>query</a>", SemanticRole::Link, {}, Sensitivity::Public, "", true, true},
      {"<a href='https://ann@shop.example/p'>user</a>", SemanticRole::Link, {}, Sensitivity::Public, "ann@", true,
       false},
      {"<a href='" + long_address + "'>long</a>", SemanticRole::Link, {}, Sensitivity::Public, long_address, true,
       false},
      {"<a href='ftp://shop.example/p'>ftp</a>", SemanticRole::Link, {}, Sensitivity::Public, "ftp:", true, false},
      {"<a href='https://shop.example/p'>plain</a>", SemanticRole::Link, {}, Sensitivity::Public, "", false, true},
      // A value that is not plain text is withheld, and the reader treats the field as secret from then on.
      {"<input value='a\xE2\x80\x8B" "b'>", SemanticRole::Textbox, RedactedValue{}, Sensitivity::Secret, "", false,
       false},
  };
  int page = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 120));
    open_installed(serve("/secret" + std::to_string(++page) + ".html", row.body));
    const auto observed = read_initial(budget(262'144, row.link_queries));
    ASSERT_TRUE(observed);
    const SemanticNode* node = first_of(observed->frame, row.role);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->sensitivity, row.sensitivity);
    if (row.value) EXPECT_EQ(node->value, *row.value);
    if (!row.hidden.empty()) EXPECT_EQ(observed->raw.dump().find(row.hidden), std::string::npos);
    if (row.role == SemanticRole::Link) EXPECT_EQ(node->destination.has_value(), row.address);
    if (row.sensitivity == Sensitivity::Secret && row.role != SemanticRole::Password &&
        row.role != SemanticRole::Textbox) {
      EXPECT_EQ(node->text, std::optional<std::string>("[redacted]"));
    }
  }

  // A value with a carriage return. A page cannot put one into a field (its value is sanitised), so the field's value
  // is given one in the runtime's own world.
  open_installed(serve("/carriage.html", "<input value=plain>"));
  EXPECT_EQ(call("function(){Object.defineProperty(document.querySelector('input'),'value',{get(){return 'a\\rb';}});"
                 "return document.querySelector('input').value==='a\\rb'?'set':'kept';}"),
            "set");
  const auto carriage = read_initial();
  ASSERT_TRUE(carriage);
  const SemanticNode* field = first_of(carriage->frame, SemanticRole::Textbox);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->value, NodeValue(RedactedValue{}));
  EXPECT_EQ(carriage->raw.dump().find("plain"), std::string::npos);
}

// A PNG of `width` × `height`: one colour, or noise that no encoder can shrink.
std::string media_png(std::uint32_t width, std::uint32_t height, bool noise) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 0xFF);
  std::uint32_t seed = 2463534242u;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    if (i % 4 != 3) rgba[i] = noise ? static_cast<std::uint8_t>(seed) : static_cast<std::uint8_t>(i % 4 == 0 ? 200 : 40);
  }
  return nomvel::image::encode_png_rgba(rgba, width, height).value_or("");
}

struct MediaPage {
  Json snapshot;
  // The media row's key and its first name's key, by the image's position among the rows.
  std::pair<std::uint64_t, std::uint64_t> row(std::size_t index) const {
    const Json& m = snapshot.at("m").at(index);
    return {m.at("k").get<std::uint64_t>(), m.at("r").empty() ? 0 : m.at("r").at(0).get<std::uint64_t>()};
  }
};

std::string media_command(std::string_view prefix, std::uint64_t i, std::uint64_t g, std::pair<std::uint64_t, std::uint64_t> row,
                          std::string_view extra = {}) {
  return std::string(prefix) + "{\"g\":" + std::to_string(g) + ",\"i\":" + std::to_string(i) + ",\"k\":" +
         std::to_string(row.first) + ",\"n\":" + std::to_string(row.second) + std::string(extra) + "}";
}

TEST_F(PageRuntime, MediaIsFetchedCroppedOrRefusedByItsRules) {
  const std::string jpeg_header = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x07\xD0\x0B\xB8\x03\x01\x22\x00\x02\x11"
                                              "\x01\x03\x11\x01\xFF\xD9", 23);
  std::string animated = media_png(100, 80, false);
  // An animation-control chunk after the header marks the file as animated.
  animated.insert(33, std::string("\x00\x00\x00\x08" "acTL" "\x00\x00\x00\x02\x00\x00\x00\x00" "\x00\x00\x00\x00", 20));
  const auto image = [&](const std::string& path, const std::string& bytes, const std::string& type) {
    nomvel::platform::ServedRoute route;
    route.headers = {{"Content-Type", type}};
    route.body = bytes;
    server->route(path, route);
  };
  image("/plain.png", media_png(200, 150, false), "image/png");
  image("/anonymous.png", media_png(200, 150, false), "image/png");
  image("/noise.png", media_png(400, 300, true), "image/png");
  image("/animated.png", animated, "image/png");
  image("/huge.jpg", jpeg_header, "image/jpeg");
  image("/target.png", media_png(200, 150, false), "image/png");
  image("/elsewhere.png", media_png(200, 150, false), "image/png");
  server->redirect("/moved.png", "/target.png");
  const std::string cards =
      "<article><h2>Plain</h2><img src=/plain.png width=200 height=150></article>"
      "<article><h2>Noise</h2><img src=/noise.png width=200 height=150></article>"
      "<article><h2>Animated</h2><img src=/animated.png width=200 height=150></article>"
      "<article><h2>Huge</h2><img src=/huge.jpg width=200 height=150></article>"
      "<article><h2>Anonymous</h2><img crossorigin=anonymous src=/anonymous.png width=200 height=150></article>"
      "<article><h2>Moved</h2><img src=/moved.png width=200 height=150></article>"
      "<article><h2>Elsewhere</h2><img src='" + server->url("localhost", "/elsewhere.png") +
      "' width=200 height=150></article>"
      "<style>article{display:inline-block;width:240px}</style><script>document.cookie='c=1';</script>";
  open_installed(serve("/media.html", cards));
  ASSERT_TRUE(wait([&] { return evaluate(*view, "[...document.images].every((i)=>i.complete)") == "true"; }));
  const auto observed = read_initial();
  ASSERT_TRUE(observed);
  ASSERT_TRUE(observed->raw.contains("m")) << observed->raw.dump().substr(0, 300);
  const MediaPage page{observed->raw};
  ASSERT_EQ(page.snapshot.at("m").size(), 7u) << page.snapshot.at("m").dump();
  EXPECT_EQ(observed->frame.media.size(), 7u);
  const std::uint64_t i = 1, g = generation;
  const auto fetched = [&](std::size_t row, std::string_view extra = {}) {
    return Json::parse(call("function(line){return globalThis.__calvornSemanticRuntimeV1.invoke(line);}",
                            {media_command("M1:", i, g, page.row(row), extra)}, true));
  };

  const Json plain = fetched(0);
  EXPECT_EQ(plain.value("s", ""), "fetch") << plain.dump().substr(0, 200);
  EXPECT_TRUE(plain.value("bytes", "").starts_with("iVBORw0KGgo"));
  const Json noise = fetched(1);
  ASSERT_EQ(noise.value("s", ""), "fetch") << noise.dump().substr(0, 200);
  // The width of the re-encoded PNG, from its header.
  const std::string header = call("function(b){const s=atob(b);return String((s.charCodeAt(16)<<24|s.charCodeAt(17)<<16|"
                                  "s.charCodeAt(18)<<8|s.charCodeAt(19))>>>0);}",
                                  {noise.value("bytes", "")});
  EXPECT_LE(std::stoi(header), 240);
  EXPECT_NE(fetched(2).value("s", ""), "fetch");
  const Json huge = fetched(3);
  EXPECT_NE(huge.value("s", ""), "fetch");
  if (huge.value("s", "") == "unavailable") EXPECT_EQ(huge.value("f", 0), 6);
  const Json anonymous = fetched(4);
  EXPECT_EQ(anonymous.value("s", ""), "fetch") << anonymous.dump();

  // A redirect is never followed, and another origin without CORS headers is worth a retry as a public fetch.
  EXPECT_NE(fetched(5).value("s", ""), "fetch");
  EXPECT_EQ(fetched(6, ",\"p\":1,\"q\":1000").value("s", ""), "retry");

  bool saw_plain = false, saw_anonymous = false;
  for (const auto& request : server->requests()) {
    if (request.header("Accept") == "image/png,image/jpeg,image/webp" && request.path == "/plain.png") {
      saw_plain = true;
      EXPECT_EQ(request.header("Cookie"), "c=1");
    }
    if (request.header("Accept") == "image/png,image/jpeg,image/webp" && request.path == "/anonymous.png") {
      saw_anonymous = true;
      EXPECT_EQ(request.header("Cookie"), "c=1");  // same origin: sent even for an anonymous image
    }
  }
  EXPECT_TRUE(saw_plain && saw_anonymous);
  for (const auto& request : server->requests()) {
    EXPECT_FALSE(request.path == "/target.png" && request.header("Accept") == "image/png,image/jpeg,image/webp");
  }

  // Malformed commands, unknown snapshots and a second fetch while one is pending.
  const struct {
    std::string command;
    int refusal;
  } refusals[] = {
      {media_command("M1:", i, g, page.row(0), ",\"q\":1501"), 10},
      {media_command("M1:", i, g, page.row(0), ",\"p\":3,\"q\":100"), 10},
      {media_command("V1:", i, g, page.row(0), ",\"q\":100"), 10},
      {media_command("M1:", i, g, page.row(0), ",\"q\":100" + std::string(240, ' ')), 10},
      {media_command("U1:", i, g, page.row(0)), 10},  // a same-origin source has no public address
      {media_command("V1:", i + 7, g, page.row(0)), 1},
  };
  for (const auto& row : refusals) {
    const Json answer = Json::parse(invoke(row.command));
    EXPECT_EQ(answer.value("s", ""), "unavailable") << row.command;
    EXPECT_EQ(answer.value("r", 0), row.refusal) << row.command;
  }
  nomvel::platform::ServedRoute held;
  held.headers = {{"Content-Type", "image/png"}};
  held.body = media_png(200, 150, false);
  held.held = true;
  server->route("/plain.png", held);
  EXPECT_EQ(Json::parse(call("function(line){const rt=globalThis.__calvornSemanticRuntimeV1;rt.invoke(line);"
                             "return rt.invoke(line);}",
                             {media_command("M1:", i, g, page.row(0))}))
                .value("r", 0),
            11);
  server->release();
  ASSERT_TRUE(wait([&] { return Json::parse(invoke(media_command("V1:", i, g, page.row(0)))).value("r", 0) != 11; }));

  // A crop: the image shrunk below 64 pixels is refused, then the snapshots go with the page's "pagehide".
  const Json crop = Json::parse(invoke(media_command("V1:", i, g, page.row(0))));
  EXPECT_EQ(crop.value("s", ""), "crop") << crop.dump();
  EXPECT_EQ(evaluate(*view, "document.images[0].width=63"), "63");
  EXPECT_EQ(Json::parse(invoke(media_command("V1:", i, g, page.row(0)))).value("r", 0), 7);
  EXPECT_EQ(call("function(){dispatchEvent(new Event('pagehide'));return 'hidden';}"), "hidden");
  EXPECT_EQ(Json::parse(invoke(media_command("V1:", i, g, page.row(1)))).value("r", 0), 1);

  // An image still loading is listed as not loaded, and its crop is refused as incomplete.
  nomvel::platform::ServedRoute loading;
  loading.headers = {{"Content-Type", "image/png"}};
  loading.body = media_png(200, 150, false);
  loading.held = true;
  server->hold("/held-again.html", "");  // holding again after the release above
  server->route("/loading.png", loading);
  open_installed(serve("/loading.html", "<article><h2>Loading</h2></article>"));
  // Added once the page has loaded: a held image would hold the page's own load.
  EXPECT_EQ(evaluate(*view,
                     "const img=new Image(200,150);img.src='/loading.png';"
                     "document.querySelector('article').append(img),1"),
            "1");
  const auto waiting = read_initial();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->raw.contains("m")) << waiting->raw.dump().substr(0, 300);
  const MediaPage held_page{waiting->raw};
  ASSERT_EQ(held_page.snapshot.at("m").size(), 1u);
  EXPECT_EQ(held_page.snapshot.at("m").at(0).value("l", true), false);
  const Json incomplete = Json::parse(invoke(media_command("V1:", i, generation, held_page.row(0))));
  EXPECT_EQ(incomplete.value("s", ""), "unavailable") << incomplete.dump().substr(0, 200);
  EXPECT_EQ(incomplete.value("r", 0), 8);
  server->release();
}

// A JPEG of `width` × `height` in one colour: small in bytes however large it declares itself.
std::string media_jpeg(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = i % 3 == 0 ? 200 : 40;
  return nomvel::image::encode_jpeg_rgb(rgb, width, height, 50).value_or("");
}

// What a fetch sends and how far it got, one fixture page per row: the credentials follow "p" and the image's
// `crossOrigin` (seen by a second server of the same site, 127.0.0.1 at another port, so that the page's cookie would
// go to it), another origin that shows no CORS headers is read by no one and its failed fetch names its stage once
// the crop is refused too, an "https:" source of another origin is a public asset, and the size bound of the bytes
// is 2,048 pixels a side.
TEST_F(PageRuntime, MediaFetchesCarryTheirCredentialsAndNameTheStageTheyReached) {
  nomvel::platform::LoopbackServer other;
  ASSERT_TRUE(other.listening());
  const std::filesystem::path tls_folder = root / "tls";
  std::filesystem::create_directories(tls_folder);
  // Its certificate is its own making: the browser refuses it before any answer arrives.
  nomvel::platform::x11_tests::ConcurrentSelfSignedServer tls(tls_folder, "");
  ASSERT_TRUE(tls.running());
  const std::string page_origin = "http://127.0.0.1:" + std::to_string(server->port());
  const auto image = [](nomvel::platform::LoopbackServer& on, const std::string& path, std::string bytes,
                        std::string type, std::vector<std::pair<std::string, std::string>> cors = {}) {
    nomvel::platform::ServedRoute route;
    route.headers = {{"Content-Type", std::move(type)}};
    for (auto& header : cors) route.headers.push_back(std::move(header));
    route.body = std::move(bytes);
    on.route(path, route);
  };
  image(other, "/credentialed.png", media_png(200, 150, false), "image/png",
        {{"Access-Control-Allow-Origin", page_origin}, {"Access-Control-Allow-Credentials", "true"}});
  image(other, "/open.png", media_png(200, 150, false), "image/png", {{"Access-Control-Allow-Origin", "*"}});
  image(other, "/closed.png", media_png(200, 150, false), "image/png");
  const std::string wide = media_jpeg(2'048, 1'365), huge = media_jpeg(3'000, 2'000);
  ASSERT_FALSE(wide.empty() || huge.empty());
  ASSERT_LE(huge.size(), 524'288u);  // refused for its size, not for its length
  image(*server, "/wide.jpg", wide, "image/jpeg");
  image(*server, "/huge.jpg", huge, "image/jpeg");

  const struct {
    const char* name;
    std::string source;
    std::string attributes;  // of the image
    bool below_the_fold;     // so that the crop a failed fetch falls back to is refused (7) and the stage shows
    std::string prefix;
    std::string extra;                  // of the command
    Json expected;                      // the answer's fields that must hold
    std::optional<std::string> cookie;  // the Cookie header of the recorder's request at `other`, when it gets one
  } rows[] = {
      {"credentials included", other.url("/credentialed.png"), "", false, "M1:", "", Json{{"s", "fetch"}}, "c=1"},
      {"an anonymous image", other.url("/open.png"), "crossorigin=anonymous", false, "M1:", "", Json{{"s", "fetch"}},
       ""},
      {"credentials omitted for p 2", other.url("/open.png"), "", false, "M1:", ",\"p\":2,\"q\":1000",
       Json{{"s", "fetch"}}, ""},
      {"no CORS headers", other.url("/closed.png"), "", true, "M1:", "", Json{{"s", "unavailable"}, {"r", 7}, {"f", 1}},
       "c=1"},
      {"an https source's address", tls.origin() + "/asset.png", "", false, "U1:", "",
       Json{{"s", "public_asset"}, {"u", tls.origin() + "/asset.png"}}, std::nullopt},
      {"an https fetch without an answer, p 2", tls.origin() + "/asset.png", "", false, "M1:", ",\"p\":2,\"q\":1000",
       Json{{"s", "public_asset"}, {"u", tls.origin() + "/asset.png"}}, std::nullopt},
      {"2,048 pixels wide", "/wide.jpg", "", false, "M1:", "", Json{{"s", "fetch"}}, std::nullopt},
      {"3,000 by 2,000", "/huge.jpg", "", true, "M1:", "", Json{{"s", "unavailable"}, {"r", 7}, {"f", 6}},
       std::nullopt},
  };
  std::size_t number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "/roads-" + std::to_string(++number) + ".html";
    open_installed(serve(path, "<article" + std::string(row.below_the_fold ? " style='margin-top:1200px'" : "") +
                                   "><h2>Boots</h2><img src='" + row.source + "' " + row.attributes +
                                   " width=200 height=150></article><script>document.cookie='c=1';</script>"));
    ASSERT_TRUE(wait([&] { return evaluate(*view, "[...document.images].every((i)=>i.complete)") == "true"; }));
    const auto observed = read_initial();
    ASSERT_TRUE(observed);
    const MediaPage page{observed->raw};
    ASSERT_EQ(page.snapshot.value("m", Json::array()).size(), 1u) << observed->raw.dump().substr(0, 300);
    const std::size_t seen_before = other.requests().size();
    const Json answer = Json::parse(call("function(line){return globalThis.__calvornSemanticRuntimeV1.invoke(line);}",
                                         {media_command(row.prefix, 1, generation, page.row(0), row.extra)}, true),
                                    nullptr, false);
    for (const auto& [key, value] : row.expected.items()) {
      EXPECT_EQ(answer.value(key, Json()), value) << key << " in " << answer.dump().substr(0, 200);
    }
    const auto requests = other.requests();
    std::vector<std::string> cookies;
    for (std::size_t at = seen_before; at < requests.size(); ++at) {
      if (requests[at].header("Accept") == "image/png,image/jpeg,image/webp") {
        cookies.push_back(requests[at].header("Cookie"));
      }
    }
    if (row.cookie) {
      EXPECT_EQ(cookies, std::vector<std::string>{*row.cookie});
    } else {
      EXPECT_TRUE(cookies.empty());
    }
  }
}

TEST_F(PageRuntime, ThePrivacyProofIsClearOnlyForACalmPublicPage) {
  const struct {
    std::string path;
    std::string body;
    bool clear;
    bool account_free;
  } rows[] = {
      {"/calm.html", "<h1>Boots</h1><p>Leather boots in three colours.</p>", true, true},
      {"/login/calm.html", "<h1>Boots</h1>", true, false},
      {"/calm.html?token=1", "<h1>Boots</h1>", true, false},
      {"/spin.html", "<style>@keyframes s{to{transform:rotate(1turn)}}p{animation:s 1s infinite}</style><p>spin</p>",
       false, false},
      {"/frame.html", "<iframe srcdoc='<p>inner</p>'></iframe>", false, false},
      {"/key.html", "<p>ghp_abcdefghijklmnopqrstuvwxyz0123456789</p>", false, false},
      {"/shadows.html",
       "<div id=h></div><script>for(let i=0;i<257;++i){const d=document.createElement('div');"
       "d.attachShadow({mode:'open'}).innerHTML='<b>x</b>';h.append(d);}</script>",
       false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string path = row.path.substr(0, row.path.find('?'));
    server->page(path, "<!doctype html><title>t</title>" + row.body);
    open_installed(server->url(row.path));
    const Json proof = Json::parse(invoke("P1:public"));
    EXPECT_EQ(proof.value("v", 0), 1);
    EXPECT_GE(proof.value("r", 0), 1);
    EXPECT_EQ(proof.value("w", 0), 800);
    EXPECT_EQ(proof.value("c", !row.clear), row.clear) << proof.dump();
    EXPECT_EQ(proof.value("a", !row.account_free), row.account_free) << proof.dump();
    EXPECT_FALSE(Json::parse(invoke("P1:privacy")).contains("a"));
  }
  // Past 256 shadow roots the probe is exhausted for good, even once they are gone.
  EXPECT_EQ(evaluate(*view, "document.getElementById('h').remove(),1"), "1");
  EXPECT_FALSE(Json::parse(invoke("P1:privacy")).value("c", true));
  // A viewport of no size (the world's view of the window made 0 by 0): never clear.
  open_installed(serve("/no-viewport.html", "<h1>Boots</h1>"));
  EXPECT_TRUE(Json::parse(invoke("P1:privacy")).value("c", false));
  EXPECT_EQ(call("function(){for(const n of ['innerWidth','innerHeight'])Object.defineProperty(globalThis,n,{value:0});"
                 "return innerWidth+'x'+innerHeight;}"),
            "0x0");
  const Json no_viewport = Json::parse(invoke("P1:privacy"));
  EXPECT_FALSE(no_viewport.value("c", true)) << no_viewport.dump();
  EXPECT_EQ(no_viewport.value("w", -1), 0);
  // An exception inside the probe is an unclear proof, never a throw.
  open_installed(serve("/throws.html", "<input value=x>"));
  EXPECT_FALSE(Json::parse(call("function(){return __calvornPixelPrivacyV1.probe(()=>{throw new Error('x');},false);}"))
                   .value("c", true));
}

// The runtime's own keys are what an action's outcome is checked by: a checkbox clicked between two looks is found
// again in the second by its key and shows its new state, and a read-only click whose button went away still counts
// when the page's content changed. The approvals' frame checks stand here as a key lookup and a fold of the
// frame's content, as the runtime's keys make them possible.
TEST_F(PageRuntime, ActionOutcomesAreVerifiedOnTheNextLookByTheRuntimesKeys) {
  open_installed(serve("/agree.html",
                       "<label><input type=checkbox id=agree> I agree</label>"
                       "<button id=more onclick=\"this.remove();document.getElementById('out').textContent="
                       "'Shown in full'\">More</button><p id=out>Short</p>"));
  const auto before = read_initial();
  ASSERT_TRUE(before);
  const SemanticNode* box = first_of(before->frame, SemanticRole::Checkbox);
  const SemanticNode* more = first_of(before->frame, SemanticRole::Button);
  ASSERT_TRUE(box && more);
  EXPECT_EQ(box->states & kStateChecked, 0);
  const approval_testing::KeyedApprovalChecks checks;

  // The approval of a click on `node`, verified by `verification`, given on the first look.
  const auto approval_of = [&](const SemanticNode& node, nomvel::agentic::wires::VerificationWire verification) {
    const PageContextIdentity identity = test_identity();
    ApprovalFacts approval{.action = ActionIdentity{.digest = {},
                                                    .page = identity.key,
                                                    .target = NodeTarget{.identity = identity,
                                                                         .generation = before->frame.generation,
                                                                         .runtime_key = node.runtime_key,
                                                                         .ref = node.ref,
                                                                         .operations = node.operations},
                                                    .target_value = std::nullopt,
                                                    .action_number = 1,
                                                    .kind = ActionKind::Click},
                           .bound_identity = identity};
    approval.action.digest[0] = static_cast<std::uint8_t>(node.ref);
    approval.verification = std::move(verification);
    approval.frame_invocation = before->frame.invocation;
    approval.frame_generation = before->frame.generation;
    approval.frame_digest = checks.frame_content_digest(before->frame);
    return approval;
  };
  // The action settles: a quiet wait of 2,000 ms registered at 0 ends at 2,000.
  const auto settled = [&](const ApprovalFacts& approval, std::uint64_t ids) {
    SettleCoordinator coordinator;
    const auto ticket = register_settle_entry(
        coordinator, SettleEntry{.action = approval.action,
                                 .first_id = ids,
                                 .second_id = ids + 1,
                                 .wait_id = ids + 1,
                                 .wait = SettleWait{.condition = kWaitMutationQuiet, .quiet_millis = 2'000},
                                 .started_at = 0,
                                 .deadline = 5'000,
                                 .last_mutation = 0,
                                 .status = SettleCode::Waiting,
                                 .settled_at = std::nullopt,
                                 .evidence = {}});
    auto answer = settle_on_deadline(coordinator, std::get<SettleTicket>(ticket), 2'000);
    return std::get<SettleFinished>(std::move(answer)).entry;
  };
  const auto box_approval = approval_of(*box, nomvel::agentic::wires::TargetStateCondition{
                                                  nomvel::agentic::wires::TargetState::Checked, true});
  const auto box_entry = settled(box_approval, 10);
  ASSERT_EQ(box_entry.status, SettleCode::QuietMet);

  // Nothing happened yet: the next look does not prove the click.
  const auto unchanged = read_initial();
  ASSERT_TRUE(unchanged);
  const auto evidence_of = [](const SemanticFrame& frame, std::uint64_t wait_id) {
    return ActionEvidence{.kind = 3, .holds = FrameEvidence{frame}, .wait_id = wait_id, .observed_at = 2'100};
  };
  EXPECT_EQ(verify_action_outcome(box_entry, box_approval, evidence_of(unchanged->frame, 11), checks).error().code, 30);

  EXPECT_EQ(evaluate(*view, "document.getElementById('agree').click(),1"), "1");
  const auto after = read_initial();
  ASSERT_TRUE(after);
  const auto verified = verify_action_outcome(box_entry, box_approval, evidence_of(after->frame, 11), checks);
  ASSERT_TRUE(verified) << int{verified.error().code};
  EXPECT_EQ(std::get<SemanticNode>(verified->proof).runtime_key, box->runtime_key);
  EXPECT_NE(std::get<SemanticNode>(verified->proof).states & kStateChecked, 0);

  // The button removes itself and shows more text: its own state cannot be read, the page's change counts.
  const auto more_approval = approval_of(*more, nomvel::agentic::wires::TargetStateCondition{
                                                    nomvel::agentic::wires::TargetState::Expanded, true});
  const auto more_entry = settled(more_approval, 20);
  EXPECT_EQ(evaluate(*view, "document.getElementById('more').click(),1"), "1");
  const auto expanded = read_initial();
  ASSERT_TRUE(expanded);
  EXPECT_EQ(first_of(expanded->frame, SemanticRole::Button), nullptr);
  const auto gone = verify_action_outcome(more_entry, more_approval, evidence_of(expanded->frame, 21), checks);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, 25);
  const auto rescued = accept_page_change_fallback(gone.error(), more_approval, expanded->frame, checks);
  ASSERT_TRUE(rescued);
  EXPECT_EQ(rescued->status, SettleCode::QuietMet);
  // The same failure on a look that changed nothing stands.
  EXPECT_FALSE(accept_page_change_fallback(gone.error(), more_approval, unchanged->frame, checks));
}

// Two consecutive looks as observations: the diff finds the clicked checkbox again by the runtime's key and names
// its state change alone, and a watch for its checked state started on the first look is met by the second.
TEST_F(PageRuntime, TheNextLookIsDiffedAndWatchedByTheRuntimesKeys) {
  open_installed(serve("/terms.html",
                       "<h1>Terms</h1><label><input type=checkbox id=agree> I agree</label>"
                       "<p>Read them first.</p>"));
  const auto first = look(21);
  const auto ack = observation_ack_digest(first);
  const auto box = snapshot_node_by_ref(first.snapshot, first_of(first.snapshot.frames[0], SemanticRole::Checkbox)->ref);
  ASSERT_TRUE(box);
  const std::uint64_t checked_wait = kWaitTargetState | (std::uint64_t{1} << 16) | (std::uint64_t{box->node().ref} << 32);
  const auto node_watch = start_change_watch(checked_wait, first, ack);
  const auto plain_watch = start_change_watch(kWaitSemanticChange, first, ack);
  ASSERT_TRUE(node_watch && plain_watch);

  EXPECT_EQ(evaluate(*view, "document.getElementById('agree').click(),1"), "1");
  const auto second = look(22);
  const auto diff = diff_snapshots(first, ack, second, kRetainedDiffLimit);
  ASSERT_TRUE(diff) << int(diff.error());
  ASSERT_EQ(diff->changes.size(), 1u);
  EXPECT_EQ(diff->changes[0].kind, NodeChangeKind::ContentChanged);
  // A checkbox's value is its checked state, so both change together.
  EXPECT_EQ(diff->changes[0].changed_fields, kChangedStates | kChangedValue);
  EXPECT_EQ(diff->changes[0].node->runtime_key, box->node().runtime_key);
  EXPECT_EQ(check_change_watch(*node_watch, second), WatchAnswer::Met);
  EXPECT_EQ(check_change_watch(*plain_watch, second), WatchAnswer::Met);
  // A look that skipped one cannot be compared.
  EXPECT_EQ(check_change_watch(*plain_watch, look(23)), WatchAnswer::NotCheckable);
}

// The runtime's action path: an action prepared and approved on a look of the page goes to the runtime as one
// command, and the runtime answers with evidence of where it acted, or with a fault word when the element it finds is
// not the one approved.
TEST_F(PageRuntime, ApprovedActionsRunOnlyOnTheApprovedElement) {
  open_installed(serve("/act.html",
                       "<button id=go style=\"width:120px;height:40px\" "
                       "onclick=\"window.clicks=(window.clicks||0)+1\">Go</button>"
                       "<input id=name aria-label=Name value=\"\">"));
  const SemanticObservation first = look(31);
  const SemanticNode* button = first_of(first.snapshot.frames[0], SemanticRole::Button);
  const SemanticNode* field = first_of(first.snapshot.frames[0], SemanticRole::Textbox);
  ASSERT_TRUE(button && field);
  const auto clicked =
      act(first, ClickPayload{button->ref}, ActionVerification::of(VerificationKind::PageChanged), ActionEffect::Read);
  ASSERT_TRUE(clicked);
  EXPECT_NE(clicked->proof.kind, kProofNone);
  const ActionVerdict click_verdict = action_verdict_from_relay(clicked->pending, clicked->reply);
  ASSERT_TRUE(std::holds_alternative<RuntimeActionEvidence>(click_verdict)) << clicked->reply;
  EXPECT_EQ(std::get<RuntimeActionEvidence>(click_verdict).readiness, ActionReadiness::Visible);
  EXPECT_EQ(evaluate(*view, "window.clicks"), "1");

  const SemanticObservation second = look(32);
  const SemanticNode* box = first_of(second.snapshot.frames[0], SemanticRole::Textbox);
  ASSERT_TRUE(box);
  const auto filled = act(second, FillPayload{"abc", box->ref},
                          ActionVerification::of(VerificationKind::TargetValueMatchesInput), ActionEffect::LocalWrite);
  ASSERT_TRUE(filled);
  EXPECT_TRUE(std::holds_alternative<RuntimeActionEvidence>(action_verdict_from_relay(filled->pending, filled->reply)))
      << filled->reply;
  const SemanticObservation third = look(33);
  const SemanticNode* typed = first_of(third.snapshot.frames[0], SemanticRole::Textbox);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->value, NodeValue{std::string("abc")});

  // The numbers of an older look name elements as they were then.
  const auto stale =
      act(first, ClickPayload{button->ref}, ActionVerification::of(VerificationKind::PageChanged), ActionEffect::Read);
  ASSERT_TRUE(stale);
  EXPECT_EQ(fault_of(*stale), std::optional<std::uint8_t>(5)) << stale->reply;

  // A look-alike put in the approved button's place is another element: the proof does not open it.
  const SemanticObservation fourth = look(34);
  const SemanticNode* original = first_of(fourth.snapshot.frames[0], SemanticRole::Button);
  ASSERT_TRUE(original);
  EXPECT_EQ(evaluate(*view, "const b=document.getElementById('go');b.replaceWith(b.cloneNode(true)),1"), "1");
  const auto swapped = act(fourth, ClickPayload{original->ref}, ActionVerification::of(VerificationKind::PageChanged),
                           ActionEffect::Read);
  ASSERT_TRUE(swapped);
  const auto code = fault_of(*swapped);
  ASSERT_TRUE(code) << swapped->reply;
  EXPECT_GE(*code, 4);
  EXPECT_LE(*code, 11);
  EXPECT_EQ(evaluate(*view, "window.clicks"), "1");
}

constexpr std::string_view kActionPage =
    "<button id=go style=\"width:120px;height:40px\" onclick=\"window.clicks=(window.clicks||0)+1\">Go</button>"
    "<input id=name aria-label=Name value=\"\"><input type=password id=secret aria-label=Secret>"
    "<select id=colour aria-label=Colour><option>Red</option><option>Green</option><option>Blue</option></select>"
    "<ul id=list aria-label=Steps style=\"height:60px;overflow:auto\"><li>one</li><li>two</li><li>three</li>"
    "<li>four</li><li>five</li><li>six</li><li>seven</li><li>eight</li></ul>"
    "<div id=tall style=\"height:3000px\">Tall</div>";

// Each case: the page changes after the look (or the command is changed on its way), and the runtime refuses the
// action with the fault the change calls for, before it touches the page.
TEST_F(PageRuntime, ActionsOnAChangedElementAreRefusedWithTheirFault) {
  enum class On { Button, Field, Password };
  struct Case {
    const char* name;
    On on;
    const char* change;  // run in the page between the look and the action
    std::function<void(Json&)> edit;
    std::uint8_t fault;
  };
  const std::vector<Case> cases = {
      {"disabled", On::Button, "go.disabled=true", {}, 12},
      {"renamed", On::Button, "go.textContent='Stop'", {}, 8},
      {"expanded", On::Button, "go.setAttribute('aria-expanded','true')", {}, 9},
      {"role changed", On::Button, "go.setAttribute('role','link')", {}, 5},
      {"hidden", On::Button, "go.style.visibility='hidden'", {}, 14},
      {"covered",
       On::Button,
       "const c=document.createElement('div');c.style.cssText='position:fixed;inset:0;background:white';"
       "document.body.append(c)",
       {},
       14},
      {"resized", On::Button, "go.style.width='400px'", {}, 11},
      {"removed", On::Button, "go.remove()", {}, 4},
      {"another document's nonce", On::Button, "", [](Json& c) { c["ap"][0] = "0123456789abcdef0123456789abcdef"; }, 4},
      {"another element's approval", On::Button, "", [](Json& c) { c["ap"][1] = c["ap"][1].get<int>() + 1; }, 4},
      {"press key out of the table", On::Button, "",
       [](Json& c) {
         c["k"] = "press";
         c["pk"] = "a";
       },
       0},
      {"unknown member", On::Button, "", [](Json& c) { c["x"] = 1; }, 0},
      {"invisible character typed", On::Field, "", [](Json& c) { c["z"] = "a\u200bb"; }, 0},
      {"text over 4,096 bytes", On::Field, "", [](Json& c) { c["z"] = std::string(4'097, 'a'); }, 0},
      {"a password field", On::Password, "", {}, 13},
      {"disabled field", On::Field, "name.disabled=true", {}, 12},
      {"became a password field", On::Field, "name.setAttribute('autocomplete','current-password')", {}, 13},
      {"read-only", On::Field, "name.readOnly=true", {}, 12},
      {"value typed by the page", On::Field, "name.value='zzz'", {}, 6},
      {"input cancelled by the page",
       On::Field,
       "name.addEventListener('beforeinput',(e)=>e.preventDefault())",
       {},
       19},
  };
  const std::string page = serve("/refuse.html", std::string(kActionPage));
  std::uint64_t invocation = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_installed(page);
    const SemanticObservation seen = look(++invocation);
    ASSERT_FALSE(seen.snapshot.frames.empty());
    const SemanticFrame& frame = seen.snapshot.frames[0];
    const SemanticNode* button = first_of(frame, SemanticRole::Button);
    const SemanticNode* field = first_of(frame, SemanticRole::Textbox);
    const SemanticNode* secret = first_of(frame, SemanticRole::Password);
    ASSERT_TRUE(button && field && secret);
    if (*c.change != '\0') {
      EXPECT_EQ(
          evaluate(*view, std::string("const go=document.getElementById('go'),name=document.getElementById('name');") +
                              c.change + ";1"),
          "1");
    }
    // The native side refuses to fill a password field, so its click stands for every action on one.
    const auto sent =
        c.on == On::Field
            ? act(seen, FillPayload{"abc", field->ref},
                  ActionVerification::of(VerificationKind::TargetValueMatchesInput), ActionEffect::LocalWrite, c.edit)
            : act(seen, ClickPayload{c.on == On::Button ? button->ref : secret->ref},
                  ActionVerification::of(VerificationKind::PageChanged), ActionEffect::Read, c.edit);
    ASSERT_TRUE(sent);
    EXPECT_EQ(fault_of(*sent), std::optional<std::uint8_t>(c.fault)) << sent->reply;
    EXPECT_EQ(evaluate(*view, "String(window.clicks)"), "\"undefined\"");
    EXPECT_EQ(evaluate(*view, "document.getElementById('name').value==='abc'"), "false");
  }
}

// What each kind of action does to the page, and the evidence and samples it leaves for the next look.
TEST_F(PageRuntime, EachKindOfActionIsCarriedOutByTheRuntime) {
  open_installed(serve("/kinds.html", std::string(kActionPage)));
  std::uint64_t invocation = 60;
  const auto node_of = [](const SemanticObservation& seen, SemanticRole role) {
    const SemanticNode* node = first_of(seen.snapshot.frames[0], role);
    EXPECT_TRUE(node);
    return node ? node->ref : std::uint16_t{0};
  };

  // A select names its option; the evidence carries how far the choice moved.
  SemanticObservation seen = look(++invocation);
  const SemanticNode* blue = nullptr;
  for (const SemanticNode& node : seen.snapshot.frames[0].nodes) {
    if (node.role == SemanticRole::Option && node.name == "Blue") blue = &node;
  }
  ASSERT_TRUE(blue);
  const auto selected = act(seen, SelectPayload{node_of(seen, SemanticRole::Combobox), blue->ref},
                            ActionVerification::of(VerificationKind::TargetSelectionMatchesOption), ActionEffect::Read,
                            {}, WaitCondition::of(WaitKind::SemanticChange));
  ASSERT_TRUE(selected);
  const auto chosen = evidence_of(*selected);
  ASSERT_TRUE(chosen) << selected->reply;
  EXPECT_EQ(chosen->d, 2);
  EXPECT_EQ(evaluate(*view, "document.getElementById('colour').value"), "\"Blue\"");

  // Enter on a button is its click.
  seen = look(++invocation);
  const auto pressed = act(seen, PressPayload{node_of(seen, SemanticRole::Button), PressKey::Enter},
                           ActionVerification::of(VerificationKind::PageChanged), ActionEffect::Read);
  ASSERT_TRUE(pressed);
  EXPECT_TRUE(evidence_of(*pressed)) << pressed->reply;
  EXPECT_EQ(evaluate(*view, "window.clicks"), "1");

  // A line is 40 pixels and a page 90 % of the scroller's extent; the next look carries the positions.
  const auto scroll = [&](SemanticRole role, ScrollAmount amount) {
    seen = look(++invocation);
    const auto sent = act(seen, ScrollPayload{node_of(seen, role), ScrollDirection::Down, amount},
                          ActionVerification::of(VerificationKind::ScrollPositionChanged), ActionEffect::Read, {},
                          WaitCondition::of(WaitKind::ScrollPositionChanged));
    EXPECT_TRUE(sent);
    if (!sent) return;
    const auto evidence = evidence_of(*sent);
    ASSERT_TRUE(evidence) << sent->reply;
    EXPECT_EQ(evidence->readiness, ActionReadiness::Scroll);
  };
  scroll(SemanticRole::Document, ScrollAmount::Line);
  EXPECT_EQ(evaluate(*view, "Math.round(scrollY)"), "40");
  const SemanticObservation after_line = look(++invocation);
  ASSERT_TRUE(after_line.snapshot.frames[0].scroll_sample);
  EXPECT_EQ(after_line.snapshot.frames[0].scroll_sample->before, (ScrollOffset{0, 0}));
  EXPECT_EQ(after_line.snapshot.frames[0].scroll_sample->after, (ScrollOffset{0, 40}));
  const std::string height = evaluate(*view, "String(innerHeight)");
  const long page = std::lround(0.9 * std::stod(height.substr(1, height.size() - 2)));
  scroll(SemanticRole::Document, ScrollAmount::Page);
  EXPECT_EQ(evaluate(*view, "Math.round(scrollY)"), std::to_string(40 + page));
  // The sample is offered once.
  EXPECT_TRUE(look(++invocation).snapshot.frames[0].scroll_sample);
  EXPECT_FALSE(look(++invocation).snapshot.frames[0].scroll_sample);
  // A list that scrolls by itself moves alone.
  EXPECT_EQ(evaluate(*view, "scrollTo(0,0),1"), "1");
  scroll(SemanticRole::List, ScrollAmount::Line);
  EXPECT_EQ(evaluate(*view, "document.getElementById('list').scrollTop"), "40");
  EXPECT_EQ(evaluate(*view, "Math.round(scrollY)"), "0");
}

// A node the page replaced by one of the same kind in the same place is the same control to an action no approval
// names; with two such in the place, or with an approval, it is not.
TEST_F(PageRuntime, AReplacedNodeIsReboundOnlyWithoutAnApproval) {
  open_installed(serve("/rebind.html", std::string(kActionPage)));
  const SemanticObservation seen = look(81);
  const SemanticNode* button = first_of(seen.snapshot.frames[0], SemanticRole::Button);
  ASSERT_TRUE(button);
  EXPECT_EQ(evaluate(*view, "const b=document.getElementById('go');b.replaceWith(b.cloneNode(true)),1"), "1");
  const auto unapproved = act(seen, ClickPayload{button->ref}, ActionVerification::of(VerificationKind::PageChanged),
                              ActionEffect::Read, [](Json& c) { c.erase("ap"); });
  ASSERT_TRUE(unapproved);
  EXPECT_TRUE(evidence_of(*unapproved)) << unapproved->reply;
  EXPECT_EQ(evaluate(*view, "window.clicks"), "1");
  // The key now names the new button, and the next look shows it under the same key.
  const SemanticObservation next = look(82);
  const SemanticNode* again = first_of(next.snapshot.frames[0], SemanticRole::Button);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->runtime_key, button->runtime_key);

  // Two look-alikes stacked in the place: neither is taken.
  EXPECT_EQ(evaluate(*view,
                     "(()=>{const g=document.getElementById('go'),a=g.cloneNode(true),b=g.cloneNode(true);"
                     "g.replaceWith(a);a.after(b);b.style.cssText+=';position:absolute;left:'+a.offsetLeft+"
                     "'px;top:'+a.offsetTop+'px';return 1;})()"),
            "1");
  const auto twice = act(next, ClickPayload{again->ref}, ActionVerification::of(VerificationKind::PageChanged),
                         ActionEffect::Read, [](Json& c) { c.erase("ap"); });
  ASSERT_TRUE(twice);
  EXPECT_EQ(fault_of(*twice), std::optional<std::uint8_t>(4)) << twice->reply;
  EXPECT_EQ(evaluate(*view, "window.clicks"), "1");
}

// A click may ask for the dialogs it opens and for the page to settle before it answers: the dialog the click opens
// a while later is open when the answer comes, and the next look names it among the dialogs shown after the click.
TEST_F(PageRuntime, AClickSamplesTheDialogsItOpensAndWaitsForThePageToSettle) {
  open_installed(serve("/dialog.html",
                       "<button id=open style=\"width:120px;height:40px\" "
                       "onclick=\"setTimeout(()=>document.getElementById('ask').showModal(),150)\">Open</button>"
                       "<dialog id=ask><p>Sure?</p></dialog>"));
  const SemanticObservation seen = look(101);
  const SemanticNode* button = first_of(seen.snapshot.frames[0], SemanticRole::Button);
  ASSERT_TRUE(button);
  auto sent = command_for(seen, ClickPayload{button->ref}, ActionVerification::of(VerificationKind::PageChanged),
                          ActionEffect::Read, WaitCondition::of(WaitKind::Immediate), true, true);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(Json::parse(sent->pending.command).contains("q"));
  sent->reply = call("function(line) { return globalThis." + std::string(kRuntimeGlobal) + ".invoke(line); }",
                     {sent->pending.command}, true);
  EXPECT_TRUE(evidence_of(*sent)) << sent->reply;
  EXPECT_EQ(evaluate(*view, "document.getElementById('ask').open"), "true");

  const SemanticObservation next = look(102);
  const SemanticFrame& frame = next.snapshot.frames[0];
  ASSERT_TRUE(frame.dialog_sample);
  EXPECT_TRUE(frame.dialog_sample->before.empty());
  const SemanticNode* dialog = first_of(frame, SemanticRole::Dialog);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(frame.dialog_sample->after, std::vector<std::uint64_t>{dialog->runtime_key});
  EXPECT_FALSE(look(103).snapshot.frames[0].dialog_sample);
}

// A click's dialog sample and a scroll's sample go to one observation only, the one numbered one past the action in
// both its invocation and its generation. Any other next observation drops the sample, and the numbers that would
// have fitted find nothing after it.
TEST_F(PageRuntime, ASampleGoesOnlyToTheObservationOnePastItsAction) {
  open_installed(serve("/samples.html",
                       "<button id=open style=\"width:120px;height:40px\" "
                       "onclick=\"document.getElementById('ask').showModal()\">Open</button>"
                       "<dialog id=ask><p>Sure?</p></dialog><div style=\"height:3000px\">Tall</div>"));
  enum class Sampled { Dialog, Scroll };
  const struct {
    Sampled sampled;
    std::uint64_t invocation;
    std::uint64_t generation;
    bool carried;
  } rows[] = {
      {Sampled::Scroll, 8, 4, true},  {Sampled::Scroll, 8, 5, false}, {Sampled::Scroll, 9, 4, false},
      {Sampled::Scroll, 7, 3, false}, {Sampled::Dialog, 8, 4, true},  {Sampled::Dialog, 8, 5, false},
      {Sampled::Dialog, 9, 4, false}, {Sampled::Dialog, 7, 3, false},
  };
  for (const auto& row : rows) {
    const char* key = row.sampled == Sampled::Scroll ? "j" : "u";
    SCOPED_TRACE(std::string(key) + " then " + std::to_string(row.invocation) + "/" + std::to_string(row.generation));
    EXPECT_EQ(evaluate(*view, "document.getElementById('ask').close(),1"), "1");
    generation = 2;
    const SemanticObservation seen = look(7);
    ASSERT_EQ(seen.header.generation, 3u);
    const SemanticFrame& shown = seen.snapshot.frames[0];
    const SemanticNode* page = first_of(shown, SemanticRole::Document);
    const SemanticNode* button = first_of(shown, SemanticRole::Button);
    ASSERT_TRUE(page && button);
    std::optional<Sent> sent;
    if (row.sampled == Sampled::Scroll) {
      sent = act(seen, ScrollPayload{page->ref, ScrollDirection::Down, ScrollAmount::Line},
                 ActionVerification::of(VerificationKind::ScrollPositionChanged), ActionEffect::Read, {},
                 WaitCondition::of(WaitKind::ScrollPositionChanged));
    } else {
      sent = command_for(seen, ClickPayload{button->ref}, ActionVerification::of(VerificationKind::PageChanged),
                         ActionEffect::Read, WaitCondition::of(WaitKind::Immediate), true);
      if (sent) sent->reply = invoke(sent->pending.command);
    }
    ASSERT_TRUE(sent);
    ASSERT_TRUE(evidence_of(*sent)) << sent->reply;
    ASSERT_EQ(sent->pending.invocation, 7u);
    ASSERT_EQ(sent->pending.generation, 3u);

    generation = row.generation - 1;
    const auto next = read(initial_read(test_identity()), budget(), row.invocation);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->raw.contains(key), row.carried) << next->raw.dump().substr(0, 300);
    EXPECT_FALSE(next->raw.contains(row.sampled == Sampled::Scroll ? "u" : "j"));
    const SemanticFrame& frame = next->frame;
    EXPECT_EQ(frame.scroll_sample.has_value(), row.carried && row.sampled == Sampled::Scroll);
    EXPECT_EQ(frame.dialog_sample.has_value(), row.carried && row.sampled == Sampled::Dialog);
    if (frame.scroll_sample) {
      const ScrollSample& sample = *frame.scroll_sample;
      EXPECT_EQ(sample.action_number, sent->pending.action_number);
      EXPECT_EQ(sample.invocation, 7u);
      EXPECT_EQ(sample.generation, 3u);
      EXPECT_EQ(sample.target_key, page->runtime_key);
      EXPECT_EQ(sample.after, (ScrollOffset{sample.before.x, sample.before.y + 40}));
    }
    if (frame.dialog_sample) {
      const PageDialogSample& sample = *frame.dialog_sample;
      EXPECT_EQ(sample.action_number, sent->pending.action_number);
      EXPECT_EQ(sample.invocation, 7u);
      EXPECT_EQ(sample.generation, 3u);
      EXPECT_TRUE(sample.before.empty());
      const SemanticNode* dialog = first_of(frame, SemanticRole::Dialog);
      ASSERT_TRUE(dialog);
      EXPECT_EQ(sample.after, std::vector<std::uint64_t>{dialog->runtime_key});
    }

    // The sample was taken by that observation, carried or not: the fitting numbers come too late.
    generation = 3;
    const auto later = read(initial_read(test_identity()), budget(), 8);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->raw.contains("j") || later->raw.contains("u")) << later->raw.dump().substr(0, 300);
  }
}

// Media rows for a page of many candidates: images come first, then cards, and never more than 48 rows together,
// even when every image is the smallest that counts (64 by 48).
TEST_F(PageRuntime, MediaRowsAreImagesFirstAndAtMostFortyEight) {
  nomvel::platform::ServedRoute small;
  small.headers = {{"Content-Type", "image/png"}};
  small.body = media_png(64, 48, false);
  server->route("/small.png", small);
  const struct {
    std::size_t cards;
    std::size_t images;
    std::size_t image_rows;
    std::size_t record_rows;
  } rows[] = {{4, 60, 48, 0}, {12, 40, 40, 8}, {3, 0, 0, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.cards) + " cards, " + std::to_string(row.images) + " images");
    // The cards come before the images in the page, so that the order of the rows is the runtime's, not the page's.
    std::string body = "<style>article{display:inline-block;width:150px;height:60px;margin:0}</style>";
    for (std::size_t i = 0; i < row.cards; ++i) {
      body += "<article aria-label=\"Card " + std::to_string(i) + "\"><h2>Card " + std::to_string(i) +
              "</h2><p>Four colours.</p></article>";
    }
    for (std::size_t i = 0; i < row.images; ++i) {
      body += "<img src=/small.png alt=\"Photo " + std::to_string(i) + "\" width=64 height=48>";
    }
    open_installed(serve("/rows-" + std::to_string(row.images) + ".html", body));
    ASSERT_TRUE(wait([&] { return evaluate(*view, "[...document.images].every((i)=>i.complete)") == "true"; }));
    const auto observed = read_initial();
    ASSERT_TRUE(observed);
    const Json media = observed->raw.value("m", Json::array());
    ASSERT_EQ(media.size(), row.image_rows + row.record_rows) << media.dump().substr(0, 300);
    for (std::size_t i = 0; i < media.size(); ++i) {
      EXPECT_EQ(media[i].value("t", ""), i < row.image_rows ? "image" : "record") << i;
    }
    ASSERT_EQ(observed->frame.media.size(), media.size());
    for (std::size_t i = 0; i < media.size(); ++i) {
      EXPECT_EQ(observed->frame.media[i].kind, i < row.image_rows ? MediaKind::Image : MediaKind::Record) << i;
    }
  }
}

// Actions whose pointer and key events the engine dispatches: the runtime hands out one checked step at a time, the
// engine's relay accepts each as it stands, and the events that reach the page are the browser's own.
TEST_F(PageRuntime, EngineInputStepsAreHandedOutOneCheckedStepAtATime) {
  open_installed(serve("/relay.html", std::string(kActionPage) +
                                          "<script>document.getElementById('name').addEventListener('keydown',(e)=>{"
                                          "if(e.key==='Enter'&&e.isTrusted)window.enters=(window.enters||0)+1;});"
                                          "document.getElementById('go').addEventListener('click',(e)=>{"
                                          "window.trusted=e.isTrusted;});</script>"));
  const std::string runtime = "globalThis." + std::string(kRuntimeGlobal);
  // The command of `payload` on a fresh look, as the native side writes it.
  std::uint64_t invocation = 90;
  // The command of the payload `payload` makes for the first node of `role` on a fresh look.
  const auto command_for_role = [&](SemanticRole role, const std::function<PageActionPayload(std::uint16_t)>& payload,
                                    ActionVerification verification, ActionEffect effect) {
    const SemanticObservation seen = look(++invocation);
    const SemanticNode* target = first_of(seen.snapshot.frames[0], role);
    EXPECT_TRUE(target);
    auto sent = command_for(seen, payload(target ? target->ref : 0), verification, effect);
    // A command that could not be written ends the case (the exception is its failure).
    return std::move(sent.value().pending);
  };
  const auto click_on = [](std::uint16_t ref) -> PageActionPayload { return ClickPayload{ref}; };
  const auto type_in = [](std::string text) {
    return [text](std::uint16_t ref) -> PageActionPayload { return FillPayload{text, ref}; };
  };
  const auto prepare = [&](const PendingAction& pending) {
    return call("function(line){return " + runtime + ".prepareCdpAction(line);}", {pending.command});
  };
  const auto next = [&](const PendingAction& pending, std::uint32_t index, bool abort) {
    return call_with("function(a,i,x){return " + runtime + ".nextCdpAction(a,i,x);}",
                     Json::array({pending.action_number, index, abort}));
  };
  const auto dispatch = [&](const nomvel::engine::RelayedInput& input) {
    std::optional<bool> done;
    EXPECT_EQ(view->CallDevToolsProtocolMethod(std::string(nomvel::engine::agent_cdp_method_name(input.method)),
                                               input.params, [&](Hr hr, std::string) { done = hr.succeeded(); }),
              S_OK);
    EXPECT_TRUE(wait([&] { return done.has_value(); }));
    EXPECT_TRUE(done.value_or(false)) << input.params;
  };
  std::vector<Json> dispatched;
  // Runs the action as the engine's relay does: each answer read by the relay, each event sent, until the verdict.
  const auto relay = [&](const PendingAction& pending) -> std::string {
    std::string answer = prepare(pending);
    for (std::uint32_t index = 0;; ++index) {
      const auto proposal = nomvel::engine::read_relay_proposal(answer, pending.action_number, index);
      if (const auto* verdict = std::get_if<nomvel::engine::RelayVerdictValue>(&proposal)) return verdict->value;
      const auto* input = std::get_if<nomvel::engine::RelayedInput>(&proposal);
      EXPECT_TRUE(input) << answer;
      if (!input) return answer;
      dispatch(*input);
      dispatched.push_back(Json::parse(input->params));
      answer = next(pending, index + 1, false);
    }
  };

  const auto click = command_for_role(SemanticRole::Button, click_on,
                                      ActionVerification::of(VerificationKind::PageChanged), ActionEffect::Read);
  const std::string clicked = relay(click);
  const ActionVerdict verdict = action_verdict_from_relay(click, clicked);
  ASSERT_TRUE(std::holds_alternative<RuntimeActionEvidence>(verdict)) << clicked;
  EXPECT_EQ(std::get<RuntimeActionEvidence>(verdict).backend, ActionBackend::EngineNativeInput);
  EXPECT_EQ(evaluate(*view, "window.clicks"), "1");
  EXPECT_EQ(evaluate(*view, "window.trusted"), "true");
  // A click is a press then a release of the left button at the action point, inside the button.
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(dispatched[0]["type"], "mousePressed");
  EXPECT_EQ(dispatched[1]["type"], "mouseReleased");
  const auto& evidence = std::get<RuntimeActionEvidence>(verdict);
  for (const Json& step : dispatched) {
    EXPECT_EQ(step["x"], evidence.px);
    EXPECT_EQ(step["y"], evidence.py);
  }
  EXPECT_GE(evidence.px, evidence.x);
  EXPECT_LT(evidence.px, evidence.x + static_cast<std::int32_t>(evidence.w));
  EXPECT_GE(evidence.py, evidence.y);
  EXPECT_LT(evidence.py, evidence.y + static_cast<std::int32_t>(evidence.h));

  const auto fill =
      command_for_role(SemanticRole::Textbox, type_in("abc"),
                       ActionVerification::of(VerificationKind::TargetValueMatchesInput), ActionEffect::LocalWrite);
  EXPECT_TRUE(std::holds_alternative<RuntimeActionEvidence>(action_verdict_from_relay(fill, relay(fill))));
  EXPECT_EQ(evaluate(*view, "document.getElementById('name').value"), "\"abc\"");

  const auto press = command_for_role(
      SemanticRole::Textbox,
      [](std::uint16_t ref) -> PageActionPayload {
        return PressPayload{ref, PressKey::Enter};
      },
      ActionVerification::of(VerificationKind::PageChanged), ActionEffect::Read);
  EXPECT_TRUE(std::holds_alternative<RuntimeActionEvidence>(action_verdict_from_relay(press, relay(press))));
  EXPECT_EQ(evaluate(*view, "window.enters"), "1");

  // One at a time: a second action, a step out of turn and another attempt are refused and the first goes on.
  const auto second = command_for_role(SemanticRole::Button, click_on,
                                       ActionVerification::of(VerificationKind::PageChanged), ActionEffect::Read);
  ASSERT_TRUE(prepare(second).starts_with("P2:"));
  EXPECT_EQ(prepare(second), "E2:busy");
  // Meanwhile the page's own clicks on other elements are held back; once the action ends they go through again.
  const std::string page_click =
      "(()=>{const c=document.getElementById('colour');c.onclick=()=>{window.others=(window.others||0)+1;};"
      "c.dispatchEvent(new MouseEvent('click',{bubbles:true}));return String(window.others);})()";
  EXPECT_EQ(evaluate(*view, page_click), "\"undefined\"");
  EXPECT_EQ(next(second, 2, false), "E2:invalid_request");
  EXPECT_EQ(call_with("function(a,i,x){return " + runtime + ".nextCdpAction(a,i,x);}",
                      Json::array({second.action_number + 1, 1, false})),
            "E2:invalid_request");
  // An abort ends it before its press goes out.
  EXPECT_EQ(action_fault_code("applied_unverified_beforeinput_revalidation"),
            std::get<std::uint8_t>(action_verdict_from_relay(second, next(second, 1, true))));
  EXPECT_EQ(next(second, 2, false), "E2:invalid_request");
  EXPECT_EQ(evaluate(*view, "window.clicks"), "1");
  EXPECT_EQ(evaluate(*view, page_click), "\"1\"");

  // The button taken away between the press and the release: the release is not handed out.
  const auto third = command_for_role(SemanticRole::Button, click_on,
                                      ActionVerification::of(VerificationKind::PageChanged), ActionEffect::Read);
  const std::string first_step = prepare(third);
  const auto pressed = nomvel::engine::read_relay_proposal(first_step, third.action_number, 0);
  ASSERT_TRUE(std::holds_alternative<nomvel::engine::RelayedInput>(pressed)) << first_step;
  dispatch(std::get<nomvel::engine::RelayedInput>(pressed));
  EXPECT_EQ(evaluate(*view, "document.getElementById('go').remove(),1"), "1");
  EXPECT_EQ(next(third, 1, false), "E2:applied_unverified_beforeinput_revalidation");
  EXPECT_EQ(evaluate(*view, "window.clicks"), "1");
  // The runtime is free again.
  EXPECT_FALSE(invoke(command_for_role(SemanticRole::Textbox, type_in("x"),
                                       ActionVerification::of(VerificationKind::TargetValueMatchesInput),
                                       ActionEffect::LocalWrite)
                          .command)
                   .starts_with("E2:busy"));
}

// The owner of an agent view's DevTools session that installs the page runtime in the session's own world and reads
// each verdict of a relayed action as the action wire does.
struct RuntimeSessionOwner final : nomvel::engine::AgentCdpOwner {
  PendingAction pending;
  std::vector<nomvel::engine::AgentCdpOutcome> outcomes;
  std::optional<std::string> started;
  std::string verdict;
  int unread = 0;

  explicit RuntimeSessionOwner(PendingAction action) : pending(std::move(action)) {}
  void notify_unread(Hr, const std::optional<std::string>&) override { ++unread; }
  void deliver_outcome(const nomvel::engine::AgentCdpOutcome& outcome) override { outcomes.push_back(outcome); }
  std::optional<nomvel::engine::AgentCdpRequest> runtime_request(nomvel::engine::AgentCdpSession& session,
                                                                 std::uint8_t step) override {
    const auto context = session.cell().try_borrow()->context_id;
    const std::string declaration =
        step == 4 ? nomvel::engine::page_runtime_install_declaration() : "function(){return 'ready';}";
    return nomvel::engine::AgentCdpRequest{
        nomvel::engine::AgentCdpMethod::CallFunctionOn,
        Json{{"functionDeclaration", declaration}, {"executionContextId", context}, {"returnByValue", true}}.dump(),
        kProtocolAnswerLimit};
  }
  void runtime_answer(nomvel::engine::AgentCdpSession&, std::string answer) override { started = std::move(answer); }
  bool install_record_media(nomvel::engine::AgentCdpSession&) override { return true; }
  // 1 for the evidence of engine input, 2 for any other verdict.
  std::uint8_t action_verdict_from_relay(std::uint8_t&, std::string_view value) override {
    verdict = std::string(value);
    const ActionVerdict read = observation_verdict(pending, value);
    const auto* evidence = std::get_if<RuntimeActionEvidence>(&read);
    return evidence && evidence->backend == ActionBackend::EngineNativeInput ? 1 : 2;
  }
  static ActionVerdict observation_verdict(const PendingAction& action, std::string_view value) {
    return nomvel::agentic::observation::action_verdict_from_relay(action, value);
  }
};

// The engine's own relay drives an action the runtime prepared in the session's world: it asks for each step, sends
// it as a browser input event and ends with the runtime's evidence.
TEST_F(PageRuntime, TheEnginesRelayCarriesOutThePreparedAction) {
  open(serve("/session.html", std::string(kActionPage)));
  // The session's world takes the place of the fixture's: the looks and the preparation run in it.
  auto session_owner = std::make_shared<RuntimeSessionOwner>(PendingAction{.identity = test_identity()});
  auto session = std::make_shared<nomvel::engine::AgentCdpSession>(view, session_owner, "nomvel-agent-relay");
  ASSERT_TRUE(nomvel::engine::start_agent_cdp_session(session, 1));
  ASSERT_TRUE(wait([&] { return session_owner->started.has_value() || !session_owner->outcomes.empty(); }));
  ASSERT_TRUE(session_owner->outcomes.empty());
  context = session->cell().try_borrow()->context_id;
  ASSERT_NE(*context, 0);

  const SemanticObservation seen = look(111);
  const SemanticNode* button = first_of(seen.snapshot.frames[0], SemanticRole::Button);
  ASSERT_TRUE(button);
  auto sent = command_for(seen, ClickPayload{button->ref}, ActionVerification::of(VerificationKind::PageChanged),
                          ActionEffect::Read);
  ASSERT_TRUE(sent);
  session_owner->pending = sent->pending;
  const std::string first =
      call("function(line){return globalThis." + std::string(kRuntimeGlobal) + ".prepareCdpAction(line);}",
           {sent->pending.command});
  ASSERT_TRUE(first.starts_with("P2:")) << first;

  ASSERT_TRUE(nomvel::engine::start_agent_cdp_relay(session, sent->pending.action_number, false));
  ASSERT_TRUE(wait([&] { return !session_owner->outcomes.empty(); }));
  EXPECT_EQ(session_owner->outcomes,
            (std::vector<nomvel::engine::AgentCdpOutcome>{
                {nomvel::engine::AgentCdpOutcomeKind::ActionVerdict, sent->pending.action_number, 1}}))
      << session_owner->verdict;
  EXPECT_EQ(session->cell().try_borrow()->action_index, 2U);
  EXPECT_EQ(evaluate(*view, "window.clicks"), "1");
  EXPECT_EQ(session_owner->unread, 0);
}

}  // namespace semantic_wire_x11_test
