// A Work page task end to end on Debian's browser, with the engine as the program builds it: the launcher opens a
// Work agent context, lands it on a loopback page and runs the task on its agent runtime with the program's page
// side; the page model is the lead client on the loopback stand-in provider, whose second answer quotes the heading
// it finds in the request, so the answer names the heading only when the task's look at the page reached the model.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/desktop/page_assist_reply.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/browser_pages.hpp"
#include "nomvel/desktop/work_agent_task/page_side.hpp"
#include "nomvel/engine/host_shutdown.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/platform/cdp/base64.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/secret.hpp"
#include "page_colour.hpp"
#include "program_engine.hpp"
#include "real_browser.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace work_agent_task_x11_test {

using namespace std::chrono_literals;
using namespace nomvel;
using namespace nomvel::desktop::work_agent_task;
namespace pt = agentic::provider_transport;
using http::testing::Script;
using nlohmann::json;
using platform::x11_tests::RealBrowser;

class StandInKey final : public pt::LeadKeySource {
 public:
  asio::awaitable<std::expected<pt::SharedProviderKey, pt::LeadModelFailure>> key() override {
    co_return std::make_shared<const platform::SecretText>(platform::SecretText::copy_of("sk-x11-task"));
  }
  void refused() override {}
};

Script stream_of(const json& delta) {
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.framing = http::testing::BodyFraming::Chunked;
  const json chunk = {{"choices", json::array({{{"index", 0}, {"delta", delta}}})}};
  script.body.emplace_back("data: " + chunk.dump() + "\n\n");
  script.body.emplace_back(std::string(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                                       "\n\n"));
  script.body.emplace_back(std::string("data: [DONE]\n\n"));
  return script;
}

// The stand-in model: it extracts first, then answers with the heading it finds in the page its request shows.
Script model_turn(const http::testing::SeenRequest& request) {
  if (request.body.find("- extract") == std::string::npos) {
    const json call = {{"index", 0},
                       {"id", "call_extract"},
                       {"type", "function"},
                       {"function", {{"name", "extract"}, {"arguments", R"({"scope":null,"schema_id":1})"}}}};
    return stream_of({{"tool_calls", json::array({call})}});
  }
  const bool seen = request.body.find("Harbour opening hours") != std::string::npos;
  return stream_of({{"content", seen ? "The heading reads: Harbour opening hours." : "No heading was shown."}});
}

// The stand-in model of an act: it clicks the button named "Show hours" on the page its request shows, then answers
// with the heading the click brought, when the page after the click shows it.
Script clicking_model_turn(const http::testing::SeenRequest& request) {
  if (request.body.find("- act") == std::string::npos) {
    static const std::regex kButton(R"re(@a([0-9]+) button \\"Show hours\\")re");
    std::smatch found;
    if (!std::regex_search(request.body, found, kButton)) return stream_of({{"content", "No button was shown."}});
    const json click = {{"kind", "click"},
                        {"target", "@a" + found[1].str()},
                        {"effect", "read"},
                        {"wait", {{"kind", "immediate"}}},
                        {"verification", {{"kind", "page_changed"}}},
                        {"settle_millis", 500}};
    const json call = {{"index", 0},
                       {"id", "call_act"},
                       {"type", "function"},
                       {"function", {{"name", "act"}, {"arguments", json{{"actions", json::array({click})}}.dump()}}}};
    return stream_of({{"tool_calls", json::array({call})}});
  }
  const bool seen = request.body.find("Harbour opening hours") != std::string::npos;
  return stream_of({{"content", seen ? "The heading reads: Harbour opening hours." : "No heading was shown."}});
}

