// The engine's password-capture helper on Debian's browser: sign-in forms of real pages served over HTTPS on the
// loopback are filled and sent, and the engine's poll script reads what the helper captured.

#include <atomic>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "nomvel/core/certificates.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/engine/certificate_exceptions.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/password_capture.hpp"
#include "nomvel/engine/password_capture_poll.hpp"
#include "nomvel/engine/password_fill.hpp"
#include "nomvel/engine/placement.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/vault/password_service.hpp"
#include "nomvel/vault/vault.hpp"
#include "real_browser.hpp"
#include "real_view.hpp"
#include "self_signed_server.hpp"

namespace password_capture_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
using Json = nlohmann::json;
using nomvel::platform::x11_tests::SelfSignedServer;

TEST_F(RealView, PasswordCaptureHelperReportsWhatASignInFormSent) {
  const fs::path pages = root / "pages";
  fs::create_directories(pages);
  SelfSignedServer server(pages, true);
  ASSERT_TRUE(server.running());
  // The forms send into a frame, so the page stays to be polled as it would be while its answer loads.
  const std::string form_open = "<iframe name=sink></iframe><form action=\"/done.html\" target=sink>";
  std::ofstream(pages / "signin.html") << "<!doctype html><title>in</title>" << form_open
                                       << "<input name=q type=search><input name=user type=text>"
                                          "<input name=pass type=password><button>Go</button></form>";
  std::ofstream(pages / "first.html") << "<!doctype html><title>first</title>" << form_open
                                      << "<input name=mail type=email></form>";
  std::ofstream(pages / "search.html") << "<!doctype html><title>search</title>" << form_open
                                       << "<input name=q type=text></form>";
  std::ofstream(pages / "done.html") << "<!doctype html><title>done</title>";

  auto controller = open_trusting_view(server.origin() + "/done.html", "done");
  ASSERT_TRUE(controller);
  std::shared_ptr<WebView> view = *controller->get_CoreWebView2();
  std::optional<Hr> added;
  ASSERT_EQ(view->AddScriptToExecuteOnDocumentCreated(std::string(nomvel::engine::kPasswordCaptureHelperScript),
                                                      [&](Hr hr, std::string) { added = hr; }),
            S_OK);
  ASSERT_TRUE(wait([&] { return added.has_value(); }, 10s));
  ASSERT_EQ(*added, S_OK);

  const std::string origin = server.origin();
  const auto poll = [&](bool leaving) {
    return Json::parse(evaluate(*view, nomvel::engine::password_capture_poll_script(leaving)));
  };
  const auto sent = [&](const char* kind) {
    return Json{{"kind", kind}, {"origin", origin}, {"username", "ada"}, {"password", "pw-1"}};
  };

  // Opens a page and makes sure it is the view's document. A navigation asked for right after a form was sent into
  // the page's frame was seen to end without the page changing; it is asked for again then.
  const auto open_page = [&](const std::string& page, const std::string& title) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (navigate_and_wait(*view, origin + page) && evaluate(*view, "document.title") == "\"" + title + "\"") {
        return true;
      }
      pause(100ms);
    }
    return false;
  };

  // A page with nothing typed answers null; the page can neither replace nor remove the helper.
  ASSERT_TRUE(open_page("/signin.html", "in"));
  EXPECT_EQ(poll(false), nullptr);
  EXPECT_EQ(evaluate(*view, "try{window.__nomvel_password_capture_v1__=null}catch(_){}"
                            "delete window.__nomvel_password_capture_v1__;"
                            "typeof window.__nomvel_password_capture_v1__.poll"),
            "\"function\"");

  // Typing in the password field, then sending the form: "sent" while the form is shown, "password" once the page
  // is left, then nothing more.
  EXPECT_EQ(evaluate(*view, "const f=document.forms[0];f.q.value='find me';f.user.value='ada';f.pass.value='pw-1';"
                            "f.pass.dispatchEvent(new Event('input',{bubbles:true}));1"),
            "1");
  EXPECT_EQ(poll(false), (Json{{"kind", "typing"}}));
  EXPECT_EQ(poll(false), nullptr);
  EXPECT_EQ(evaluate(*view, "document.forms[0].requestSubmit();1"), "1");
  EXPECT_EQ(poll(false), sent("sent"));
  EXPECT_EQ(poll(false), sent("sent"));
  EXPECT_EQ(poll(true), sent("password"));
  EXPECT_EQ(poll(true), nullptr);

  // Sent again, the form then taken away by the page: the sign-in moved on without leaving.
  EXPECT_EQ(evaluate(*view, "document.forms[0].requestSubmit();1"), "1");
  EXPECT_EQ(evaluate(*view, "document.forms[0].remove();1"), "1");
  EXPECT_EQ(poll(false), sent("password"));
  EXPECT_EQ(poll(false), nullptr);

  // The first step of a two-step sign-in gives its user name once; a search form gives nothing.
  ASSERT_TRUE(open_page("/first.html", "first"));
  EXPECT_EQ(evaluate(*view, "const m=document.forms[0];m.mail.value='ada@site.test';m.requestSubmit();1"), "1");
  EXPECT_EQ(poll(false), (Json{{"kind", "username"}, {"origin", origin}, {"username", "ada@site.test"}}));
  EXPECT_EQ(poll(false), nullptr);
  ASSERT_TRUE(open_page("/search.html", "search"));
  EXPECT_EQ(evaluate(*view, "const s=document.forms[0];s.q.value='ada';s.requestSubmit();1"), "1");
  EXPECT_EQ(poll(false), nullptr);

  // Each answer is one the engine takes: the origin is the page's own, in the form the engine compares it in.
  nomvel::engine::PasswordCaptureState state;
  nomvel::engine::PasswordCaptureAnswer answer;
  answer.captures = true;
  answer.same_target = true;
  answer.page_origin = origin;
  answer.answer = sent("password").dump();
  answer.now = std::chrono::steady_clock::now();
  EXPECT_EQ(nomvel::engine::take_password_capture_answer(state, std::move(answer)).offer,
            std::optional<std::uint32_t>(1));
}

