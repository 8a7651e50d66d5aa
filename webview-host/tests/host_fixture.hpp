#pragma once
// A UI thread of the web-view host on the fake web view and the fake windows: one environment, a top window with
// container windows in it, and a stand-in for the request intake that admits each request at once or queues it, as
// the intake does, and registers every admitted request under its watchdog.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_cells.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/container_window.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/native_admission.hpp"
#include "nomvel/webview_host/posted_closures.hpp"

namespace host_fixture {

using namespace nomvel::webview_host;
namespace wv = nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;

inline w32::LRESULT plain_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return host_windows()->DefWindowProcW(window, message, wparam, lparam);
}

// A request its handler holds: the URL, the timer id it answers under, its arguments.
struct Admitted {
  std::string url;
  std::uint64_t timer_id = 0;
  std::shared_ptr<wv::WebResourceRequestedEventArgs> args;
};

// One web view: its container window, its controller and view, and one gate per protocol.
struct View {
  w32::HWND container = w32::kNoWindow;
  std::shared_ptr<wv::Controller> controller;
  std::shared_ptr<wv::WebView> webview;
  std::shared_ptr<ProtocolGateList> gates = std::make_shared<ProtocolGateList>();
  std::vector<SharedProtocolGate> gate_of;
};

class HostTest : public wv::fake::FakeWorldTest {
 public:
  w32::FakeDisplay display{world.loop()};
  w32::WindowSystem windows{world.loop(), display};
  HostWindowsScope scope{windows};
  std::shared_ptr<wv::Environment> environment;
  w32::HWND top = w32::kNoWindow;
  std::vector<Admitted> admitted;
  // The handler of queued requests: runs them as the intake runs an admitted request.
  std::shared_ptr<const ProtocolAdmissionHandler> queued_handler;
  // When set, runs inside every admission (before the request is registered).
  std::function<void()> inside_handler;

  void SetUp() override {
    // The fake views live in these windows: a view closed after its container went is a fault of the teardown.
    world.set_window_places([this](w32::HWND window) { return display.root_position(window); });
    ASSERT_NE(windows.RegisterClassW(w32::WNDCLASSW{plain_window_proc, u"HostTestWindow"}), 0);
    top = windows.CreateWindowExW(0, u"HostTestWindow", u"", w32::WS_VISIBLE, 0, 0, 800, 600, w32::kNoWindow);
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions({}, "/profiles/host", {},
                                                             [&](wv::Hr, std::shared_ptr<wv::Environment> made) {
                                                               environment = std::move(made);
                                                             }),
              wv::S_OK);
    world.run_until_idle();
    ASSERT_TRUE(environment);
    queued_handler = std::make_shared<const ProtocolAdmissionHandler>(
        [this](QueuedProtocolRequest request, ProtocolPermit permit) {
          run_admitted(request.args, std::move(request.deferral), request.window, request.url, std::move(permit));
        });
  }

  void TearDown() override {
    // Every container goes, and with it what it still holds: nothing is left unanswered for the ledger.
    for (const w32::HWND window : windows.query_tree(top)) (void)windows.DestroyWindow(window);
    world.run_until_idle();
    EXPECT_EQ(clear_win32_failures(), 0u) << "an injected failure was never used";
    FakeWorldTest::TearDown();
  }

  // A container window in the top window with the execute subclass, and a view with `protocols` gates.
  View make_view(std::size_t protocols = 1) {
    View view;
    view.container = windows.CreateWindowExW(0, u"HostTestWindow", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0, 400,
                                             300, top);
    EXPECT_TRUE(install_exec_subclass(view.container).has_value());
    EXPECT_EQ(environment->CreateCoreWebView2Controller(view.container,
                                                        [&](wv::Hr, std::shared_ptr<wv::Controller> made) {
                                                          view.controller = std::move(made);
                                                        }),
              wv::S_OK);
    world.run_until_idle();
    view.webview = *view.controller->get_CoreWebView2();
    for (std::size_t at = 0; at < protocols; ++at) view.gate_of.push_back(new_protocol_gate(*view.gates));
    EXPECT_EQ(view.webview->AddWebResourceRequestedFilter("https://app*", wv::WebResourceContext::ALL), wv::S_OK);
    const w32::HWND window = view.container;
    const auto gates = view.gate_of;
    EXPECT_TRUE(view.webview
                    ->add_WebResourceRequested([this, window, gates](wv::WebView&, wv::WebResourceRequestedEventArgs& args) {
                      intake(window, gates, args);
                      return wv::S_OK;
                    })
                    .has_value());
    return view;
  }

  // "https://appN.test/path" is a request of protocol N.
  void request(const View& view, std::size_t protocol, const std::string& path) {
    world.page_request(*view.webview, "https://app" + std::to_string(protocol) + ".test/" + path,
                       wv::WebResourceContext::IMAGE);
  }

  // The intake's admission: at once when no request of the key waits and the gate admits, queued otherwise.
  void intake(w32::HWND window, const std::vector<SharedProtocolGate>& gates, wv::WebResourceRequestedEventArgs& args) {
    const std::string url = args.get_Request()->uri;
    if (url.rfind("https://app", 0) != 0) return;
    const std::size_t index = static_cast<std::size_t>(url[11] - '0');
    auto shared = args.shared_from_this();
    if (!is_protocol_request_queued(window, index)) {
      if (auto permit = try_admit_protocol_request(gates[index])) {
        auto deferral = args.GetDeferral();
        ASSERT_TRUE(deferral.has_value());
        run_admitted(shared, std::move(*deferral), window, url, std::move(*permit));
        drain_protocol_admissions();
        return;
      }
    }
    auto deferral = args.GetDeferral();
    ASSERT_TRUE(deferral.has_value());
    // Handed back: destroyed here, which answers it 503.
    (void)enqueue_protocol_request(QueuedProtocolRequest(gates[index], window, index, url, shared, environment,
                                                         queued_handler, std::move(*deferral)));
    drain_protocol_admissions();
  }

  void run_admitted(std::shared_ptr<wv::WebResourceRequestedEventArgs> args, std::shared_ptr<wv::Deferral> deferral,
                    w32::HWND window, const std::string& url, ProtocolPermit permit) {
    if (inside_handler) inside_handler();
    auto armed = arm_response_watchdog(PendingProtocolResponse(args, environment, std::move(deferral), window,
                                                               std::move(permit)));
    if (armed) admitted.push_back(Admitted{url, *armed, args});
  }

  // The statuses the page saw, in answer order, by path ("/a" → status).
  std::vector<std::pair<std::string, int>> served(const View& view) {
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& request : world.served(*view.webview)) {
      seen.emplace_back(request.uri.substr(request.uri.find('/', 8)), request.status);
    }
    return seen;
  }

  std::size_t queued() {
    auto queue = host_cells::admission_queue().try_borrow();
    return queue ? queue->size() : 0;
  }
  std::size_t outstanding(const SharedProtocolGate& gate) {
    return gate->lock.recover([](ProtocolGateState& state, bool) { return state.outstanding.size(); });
  }
  bool closed(const SharedProtocolGate& gate) {
    return gate->lock.recover([](ProtocolGateState& state, bool) { return state.closed; });
  }
};

}  // namespace host_fixture