// The stand-in model of a form: it fills the harbour and dock fields of the search form its request shows and
// submits it with the form's button in one fill_form call, then answers with the result the search put on the page,
// when the page after the fill shows it.
Script filling_model_turn(const http::testing::SeenRequest& request) {
  if (request.body.find("- fill_form") == std::string::npos) {
    const auto ref_of = [&](const std::string& role, const std::string& name) -> std::string {
      const std::regex node("@a([0-9]+) " + role + R"re( \\")re" + name + R"re(\\")re");
      std::smatch found;
      return std::regex_search(request.body, found, node) ? "@a" + found[1].str() : std::string();
    };
    const std::string harbour = ref_of("textbox", "Harbour");
    const std::string dock = ref_of("textbox", "Dock");
    const std::string search = ref_of("button", "Search");
    if (harbour.empty() || dock.empty() || search.empty()) return stream_of({{"content", "No form was shown."}});
    const json arguments = {{"fields", json::array({{{"target", harbour}, {"value", "North Quay"}},
                                                    {{"target", dock}, {"value", "Dock 4"}}})},
                            {"submit", search}};
    const json call = {{"index", 0},
                       {"id", "call_fill"},
                       {"type", "function"},
                       {"function", {{"name", "fill_form"}, {"arguments", arguments.dump()}}}};
    return stream_of({{"tool_calls", json::array({call})}});
  }
  const bool reported = request.body.find("form_processed: verified_fields=2") != std::string::npos;
  const bool seen = request.body.find("Berths at North Quay, Dock 4") != std::string::npos;
  return stream_of({{"content", reported && seen ? "The search lists: Berths at North Quay, Dock 4."
                                                 : "The search showed nothing."}});
}

// One act that types `text` into the field `field` names (its "@a" reference) and presses Enter there.
Script type_and_press_enter(const std::string& field, const char* text) {
  const auto action = [&](json own, const char* verification) {
    own["target"] = field;
    own["effect"] = "local_write";
    own["wait"] = {{"kind", "immediate"}};
    own["verification"] = {{"kind", verification}};
    own["settle_millis"] = 500;
    return own;
  };
  const json actions = json::array({action({{"kind", "fill"}, {"value", text}}, "target_value_matches_input"),
                                    action({{"kind", "press"}, {"key", "enter"}}, "page_changed")});
  const json call = {{"index", 0},
                     {"id", "call_act"},
                     {"type", "function"},
                     {"function", {{"name", "act"}, {"arguments", json{{"actions", actions}}.dump()}}}};
  return stream_of({{"tool_calls", json::array({call})}});
}

// The stand-in model of a typed search: one act types "kettles" into the field named "Search" of the page its request
// shows and presses Enter there, then it answers with what the page listed, when the page after the act shows it.
Script typing_model_turn(const http::testing::SeenRequest& request) {
  static const std::regex kField(R"re(@a([0-9]+) textbox \\"Search\\")re");
  std::smatch found;
  if (request.body.find("- act") == std::string::npos) {
    if (!std::regex_search(request.body, found, kField)) return stream_of({{"content", "No field was shown."}});
    return type_and_press_enter("@a" + found[1].str(), "kettles");
  }
  // Both actions ran before this turn: its steps name the act once, and the page shows what the key brought.
  const bool one_act =
      request.body.find("- act fill @a") != std::string::npos && request.body.find(" press @a") != std::string::npos;
  const bool seen = request.body.find("Results for kettles") != std::string::npos;
  return stream_of({{"content", one_act && seen ? "The page lists: Results for kettles." : "Nothing was listed."}});
}

// The stand-in model of two alike fields: of the two fields named "Name" its request shows (the sender's, then the
// recipient's), one act types "Ada" into the first and presses Enter there; then it answers with what the page says
// each field holds, when the page after the act shows it.
Script alike_fields_model_turn(const http::testing::SeenRequest& request) {
  static const std::regex kField(R"re(@a([0-9]+) textbox \\"Name\\")re");
  if (request.body.find("- act") == std::string::npos) {
    const auto fields = std::sregex_iterator(request.body.begin(), request.body.end(), kField);
    if (std::distance(fields, std::sregex_iterator()) != 2)
      return stream_of({{"content", "No two fields were shown."}});
    return type_and_press_enter("@a" + (*fields)[1].str(), "Ada");
  }
  const bool first = request.body.find("Sender: Ada; recipient: none") != std::string::npos;
  return stream_of({{"content", first ? "The page reads: Sender: Ada; recipient: none." : "The name went elsewhere."}});
}

// The stand-in model of a screenshot: it asks for one, then answers whether its next request showed it an image.
Script screenshot_model_turn(const http::testing::SeenRequest& request) {
  if (request.body.find("- screenshot") == std::string::npos) {
    const json call = {{"index", 0},
                       {"id", "call_shot"},
                       {"type", "function"},
                       {"function", {{"name", "screenshot"}, {"arguments", "{}"}}}};
    return stream_of({{"tool_calls", json::array({call})}});
  }
  const bool shown = request.body.find("data:image/png;base64,") != std::string::npos;
  return stream_of({{"content", shown ? "The screenshot shows the harbour map." : "No screenshot was shown."}});
}