namespace engine = nomvel::engine;
namespace vault = nomvel::vault;
namespace w32 = nomvel::platform::win32;

constexpr engine::ViewKey kRoadView{0x0197'0000'0000'0F11, 1};
constexpr engine::ViewKey kRoadProfile{0x9000, 0xF1};
// The profile and the tab as the vault names them.
constexpr char kRoadProfileText[] = "01HV5Q8Z6M3Y2K9T4R7W0X1B2C";
constexpr char kRoadItemText[] = "01HV5Q8Z6M3Y2K9T4R7W0X1B2D";
namespace vault_call = nomvel::ipc::desktop::passwords::password_call;

// Runs `task` on the thread's host (free between the loop's callbacks).
template <class F>
bool on_host(F&& task) {
  return engine::post_to_engine_host(engine::HostTaskClass::Ordinary, std::nullopt, std::forward<F>(task));
}

// On a thread of its own, which the host it installs goes with: a sign-in page of the loopback server in a view of
// the host, polled by the engine as a shown tab is.
void save_and_fill_a_sign_in(const SelfSignedServer& server, const fs::path& app_data) {
  x11_tests::RealBrowser browser("password-road");
  ASSERT_TRUE(browser.ready());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  std::shared_ptr<WebView> view = *controller->get_CoreWebView2();
  // The browser trusts the server, as it would a certificate issued for it; the engine's own exceptions stay empty.
  ASSERT_TRUE((*view->as_WebView_14())
                  ->add_ServerCertificateErrorDetected([](WebView&, ServerCertificateErrorDetectedEventArgs& args) {
                    return args.put_Action(ServerCertificateErrorAction::ALWAYS_ALLOW);
                  }));
  std::optional<Hr> added;
  ASSERT_EQ(view->AddScriptToExecuteOnDocumentCreated(std::string(engine::kPasswordCaptureHelperScript),
                                                      [&](Hr hr, std::string) { added = hr; }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return added.has_value(); }));
  engine::NativeTimerBinding timers(browser.windows());
  ASSERT_TRUE(engine::install_host_cell(engine::PreparedHostInputs{}).has_value());
  const auto cell = engine::new_view_cell();
  engine::SharedCertificateExceptions exceptions;
  ASSERT_TRUE(on_host([&](engine::EngineHost& host) {
    host.views()[kRoadView] = engine::HostViewEntry{cell, controller, view};
    exceptions = engine::profile_certificate_exceptions(host, kRoadProfile);
  }));

  // The sign-in page, shown once the server listens; the view's cell names it as committed, as its observer would.
  const std::string signin = server.origin() + "/signin.html";
  const auto open_sign_in = [&] {
    for (int attempt = 0; attempt < 40; ++attempt) {
      bool completed = false;
      const auto token = view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
        completed = true;
        return S_OK;
      });
      const bool done = view->Navigate(signin) == S_OK && browser.wait([&] { return completed; });
      if (token) static_cast<void>(view->remove_NavigationCompleted(*token));
      if (done && browser.evaluate(*view, "document.title") == "\"in\"") {
        cell->locked([&](engine::ViewCellState& state) {
          ASSERT_TRUE(engine::begin_view_document(state, signin, std::nullopt));
          state.document->phase = engine::DocumentPhase::Committed;
        });
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(open_sign_in());

  std::vector<std::pair<std::uint32_t, std::string>> offers;
  const auto live = std::make_shared<std::atomic<bool>>(true);
  ASSERT_TRUE(on_host([&](engine::EngineHost& host) {
    const auto router = [&offers](engine::EngineEvent event, std::optional<engine::ViewLiveFlag>) {
      if (const auto* report = event.as<engine::ViewReport>();
          report != nullptr && event.kind() == engine::EngineEventKind::PasswordSubmitted) {
        offers.emplace_back(report->number, report->text);
      }
    };
    EXPECT_TRUE(engine::start_password_capture(host, kRoadView, kRoadProfile,
                                               engine::make_view_event_sink(router, kRoadView, live)));
  }));
  // Typed and sent; the page then takes its form away, as a sign-in that moves on without leaving does.
  EXPECT_EQ(browser.evaluate(*view, "const f=document.forms[0];f.user.value='ada';f.pass.value='pw-1';"
                                    "f.pass.dispatchEvent(new Event('input',{bubbles:true}));f.requestSubmit();"
                                    "f.remove();1"),
            "1");
  ASSERT_TRUE(browser.wait([&] { return !offers.empty(); }));
  EXPECT_EQ(offers, (std::vector<std::pair<std::uint32_t, std::string>>{{1, server.origin()}}));

  // Taken by its number and saved into the profile's vault by the vault thread, in its file.
  const auto& folder = app_data;
  auto service = vault::start_password_vault_service(folder.string(), {}, {vault::KdfParams{64, 1, 1}, nullptr});
  ASSERT_TRUE(service);
  const vault::ProfileGrant grant{kRoadProfileText, vault::make_password_lease()};
  const auto ask = [&](vault_call::PasswordCall call, std::optional<vault::WaitingOffer> offer,
                       std::optional<vault::PasswordPageReading> page) -> vault::WorkerAnswer {
    auto reply = nomvel::base::make_reply<vault::WorkerAnswer>();
    EXPECT_TRUE((*service)->send(
        vault::vault_request::CallJob{std::move(call), grant, std::move(page), std::move(offer), {}, std::move(reply.sender)}));
    auto answer = reply.receiver.recv_until(std::chrono::steady_clock::now() + 30s);
    if (!answer) return vault::worker_answer::Refused{};
    return std::move(*answer);
  };
  ASSERT_TRUE(std::holds_alternative<vault::worker_answer::Snapshot>(
      ask(vault_call::Create{nomvel::ipc::SecretText("master password", &nomvel::ipc::secret_memory())}, {}, {})));
  std::optional<engine::TakenPasswordOffer> offer;
  ASSERT_TRUE(on_host([&](engine::EngineHost& host) {
    offer = engine::take_password_save_offer(host, kRoadView, kRoadProfile, 1, std::chrono::steady_clock::now());
  }));
  ASSERT_TRUE(offer);
  ASSERT_TRUE(std::holds_alternative<vault::worker_answer::Saved>(
      ask(vault_call::SaveOffer{kRoadItemText, 1},
          vault::WaitingOffer{offer->origin, offer->username.value_or(""), std::move(offer->password)}, {})));
  ASSERT_TRUE(on_host([](engine::EngineHost& host) { engine::clear_password_save_offer(host, kRoadView, 1); }));
  ASSERT_TRUE(fs::is_regular_file(folder / "passwords" / (std::string(kRoadProfileText) + ".vault")));

  // Later, the same page again, shown on its window's stage: the engine reads the page for the vault, which matches
  // its origin and keeps the reading's token; the login it hands out for that token once is filled into the page.
  ASSERT_TRUE(open_sign_in());
  w32::WindowSystem& system = browser.windows();
  engine::StageWindows stage_calls{system};
  const engine::StageWindowsBinding bind_stage_calls{stage_calls};
  engine::StagePlacement placement;
  const engine::PlacementApplierBinding bind_placement{placement};
  const w32::HWND view_window = *controller->get_ParentWindow();
  const w32::HWND root = system.GetAncestor(view_window, w32::GA_ROOT);
  engine::StageMap stages;
  const engine::StageRef stage = engine::stage_for_window(stages, root, true, {});
  auto shared = std::make_shared<engine::ViewSharedState>();
  (void)shared->with([](engine::ViewSharedFlags& flags) { flags.presentable = true; });
  ASSERT_EQ(controller->put_IsVisible(true), S_OK);
  ASSERT_TRUE(engine::place_view_on_stage(stage, kRoadView, controller, nullptr, shared));
  ASSERT_TRUE(engine::present_view_on_stage(stage, kRoadView));
  {
    w32::RECT client;
    ASSERT_TRUE(system.GetClientRect(root, &client));
    const nomvel::core::SplitTree leaf = nomvel::core::SplitTree::leaf(
        nomvel::core::ids::ItemId(nomvel::core::Ulid{kRoadView.high, kRoadView.low}));
    ASSERT_TRUE(engine::apply_window_content_layout(
        stage, engine::WindowContentLayout{nomvel::core::split_tree_clone(leaf),
                                           engine::StageFrame{0, 0, double(client.width()), double(client.height())}}));
  }
  ASSERT_TRUE(browser.wait([&] { return engine::is_view_shown_on_stage(stage, kRoadView); }, 10s));
  ASSERT_TRUE(on_host([&](engine::EngineHost& host) {
    host.views()[kRoadView].site_record = std::make_shared<engine::CommittedSiteRecord>();
    host.reports().views[kRoadView].live_target = live;
  }));
  const auto page_lease = vault::make_password_lease();
  std::optional<engine::PasswordFillPageAnswer> page;
  ASSERT_TRUE(on_host([&](engine::EngineHost& host) {
    engine::read_password_fill_page_task(
        host,
        engine::PasswordFillPageRead{kRoadView, kRoadProfile, page_lease,
                                     std::make_shared<nomvel::base::OneShotSlot<engine::PasswordFillPageAnswer>>(
                                         [&](engine::PasswordFillPageAnswer a) { page = std::move(a); })},
        std::chrono::steady_clock::now());
  }));
  ASSERT_TRUE(browser.wait([&] { return page.has_value(); }));
  ASSERT_TRUE(page->has_value()) << int(page->error());
  EXPECT_EQ((*page)->origin, server.origin());
  const std::string token = (*page)->token;
  const auto found = ask(vault_call::Matches{kRoadItemText}, {},
                         vault::PasswordPageReading{kRoadProfileText, kRoadItemText, page_lease, (*page)->origin, token});
  ASSERT_TRUE(std::holds_alternative<vault::worker_answer::Matches>(found));
  const auto& entries = std::get<vault::worker_answer::Matches>(found).entries;
  ASSERT_EQ(entries.size(), 1u);
  auto login = ask(vault_call::Fill{entries.front().id, kRoadItemText, token}, {}, {});
  ASSERT_TRUE(std::holds_alternative<vault::worker_answer::Fill>(login));
  auto& fill = std::get<vault::worker_answer::Fill>(login);
  std::optional<std::uint8_t> outcome;
  ASSERT_TRUE(on_host([&](engine::EngineHost& host) {
    engine::fill_password_form_task(
        host,
        engine::PasswordFormFill{kRoadView, fill.token,
                                 engine::PasswordCredential{fill.origin, vault::SecretText(fill.username),
                                                            std::move(fill.password)},
                                 fill.page_lease,
                                 std::make_shared<nomvel::base::OneShotSlot<std::uint8_t>>(
                                     [&](std::uint8_t o) { outcome = o; })},
        std::chrono::steady_clock::now());
  }));
  ASSERT_TRUE(browser.wait([&] { return outcome.has_value(); }));
  // The ticket went with the login: the same token asks the vault in vain.
  EXPECT_TRUE(std::holds_alternative<vault::worker_answer::Refused>(
      ask(vault_call::Fill{entries.front().id, kRoadItemText, token}, {}, {})));
  (*service)->shut_down_password_vault();
  EXPECT_EQ(*outcome, engine::kFillFilled);
  EXPECT_EQ(browser.evaluate(*view, "const g=document.forms[0];g.user.value+'|'+g.pass.value"), "\"ada|pw-1\"");

  // Once the person continued past the site's certificate, the page is never asked and nothing it sends is offered.
  {
    auto list = exceptions->try_borrow_mut();
    ASSERT_TRUE(list);
    const auto site = nomvel::core::site_key_of_url(*nomvel::url::parse(signin));
    ASSERT_TRUE(site);
    nomvel::core::add_certificate_exception(*list, {*site, {}});
  }
  EXPECT_EQ(browser.evaluate(*view, "document.forms[0].requestSubmit();document.forms[0].remove();1"), "1");
  ASSERT_TRUE(on_host([](engine::EngineHost& host) {
    EXPECT_FALSE(engine::password_capture_origin(host, kRoadView));
    EXPECT_FALSE(engine::poll_password_capture(host, kRoadView, false));
    EXPECT_FALSE(engine::poll_password_capture(host, kRoadView, true));
  }));
  // What the page sent is never taken by the engine: the helper still holds it.
  std::string kind;
  for (int poll = 0; poll < 3 && kind != "password"; ++poll) {
    const Json answer = Json::parse(browser.evaluate(*view, engine::password_capture_poll_script(false)));
    kind = answer.is_object() ? answer.value("kind", "") : "";
  }
  EXPECT_EQ(kind, "password");
  EXPECT_EQ(offers.size(), 1u);
  ASSERT_TRUE(on_host([](engine::EngineHost& host) {
    engine::rearm_password_capture_poll(host, kRoadView, engine::PasswordPollNext::Cancel);
    host.views().clear();
  }));
  static_cast<void>(controller->Close());
}

TEST(RealPasswordRoad, ASignInSentOnARealPageIsOfferedSavedByTheVaultThreadAndFilledFromItIntoThatPageLater) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  const fs::path root = fs::temp_directory_path() / ("password-road-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "pages");
  std::ofstream(root / "pages" / "signin.html")
      << "<!doctype html><title>in</title><iframe name=sink></iframe>"
         "<form action=\"/done.html\" target=sink><input name=user type=text><input name=pass type=password></form>";
  std::ofstream(root / "pages" / "done.html") << "<!doctype html><title>done</title>";
  {
    SelfSignedServer server(root / "pages", true);
    ASSERT_TRUE(server.running());
    std::thread([&] { save_and_fill_a_sign_in(server, root / "app-data"); }).join();
  }
  fs::remove_all(root);
}

}  // namespace password_capture_x11_test