// The chat-completions image parts of a request body: each one's address.
std::vector<std::string> image_addresses(const std::string& body) {
  std::vector<std::string> found;
  const json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return found;
  for (const json& message : parsed.value("messages", json::array())) {
    if (!message.contains("content") || !message["content"].is_array()) continue;
    for (const json& part : message["content"]) {
      if (part.value("type", "") == "image_url") found.push_back(part["image_url"].value("url", ""));
    }
  }
  return found;
}

// What one task on the real browser is asked and must answer.
struct RealTask {
  std::function<Script(const http::testing::SeenRequest&)> model;
  std::string path;
  std::string first_turn_text;  // the page's text the first turn already shows
  std::string answer = "The heading reads: Harbour opening hours.";
  // The task's model reads images, and the task keeps visual evidence.
  bool vision = false;
  // What the provider was asked, checked beyond the answer.
  std::function<void(const std::vector<http::testing::SeenRequest>&)> check_requests;
};

void launch_on_the_real_browser(platform::LoopbackServer& page_server, RealTask task) {
  RealBrowser browser("work-agent-task", false);
  engine::ContentViewSupport support(browser.windows(), browser.loader());
  engine::NativeTimerBinding timers(browser.windows());
  platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  desktop::WorkAgentContexts contexts(platform::real_clock());
  ASSERT_TRUE(contexts.attach(engine.build.port));
  auto launcher = std::make_unique<WorkAgentTaskLauncher>(
      contexts, std::make_shared<engine::UiLoopDispatcher>(browser.loop()), platform::real_clock());

  http::testing::StandInServer provider(std::move(task.model));
  const std::string base = provider.url("/v1");
  auto findings = std::make_shared<WorkPageTaskFindingsCell>();
  WorkAgentPageSideInputs inputs;
  inputs.contexts = &contexts;
  inputs.findings = findings;
  const WorkModelProviders::ModelSource models =
      [base, vision = task.vision](std::uint8_t) -> std::optional<page_assist::PageAssistReplyModel> {
    page_assist::PageAssistReplyModel model;
    model.model = "stand-in";
    model.output_limit = 4'000;
    model.tools = true;
    model.vision = vision;
    model.stream =
        desktop::page_assist_lead_stream(pt::LeadProviderClient{.price = std::nullopt,
                                                                .base_url = base,
                                                                .endpoint = pt::parse_compatible_endpoint(base).value(),
                                                                .keys = std::make_shared<StandInKey>(),
                                                                .web_search_price = 0,
                                                                .reasoning = false,
                                                                .provider_number = 0,
                                                                .key_handle = nullptr,
                                                                .record_outcome = nullptr},
                                         nullptr);
    return model;
  };
  AgentTaskSetup setup;
  setup.objective = "What does the page's heading say?";
  setup.start_url = page_server.url(task.path);
  setup.admitted_pages = {setup.start_url};
  setup.models = std::make_shared<WorkModelProviders>(models);
  setup.time_limit = 60s;
  setup.visual_evidence = task.vision;
  std::optional<WorkAgentTaskEnd> ended;
  ASSERT_TRUE(launcher->launch(setup, work_agent_page_side_factory(std::move(inputs)),
                               [&](WorkAgentTaskEnd end) { ended = std::move(end); }));
  ASSERT_TRUE(browser.wait([&] { return ended.has_value(); }, 90s)) << "the task never ended";

  EXPECT_EQ(ended->reason, WorkAgentTaskEnd::Reason::Ended);
  ASSERT_TRUE(ended->end);
  EXPECT_TRUE(ended->end->has_value()) << agent_controller::fault_text(ended->end->error());
  EXPECT_TRUE(ended->data_erased);
  EXPECT_EQ(contexts.held(), 0u) << "the task's context was retired with its end";
  EXPECT_GE(page_server.count(task.path), 1) << "the context really loaded the page";

  const auto found = findings->take();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->looked);
  const auto report = work_page_task_report(*ended, found);
  ASSERT_TRUE(report) << static_cast<int>(report.error());
  EXPECT_EQ(report->answer, task.answer) << "the look reached the model";
  EXPECT_EQ(report->address, page_server.url(task.path));
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(task.first_turn_text), std::string::npos) << "the first turn already showed the page";
  if (task.check_requests) task.check_requests(requests);

  launcher.reset();
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  (void)engine::take_down_engine_host();
}

TEST(RealWorkAgentTask, AWorkPageTaskLooksAtItsLoopbackPageExtractsAndAnswersWithItsHeading) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  platform::LoopbackServer page_server;
  ASSERT_TRUE(page_server.listening());
  page_server.page("/hours",
                   "<!doctype html><title>hours</title><h1>Harbour opening hours</h1>"
                   "<p>Open every day from 8 to 20.</p>");
  std::thread([&] {
    launch_on_the_real_browser(page_server, {model_turn, "/hours", "Open every day from 8 to 20."});
  }).join();
}

// The page task's screenshot on the real browser: the model asks for one, the program's screenshot step captures the
// context's view, and the model's next call carries it as one PNG image part, a picture of the page in its colour
// within the capture's 320 × 240; the call after the screenshot's is the one that carries it, and no other.
TEST(RealWorkAgentTask, AWorkPageTasksScreenshotGoesWithItsNextModelCallAsAPngOfThePage) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  platform::LoopbackServer page_server;
  ASSERT_TRUE(page_server.listening());
  // The text is the page's colour, so every pixel of a picture of the page is that colour.
  page_server.page("/map",
                   "<!doctype html><title>map</title><body style=\"margin:0;background:#0a78c8;color:#0a78c8\">"
                   "<p>The harbour map.</p></body>");
  const auto one_png_of_the_page = [](const std::vector<http::testing::SeenRequest>& requests) {
    EXPECT_TRUE(image_addresses(requests[0].body).empty()) << "the first call showed no image";
    const auto shown = image_addresses(requests[1].body);
    ASSERT_EQ(shown.size(), 1u) << "the call after the screenshot carries it, once";
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(shown[0].starts_with(prefix)) << shown[0].substr(0, 64);
    const auto png = platform::cdp::bytes_of_base64(std::string_view(shown[0]).substr(prefix.size()));
    ASSERT_TRUE(png) << "not base64";
    EXPECT_LE(png->size(), kLoopImageBytes);
    const auto image = image::decode_image_rgba(image::ImageFormat::Png, *png, {});
    ASSERT_TRUE(image) << "not a PNG";
    EXPECT_GE(image->width, 1u);
    EXPECT_LE(image->width, 320u);
    EXPECT_GE(image->height, 1u);
    EXPECT_LE(image->height, 240u);
    EXPECT_EQ(platform::x11_tests::pixels_off_colour(*image, 0x0a78c8), 0u)
        << "the image shows the page, not an empty or unpainted view";
  };
  std::thread([&] {
    launch_on_the_real_browser(page_server, {.model = screenshot_model_turn,
                                             .path = "/map",
                                             .first_turn_text = "The harbour map.",
                                             .answer = "The screenshot shows the harbour map.",
                                             .vision = true,
                                             .check_requests = one_png_of_the_page});
  }).join();
}

// The page task's act on the real browser: the model's click reaches the page as the person's own, the page's verdict
// is settled through the controller's dispatch, and the model's next turn reads the page the click changed.
TEST(RealWorkAgentTask, AWorkPageTasksClickIsSettledAndItsNextTurnSeesThePageItChanged) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  platform::LoopbackServer page_server;
  ASSERT_TRUE(page_server.listening());
  page_server.page("/harbour",
                   "<!doctype html><title>harbour</title><p>The harbour office.</p>"
                   "<button style=\"width:160px;height:40px\" onclick=\"if(event.isTrusted){const h="
                   "document.createElement('h1');h.textContent='Harbour opening hours';document.body.append(h)}\">"
                   "Show hours</button>");
  std::thread([&] {
    launch_on_the_real_browser(page_server, {clicking_model_turn, "/harbour", "The harbour office."});
  }).join();
}

// The page task's fill_form on the real browser: the model types into two fields of a search form and submits it in
// one call; the page's own script reads the typed values from its fields when the form is submitted and shows them,
// and the model's next turn hears the form's report and reads what the page made of them.
TEST(RealWorkAgentTask, AWorkPageTasksFormFillTypesItsFieldsSubmitsAndItsNextTurnSeesTheResult) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  platform::LoopbackServer page_server;
  ASSERT_TRUE(page_server.listening());
  page_server.page("/berths",
                   "<!doctype html><title>berths</title><p>Find a berth in the harbour.</p>"
                   "<form role=\"search\" onsubmit=\"event.preventDefault();const h=document.createElement('h1');"
                   "h.textContent='Berths at '+this.harbour.value+', '+this.dock.value;document.body.append(h)\">"
                   "<label>Harbour <input name=\"harbour\" style=\"width:160px\"></label>"
                   "<label>Dock <input name=\"dock\" style=\"width:160px\"></label>"
                   "<button style=\"width:120px;height:32px\">Search</button></form>");
  std::thread([&] {
    launch_on_the_real_browser(page_server, {filling_model_turn, "/berths", "Find a berth in the harbour.",
                                             "The search lists: Berths at North Quay, Dock 4."});
  }).join();
}

// The page task's act of two actions on the real browser: the model types into a field and presses Enter there in
// one act; the page's own script reads the typed text when the key reaches it and lists it, and the model's next turn
// reads the result.
TEST(RealWorkAgentTask, AWorkPageTasksActTypesIntoAFieldPressesEnterAndItsNextTurnSeesTheResult) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  platform::LoopbackServer page_server;
  ASSERT_TRUE(page_server.listening());
  page_server.page("/shop",
                   "<!doctype html><title>shop</title><p>Search the harbour shop.</p>"
                   "<input aria-label=\"Search\" style=\"width:200px\" onkeydown=\"if(event.key==='Enter'){"
                   "const h=document.createElement('h1');h.textContent='Results for '+this.value;"
                   "document.body.append(h)}\">");
  std::thread([&] {
    launch_on_the_real_browser(
        page_server, {typing_model_turn, "/shop", "Search the harbour shop.", "The page lists: Results for kettles."});
  }).join();
}

// The page task's act on the first of two fields alike by role and name, on the real browser: the text reaches the
// field the model named (the first), not the other one, as the page's own script reads both when Enter reaches it.
TEST(RealWorkAgentTask, AWorkPageTasksActOnTheFirstOfTwoAlikeFieldsTypesIntoThatOne) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  platform::LoopbackServer page_server;
  ASSERT_TRUE(page_server.listening());
  page_server.page("/names",
                   "<!doctype html><title>names</title><p>The sender's name, then the recipient's.</p>"
                   "<input aria-label=\"Name\" style=\"width:200px\"><input aria-label=\"Name\" style=\"width:200px\">"
                   "<script>document.addEventListener('keydown',e=>{if(e.key!=='Enter')return;"
                   "const[a,b]=document.querySelectorAll('input');const h=document.createElement('h1');"
                   "h.textContent='Sender: '+(a.value||'none')+'; recipient: '+(b.value||'none');"
                   "document.body.append(h)})</script>");
  std::thread([&] {
    launch_on_the_real_browser(page_server,
                               {alike_fields_model_turn, "/names", "The sender's name, then the recipient's.",
                                "The page reads: Sender: Ada; recipient: none."});
  }).join();
}

// The program's road from a run: a page task asked of the browser's page tasks as a Work run asks it, on the run's
// model route, answers from the loopback page its agent looked at.
void run_as_a_work_run_asks(platform::LoopbackServer& page_server) {
  RealBrowser browser("work-browser-pages", false);
  engine::ContentViewSupport support(browser.windows(), browser.loader());
  engine::NativeTimerBinding timers(browser.windows());
  platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  auto contexts = std::make_shared<desktop::WorkAgentContexts>(platform::real_clock());
  ASSERT_TRUE(contexts->attach(engine.build.port));
  http::testing::StandInServer provider(model_turn);
  const std::string base = provider.url("/v1");
  // The loopback page stands for a public one: the program's own admission refuses loopback addresses.
  EXPECT_FALSE(public_page_address(page_server.url("/hours")));
  auto pages = std::make_unique<WorkBrowserPages>(
      WorkBrowserPages::Inputs{.contexts = contexts,
                               .ui = std::make_shared<engine::UiLoopDispatcher>(browser.loop()),
                               .clock = &platform::real_clock(),
                               .admit = [](std::string_view) { return true; },
                               .limits = {},
                               .looks = nullptr,
                               .shots = nullptr});
  app::work_runtime::LeadModelRoute model{
      core::work::model::WorkModelEntry{},
      pt::LeadProviderClient{.price = std::nullopt,
                             .base_url = base,
                             .endpoint = pt::parse_compatible_endpoint(base).value(),
                             .keys = std::make_shared<StandInKey>(),
                             .web_search_price = 0,
                             .reasoning = false,
                             .provider_number = 0,
                             .key_handle = nullptr,
                             .record_outcome = nullptr}};
  model.model.model = {core::work::model::WorkModelProvider::Compatible,
                       core::work::model::WorkModelWire::ChatCompletions, "stand-in"};
  model.model.max_output = 4'000;
  model.model.supports.tools = true;

  asio::io_context io;
  std::atomic<bool> done{false};
  std::optional<app::work_runtime::BrowserPageEnd> ended_with;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ended_with =
            co_await pages->run(app::work_runtime::BrowserPageTask{.start = page_server.url("/hours"),
                                                                   .objective = "What does the page's heading say?",
                                                                   .model = model,
                                                                   .limit = 60s});
      },
      [&](std::exception_ptr) { done = true; });
  std::thread worker([&] { io.run(); });
  const bool ended = browser.wait([&] { return done.load(); }, 90s);
  if (!ended) io.stop();
  worker.join();
  ASSERT_TRUE(ended) << "the run's page task never answered";
  ASSERT_TRUE(ended_with);
  const auto& answer = ended_with->result;
  ASSERT_TRUE(answer.has_value()) << static_cast<int>(answer.error());
  EXPECT_EQ(answer->answer, "The heading reads: Harbour opening hours.") << "the look reached the model";
  EXPECT_EQ(answer->address, page_server.url("/hours"));
  EXPECT_EQ(ended_with->spend.calls, 2u);
  EXPECT_TRUE(browser.wait([&] { return contexts->held() == 0; }, 20s)) << "the task's context was retired";

  pages.reset();
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  (void)engine::take_down_engine_host();
}

TEST(RealWorkBrowserPages, ARunsPageTaskAnswersWithWhatItsAgentReadOnTheLoopbackPage) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  platform::LoopbackServer page_server;
  ASSERT_TRUE(page_server.listening());
  page_server.page("/hours",
                   "<!doctype html><title>hours</title><h1>Harbour opening hours</h1>"
                   "<p>Open every day from 8 to 20.</p>");
  std::thread([&] { run_as_a_work_run_asks(page_server); }).join();
}

// The stand-in model of a hand-over: it hands the page to the person to sign in, then, once the person handed it
// back, answers with what the page says.
Script handing_over_model_turn(const http::testing::SeenRequest& request) {
  if (request.body.find("person_done") == std::string::npos) {
    const json call = {{"index", 0},
                       {"id", "call_human"},
                       {"type", "function"},
                       {"function", {{"name", "show_for_human"}, {"arguments", R"({"reason":"sign_in"})"}}}};
    return stream_of({{"tool_calls", json::array({call})}});
  }
  const bool seen = request.body.find("Signed in as the person") != std::string::npos;
  // The page shows the widest it was, which it was in the window the person made larger (handed back, it is the
  // size it was before).
  std::string width;
  if (const auto at = request.body.find("Widest: "); at != std::string::npos) {
    for (std::size_t i = at + 8; i < request.body.size() && std::isdigit(static_cast<unsigned char>(request.body[i]));
         ++i) {
      width.push_back(request.body[i]);
    }
  }
  return stream_of({{"content", seen ? "The page says: Signed in as the person. Widest: " + width + "."
                                     : std::string("The page is not signed in.")}});
}

std::string window_title(::Display* dpy, ::Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

// The viewable top-level window titled `title` (a child of the root, or of a window manager's frame there); 0 when
// none is shown.
::Window shown_window_titled(::Display* dpy, const std::string& title) {
  const auto children = [&](::Window window) {
    ::Window root = 0, parent = 0;
    ::Window* listed = nullptr;
    unsigned int count = 0;
    std::vector<::Window> found;
    if (XQueryTree(dpy, window, &root, &parent, &listed, &count) != 0 && listed != nullptr) {
      found.assign(listed, listed + count);
      XFree(listed);
    }
    return found;
  };
  const auto shown_and_titled = [&](::Window window) {
    XWindowAttributes attributes{};
    return window_title(dpy, window) == title && XGetWindowAttributes(dpy, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  };
  for (const ::Window top : children(DefaultRootWindow(dpy))) {
    if (shown_and_titled(top)) return top;
    for (const ::Window client : children(top)) {
      if (shown_and_titled(client)) return client;
    }
  }
  return 0;
}

// A page agent's hand-over on the real browser: the model hands the page to the person to sign in; the run asks the
// person, the agent context's own page is shown to them in a window of its own, at least a usual page's size, which
// they make larger (the page follows it); their click there (a real input event, which the page checks) signs in on
// that page, their answer, or their close of the window, hands it back, and the model's next turn reads the page as
// they left it. A close settles the question as handed back; the person who closes it holds the page longer than the
// task's own limit, which does not count their time.
void hand_over_as_a_work_run_asks(platform::LoopbackServer& page_server, bool closes_window) {
  RealBrowser browser("work-hand-over", false);
  engine::ContentViewSupport support(browser.windows(), browser.loader());
  engine::NativeTimerBinding timers(browser.windows());
  platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  auto contexts = std::make_shared<desktop::WorkAgentContexts>(platform::real_clock());
  ASSERT_TRUE(contexts->attach(engine.build.port));
  http::testing::StandInServer provider(handing_over_model_turn);
  const std::string base = provider.url("/v1");
  auto pages = std::make_unique<WorkBrowserPages>(
      WorkBrowserPages::Inputs{.contexts = contexts,
                               .ui = std::make_shared<engine::UiLoopDispatcher>(browser.loop()),
                               .clock = &platform::real_clock(),
                               .admit = [](std::string_view) { return true; },
                               .limits = {},
                               .looks = nullptr,
                               .shots = nullptr});
  app::work_runtime::LeadModelRoute model{
      core::work::model::WorkModelEntry{},
      pt::LeadProviderClient{.price = std::nullopt,
                             .base_url = base,
                             .endpoint = pt::parse_compatible_endpoint(base).value(),
                             .keys = std::make_shared<StandInKey>(),
                             .web_search_price = 0,
                             .reasoning = false,
                             .provider_number = 0,
                             .key_handle = nullptr,
                             .record_outcome = nullptr}};
  model.model.model = {core::work::model::WorkModelProvider::Compatible,
                       core::work::model::WorkModelWire::ChatCompletions, "stand-in"};
  model.model.max_output = 4'000;
  model.model.supports.tools = true;

  std::mutex asked_lock;
  std::vector<std::string> questions;
  std::atomic<bool> person_done{false};
  std::atomic<bool> question_ended{false};
  asio::io_context io;
  std::atomic<bool> done{false};
  std::optional<app::work_runtime::BrowserPageEnd> ended_with;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ended_with = co_await pages->run(app::work_runtime::BrowserPageTask{
            .start = page_server.url("/login"),
            .objective = "What does the page say once signed in?",
            .model = model,
            .limit = closes_window ? 8s : 60s,
            .ask = [&](std::string question, app::work_runtime::BrowserPageQuestionEnd end)
                -> asio::awaitable<app::work_runtime::BrowserPageReply> {
              {
                std::lock_guard lock(asked_lock);
                questions.push_back(std::move(question));
              }
              // As the run's question waits: the person's answer, or the end the page's side told of, which the run
              // settles without an answer.
              asio::steady_timer pause(co_await asio::this_coro::executor);
              while (!(closes_window ? end.ended && end.ended() : person_done.load())) {
                pause.expires_after(20ms);
                co_await pause.async_wait(asio::use_awaitable);
              }
              if (closes_window) {
                question_ended = end.text == desktop::work_agent_task::kQuestionHandedBackText;
                co_return app::work_runtime::BrowserPageReply{app::work_runtime::BrowserPageReplyKind::Unanswered, {}};
              }
              co_return app::work_runtime::BrowserPageReply{app::work_runtime::BrowserPageReplyKind::Answered,
                                                            "Done, I signed in."};
            }});
      },
      [&](std::exception_ptr) { done = true; });
  std::thread worker([&] { io.run(); });
  const auto asked = [&] {
    std::lock_guard lock(asked_lock);
    return !questions.empty();
  };

  // The person is asked, and the page is in front of them.
  ::Display* dpy = static_cast<::Display*>(browser.display().native());
  const std::string title = std::string(desktop::WorkAgentContexts::kPresentedTitlePrefix) + "127.0.0.1";
  ::Window shown = 0;
  const bool asked_and_shown =
      browser.wait([&] { return asked() && (shown = shown_window_titled(dpy, title)) != 0; }, 60s);
  if (asked_and_shown) {
    {
      std::lock_guard lock(asked_lock);
      EXPECT_NE(questions[0].find("The page agent working on 127.0.0.1 for this run asks: The page on 127.0.0.1 "
                                  "asks you to sign in."),
                std::string::npos)
          << questions[0];
    }
    // The window opens at least as large as a usual sign-in page, within the screen; the person makes it larger.
    XWindowAttributes opened{};
    ASSERT_NE(XGetWindowAttributes(dpy, shown, &opened), 0);
    const int screen_width = DisplayWidth(dpy, DefaultScreen(dpy));
    EXPECT_GE(opened.width, std::min(screen_width, int{desktop::WorkAgentContexts::kPresentedMinWidth}));
    EXPECT_GE(opened.height,
              std::min(DisplayHeight(dpy, DefaultScreen(dpy)), int{desktop::WorkAgentContexts::kPresentedMinHeight}));
    XResizeWindow(dpy, shown, 1'500, 900);
    XFlush(dpy);
    (void)browser.wait([] { return false; }, 800ms);

    // The person signs in on the page shown: their press on its button is a real input event.
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy, shown, DefaultRootWindow(dpy), 100, 60, &x, &y, &child);
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
    (void)browser.wait([] { return false; }, 800ms);
    if (closes_window) {
      // The person keeps the page past the task's limit, then closes the window, as its frame's close button asks:
      // they answer nothing in the pane.
      (void)browser.wait([] { return false; }, 10s);
      XEvent close{};
      close.xclient.type = ClientMessage;
      close.xclient.window = shown;
      close.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
      close.xclient.format = 32;
      close.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
      close.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, shown, False, NoEventMask, &close);
      XFlush(dpy);
    }
  }
  person_done = true;
  const bool ended = browser.wait([&] { return done.load(); }, 90s);
  if (!ended) io.stop();
  worker.join();
  ASSERT_TRUE(asked_and_shown) << "the person was not asked, or the page was not shown to them";
  ASSERT_TRUE(ended) << "the run's page task never answered";
  ASSERT_TRUE(ended_with);
  const auto& answer = ended_with->result;
  ASSERT_TRUE(answer.has_value()) << static_cast<int>(answer.error());
  EXPECT_EQ(answer->answer, "The page says: Signed in as the person. Widest: 1500.")
      << "the person's sign-in reached the agent, on the page as large as they made its window";
  EXPECT_EQ(ended_with->spend.calls, 2u);
  EXPECT_EQ(question_ended.load(), closes_window) << "a closed window settles the question as handed back";
  EXPECT_TRUE(browser.wait([&] { return shown_window_titled(dpy, title) == 0; }, 5s)) << "the page went back";
  EXPECT_TRUE(browser.wait([&] { return contexts->held() == 0; }, 20s)) << "the task's context was retired";

  pages.reset();
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  (void)engine::take_down_engine_host();
}

// A sign-in page that shows the widest it was, signed in by a real press on its button.
void serve_sign_in(platform::LoopbackServer& page_server) {
  page_server.page(
      "/login",
      "<!doctype html><title>login</title><p>Sign in to see the hours.</p><p id=\"w\"></p>"
      "<button style=\"position:fixed;left:0;top:0;width:400px;height:200px\" onclick=\"if(event.isTrusted)"
      "{const h=document.createElement('h1');h.textContent='Signed in as the person';"
      "document.body.append(h)}\">Sign in</button><script>const width=()=>{document.getElementById('w')"
      ".textContent='Widest: '+(widest=Math.max(widest,innerWidth))};let widest=0;width();"
      "addEventListener('resize',width)</script>");
}

TEST(RealWorkBrowserPages, APageHandedToThePersonIsShownToThemAndTheAgentGoesOnFromWhatTheyDid) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  platform::LoopbackServer page_server;
  ASSERT_TRUE(page_server.listening());
  serve_sign_in(page_server);
  std::thread([&] { hand_over_as_a_work_run_asks(page_server, false); }).join();
}

TEST(RealWorkBrowserPages, ThePersonClosingTheWindowOfAPageHandedToThemHandsItBackAndTheAgentGoesOn) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  platform::LoopbackServer page_server;
  ASSERT_TRUE(page_server.listening());
  serve_sign_in(page_server);
  std::thread([&] { hand_over_as_a_work_run_asks(page_server, true); }).join();
}

}  // namespace work_agent_task_x11_test
