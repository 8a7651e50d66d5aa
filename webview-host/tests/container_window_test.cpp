// Container windows: ordered teardown with its first failures, reused handles, parent subclasses, failed
// constructions and the cleanup registry with its incident ids.

#include <limits>
#include <thread>

#include "host_fixture.hpp"

namespace container_window_test {

using namespace host_fixture;
using wv::fake::FailAt;

// The tests mark a window as a container, give its record a controller or parent subclasses to
// release, make a call fail and run the teardown again. The optional record carries the state: a
// finished teardown empties it, while a failed one leaves the pending steps and the first failure
// for the next call. What a failed construction cannot finish moves to a registry, from which
// take_cleanup_incidents takes it out. The tests that fill the registry or raise the fault flag do
// so on separate threads.
struct Containers : HostTest {
  w32::HWND child(w32::HWND parent = w32::kNoWindow) {
    return windows.CreateWindowExW(0, u"HostTestWindow", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0, 320, 200,
                                   parent == w32::kNoWindow ? top : parent);
  }
  // A failed mark is recorded as a test failure and gives an empty optional, which the teardown
  // functions accept in the same form.
  std::optional<ContainerWindow> marked(w32::HWND window) {
    auto record = mark_container_window(window);
    EXPECT_TRUE(record.has_value());
    return record ? std::optional<ContainerWindow>(std::move(*record)) : std::nullopt;
  }
  std::shared_ptr<wv::Controller> controller_in(w32::HWND window) {
    // Filled by a completion that holds a reference to this local, so the world has to run before
    // the function returns. It stays null if no controller was made.
    std::shared_ptr<wv::Controller> made;
    EXPECT_EQ(environment->CreateCoreWebView2Controller(
                  window, [&](wv::Hr, std::shared_ptr<wv::Controller> c) { made = std::move(c); }),
              wv::S_OK);
    world.run_until_idle();
    return made;
  }
};

// Runs `body` on a thread of its own: the fault flag and the registry are the thread's, and the flag is never
// cleared.
template <class F>
void on_fresh_thread(F body) {
  // Joined before returning, so the body's checks are over before the test goes on. An ASSERT in
  // the body ends only the body.
  std::thread thread(body);
  thread.join();
}

TEST_F(Containers, AFailingCloseStillDestroysTheContainerAndTheFailedConstructionNamesItsIncident) {
  const w32::HWND window = child();
  auto record = marked(window);
  attach_controller_to_container(record, controller_in(window));
  // Only the first Close fails, so the retry further down can succeed.
  world.fail_call("Close", 1, wv::E_FAIL, FailAt::call);
  const WebViewHostError error = clean_up_failed_construction(record, WebViewHostError::webview2(wv::E_ACCESSDENIED));
  // The unfinished record has moved to the registry, and the caller no longer owns it.
  EXPECT_FALSE(record.has_value());
  // The failed controller step did not stop the later window step.
  EXPECT_EQ(windows.IsWindow(window), w32::FALSE);
  ASSERT_EQ(error.kind, WebViewHostErrorKind::WebView2ConstructionCleanup);
  ASSERT_TRUE(error.incident.has_value());
  const std::uint64_t id = error.incident->id;
  EXPECT_NE(id, 0u);
  // The text holds both errors: 0x80070005 is the construction's own E_ACCESSDENIED, and
  // -2147467259 is the failed Close, E_FAIL (0x80004005) as a signed 32-bit number.
  EXPECT_EQ(error.text(), "WebView2 construction failed (WebView2 error: 0x80070005) and apartment-owned native "
                          "cleanup remains pending (WebView2ConstructionCleanupIncident { id: " +
                              std::to_string(id) +
                              ", first_failure: WebView2CleanupFailure { step: Controller, code: -2147467259 }, "
                              "may_own_controller: true })");

  // Retained: the next teardown finishes it.
  auto retained = take_cleanup_incidents();
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0].first, id);
  EXPECT_TRUE(retained[0].second.pending(WebView2CleanupStep::Controller));
  EXPECT_FALSE(retained[0].second.pending(WebView2CleanupStep::ContainerWindow));
  // This form works on the record in place and leaves it there with nothing pending, whereas
  // finish_container_teardown takes the optional and empties it.
  EXPECT_EQ(tear_down_container_window(retained[0].second), std::nullopt);
  EXPECT_FALSE(retained[0].second.any_pending());
  // A retained incident is not a fault in itself; the flag stays down.
  EXPECT_FALSE(native_fault_flag());
}

TEST_F(Containers, AFailedConstructionWhoseCleanupFinishesKeepsItsOwnError) {
  const w32::HWND window = child();
  auto record = marked(window);
  attach_controller_to_container(record, controller_in(window));
  // Each step succeeds, so the error comes back unchanged and no incident is made.
  const WebViewHostError error = clean_up_failed_construction(record, WebViewHostError::webview2(wv::E_FAIL));
  EXPECT_EQ(error.kind, WebViewHostErrorKind::WebView2);
  EXPECT_EQ(error.text(), "WebView2 error: 0x80004005");
  EXPECT_EQ(windows.IsWindow(window), w32::FALSE);
  EXPECT_TRUE(take_cleanup_incidents().empty());
}

TEST_F(Containers, AReusedHandleIsNotDestroyed) {
  const w32::HWND window = child();
  auto record = marked(window);
  // The window goes without the record knowing, and the next child gets the same handle without
  // the mark.
  ASSERT_NE(windows.DestroyWindow(window), w32::FALSE);
  const w32::HWND reused = child();
  ASSERT_EQ(reused, window) << "the fake display hands the lowest free id out again";
  // The handle is alive but does not carry this record's mark. The teardown therefore treats its
  // own window as gone, reports no failure and leaves the other window alone.
  EXPECT_EQ(finish_container_teardown(record), std::nullopt);
  EXPECT_FALSE(record.has_value());
  EXPECT_NE(windows.IsWindow(reused), w32::FALSE);
}

TEST_F(Containers, AStepFailureKeepsItsFirstCodeAndAFailureWithoutCodeIsZero) {
  struct Case {
    w32::DWORD last_error;
    std::int32_t code;
  };
  // A Win32 error becomes an HRESULT: access denied is 5, which gives 0x80070005. A failure that
  // sets no last error must still be reported, with code 0, and must not pass for a success.
  static constexpr Case kCases[] = {{w32::ERROR_ACCESS_DENIED, static_cast<std::int32_t>(0x80070005u)}, {0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.last_error);
    const w32::HWND window = child();
    auto record = marked(window);
    fail_next_win32_call(Win32Call::DestroyWindow, c.last_error);
    const auto failure = finish_container_teardown(record);
    EXPECT_EQ(failure, (WebView2CleanupFailure{WebView2CleanupStep::ContainerWindow, c.code}));
    ASSERT_TRUE(record.has_value());
    // The record keeps the failure it returned, and the window is still there to be tried again.
    EXPECT_EQ(record->first_failure, failure);
    EXPECT_NE(windows.IsWindow(window), w32::FALSE);
    // The armed failure was used up by the first attempt, so this one destroys the window and
    // empties the record.
    EXPECT_EQ(finish_container_teardown(record), std::nullopt);
    EXPECT_FALSE(record.has_value());
    EXPECT_EQ(windows.IsWindow(window), w32::FALSE);
  }
}

TEST_F(Containers, OfTwoParentSubclassesASecondTeardownRetriesOnlyTheOneStillAttached) {
  const w32::HWND first_parent = child();
  const w32::HWND second_parent = child();
  const w32::HWND window = child(first_parent);
  auto record = marked(window);
  const auto controller = controller_in(window);
  for (const w32::HWND parent : {first_parent, second_parent}) {
    auto entry = install_parent_subclass(parent, controller);
    ASSERT_TRUE(entry.has_value());
    record_parent_subclass(record, entry->record, parent);
  }
  // One failure is armed and two removals follow: the first parent's fails, the second's goes
  // through in the same teardown.
  fail_next_win32_call(Win32Call::RemoveWindowSubclass, w32::ERROR_ACCESS_DENIED);
  const auto failure = finish_container_teardown(record);
  EXPECT_EQ(failure, (WebView2CleanupFailure{WebView2CleanupStep::ParentSubclass,
                                              static_cast<std::int32_t>(0x80070005u)}));
  ASSERT_TRUE(record.has_value());
  // Detached entries stay in the list with their mark, which is how a later teardown knows to pass
  // over them.
  ASSERT_EQ(record->parent_subclasses.size(), 2u);
  EXPECT_FALSE(record->parent_subclasses[0].record->detached);
  EXPECT_TRUE(record->parent_subclasses[1].record->detached);
  EXPECT_TRUE(record->pending(WebView2CleanupStep::ParentSubclass));
  // The window was destroyed although the subclass step before it failed.
  EXPECT_FALSE(record->pending(WebView2CleanupStep::ContainerWindow));
  // The second teardown meets one failure again: it is the first parent's, the detached one is not tried.
  fail_next_win32_call(Win32Call::RemoveWindowSubclass, w32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(finish_container_teardown(record).has_value());
  EXPECT_EQ(finish_container_teardown(record), std::nullopt);
  EXPECT_FALSE(record.has_value());
  w32::DWORD_PTR data = 0;
  // The subclass is really gone from the window, not just marked as detached in the record.
  EXPECT_EQ(windows.GetWindowSubclass(first_parent, parent_subclass_proc, kParentSubclassId, &data), w32::FALSE);
}

TEST_F(Containers, AParentDestroyedFirstIsDetachedAndSkipped) {
  const w32::HWND parent = child();
  // A child of the top window, not of parent, so destroying parent leaves the container alive.
  const w32::HWND window = child();
  auto record = marked(window);
  auto entry = install_parent_subclass(parent, controller_in(window));
  ASSERT_TRUE(entry.has_value());
  record_parent_subclass(record, entry->record, parent);
  ASSERT_NE(windows.DestroyWindow(parent), w32::FALSE);
  // Nobody called a removal: the subclass itself marks its record when the parent window is
  // destroyed.
  EXPECT_TRUE(entry->record->detached);
  // A removal would fail: none is attempted.
  fail_next_win32_call(Win32Call::RemoveWindowSubclass, w32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(finish_container_teardown(record), std::nullopt);
  // The armed failure is still unused, which proves that no removal was tried. Clearing it also
  // keeps it away from later calls.
  EXPECT_EQ(clear_win32_failures(), 1u);
}

TEST_F(Containers, TheParentSubclassKeepsAFillingViewInStepWithItsParent) {
  const w32::HWND parent = child();
  const w32::HWND window = child(parent);
  auto record = marked(window);
  const auto controller = controller_in(window);
  // The container starts at 320 by 200 like its parent, so it fills it, and the controller sits
  // inside the container.
  ASSERT_EQ(controller->put_ParentWindow(window), wv::S_OK);
  auto entry = install_parent_subclass(parent, controller);
  ASSERT_TRUE(entry.has_value());
  record_parent_subclass(record, entry->record, parent);
  ASSERT_NE(windows.SetWindowPos(parent, w32::kNoWindow, 0, 0, 500, 260, w32::SWP_NOMOVE | w32::SWP_NOZORDER),
            w32::FALSE);
  // Both must follow the parent to 500 by 260: the controller's bounds and the container window
  // around it.
  EXPECT_EQ(controller->get_Bounds(), (w32::RECT{0, 0, 500, 260}));
  w32::RECT rect;
  ASSERT_NE(windows.GetClientRect(window, &rect), w32::FALSE);
  EXPECT_EQ(rect, (w32::RECT{0, 0, 500, 260}));
  // Unlike a teardown, this takes the parent's entries out of the list, so the step is no longer
  // pending.
  EXPECT_EQ(remove_parent_subclasses_of(*record, parent), (std::expected<void, std::int32_t>{}));
  EXPECT_TRUE(record->parent_subclasses.empty());
  EXPECT_FALSE(record->pending(WebView2CleanupStep::ParentSubclass));
}

TEST_F(Containers, AContainerHoldsItsIdentityOnlyWhileItsWindowCarriesItsOwnMark) {
  const w32::HWND window = child();
  auto record = marked(window);
  ASSERT_TRUE(record);
  EXPECT_TRUE(verify_container_window(*record));
  // Another mark on the window (a handle reused by a window someone else marked), then none.
  ASSERT_NE(windows.SetPropW(window, kContainerIdentityProperty, 1), w32::FALSE);
  // Having some mark is not enough: its value must be this record's own, and 1 is not.
  EXPECT_FALSE(verify_container_window(*record));
  windows.RemovePropW(window, kContainerIdentityProperty);
  EXPECT_FALSE(verify_container_window(*record));
  // The window gone.
  auto second = marked(child());
  ASSERT_TRUE(second);
  ASSERT_NE(windows.DestroyWindow(second->window), w32::FALSE);
  EXPECT_FALSE(verify_container_window(*second));
}

TEST_F(Containers, AMarkThatCannotBeSetDestroysTheWindow) {
  const w32::HWND window = child();
  fail_next_win32_call(Win32Call::SetPropW, w32::ERROR_NOT_ENOUGH_MEMORY);
  // On failure the function destroys the window itself, so the caller has nothing to clean up. An
  // unmarked window could not be verified later.
  const auto record = mark_container_window(window);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().hr, wv::HRESULT_FROM_WIN32(w32::ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(windows.IsWindow(window), w32::FALSE);
  EXPECT_FALSE(native_fault_flag());
}

TEST_F(Containers, ClosingAWebViewAnswersItsRequestsClosesItsGatesAndHandsBackWhatRemains) {
  View view = make_view();
  request(view, 0, "a");
  world.run_until_idle();
  WebViewNative native;
  native.container = marked(view.container);
  // The borrow ends with this statement. close_webview_native needs the list afterwards to close
  // the gate.
  native.gates.try_borrow_mut()->push_back(view.gate_of[0]);
  attach_controller_to_container(native.container, view.controller);
  world.fail_call("Close", 1, wv::E_FAIL, FailAt::call);
  // Returns the record when a step is left over. The held request is answered with 500, and the
  // gate and the window are dealt with although Close failed.
  auto unfinished = close_webview_native(native);
  world.run_until_idle();
  EXPECT_EQ(served(view), (std::vector<std::pair<std::string, int>>{{"/a", 500}}));
  EXPECT_TRUE(closed(view.gate_of[0]));
  ASSERT_TRUE(unfinished.has_value());
  EXPECT_TRUE(unfinished->pending(WebView2CleanupStep::Controller));
  EXPECT_EQ(windows.IsWindow(view.container), w32::FALSE);
  unfinished.reset();  // torn down again as it goes: Close answers this time
  EXPECT_TRUE(take_cleanup_incidents().empty());
}

TEST(ContainerRetention, TheRegistryKeeps4096AndTheNextSetsTheFaultFlag) {
  on_fresh_thread([] {
    std::uint64_t previous = 0;
    for (std::size_t n = 0; n < kCleanupRegistryLimit; ++n) {
      const std::uint64_t id = retain_unfinished_cleanup(ContainerWindow(w32::kNoWindow, std::make_unique<std::uint8_t>()));
      // previous starts at 0, so this also shows that no id is 0, the value that means nothing was
      // retained.
      ASSERT_GT(id, previous);
      previous = id;
    }
    EXPECT_FALSE(native_fault_flag());
    // The 4,097th record is not stored: the registry below still holds 4,096.
    EXPECT_EQ(retain_unfinished_cleanup(ContainerWindow(w32::kNoWindow, std::make_unique<std::uint8_t>())), 0u);
    EXPECT_TRUE(native_fault_flag());
    auto retained = take_cleanup_incidents();
    EXPECT_EQ(retained.size(), kCleanupRegistryLimit);
    EXPECT_TRUE(take_cleanup_incidents().empty());
  });
}

TEST(ContainerRetention, FaultsOfTheRegistryAndItsIdsSetTheFlag) {
  enum class Fault { borrowed_take, borrowed_retain, ids_exhausted, no_record };
  static constexpr Fault kFaults[] = {Fault::borrowed_take, Fault::borrowed_retain, Fault::ids_exhausted,
                                      Fault::no_record};
  for (const Fault fault : kFaults) {
    SCOPED_TRACE(static_cast<int>(fault));
    on_fresh_thread([fault] {
      // Confirms that the new thread starts with its own flag down, so the check after the switch
      // sees only this case's fault.
      ASSERT_FALSE(native_fault_flag());
      ContainerWindow record(w32::kNoWindow, std::make_unique<std::uint8_t>());
      switch (fault) {
        case Fault::borrowed_take: {
          // The record is stored first, so an empty take can only come from the borrow and not
          // from an empty registry.
          EXPECT_NE(retain_unfinished_cleanup(std::move(record)), 0u);
          auto borrowed = host_cells::cleanup_registry().try_borrow();
          EXPECT_TRUE(take_cleanup_incidents().empty());
          break;
        }
        case Fault::borrowed_retain: {
          auto borrowed = host_cells::cleanup_registry().try_borrow();
          EXPECT_EQ(retain_unfinished_cleanup(std::move(record)), 0u);
          break;
        }
        case Fault::ids_exhausted: {
          // The old value is put back below; otherwise later retentions would find no ids left.
          const std::uint64_t saved =
              host_cells::incident_id_counter().exchange(std::numeric_limits<std::uint64_t>::max());
          EXPECT_EQ(retain_unfinished_cleanup(std::move(record)), 0u);
          host_cells::incident_id_counter().store(saved);
          break;
        }
        case Fault::no_record: {
          // Cleaning up without a record raises the flag, but the caller still gets the
          // construction's own error.
          std::optional<ContainerWindow> none;
          const auto error = clean_up_failed_construction(none, WebViewHostError::webview2(wv::E_FAIL));
          EXPECT_EQ(error.kind, WebViewHostErrorKind::WebView2);
          break;
        }
      }
      EXPECT_TRUE(native_fault_flag());
    });
  }
}

// The engine's views and the application's windows each bind the UI thread's window system, and their scopes end in
// whatever order their owners go: the latest scope still alive stays bound, never one that ended.
TEST_F(Containers, BindingsThatEndOutOfOrderLeaveTheLatestLiveOneBound) {
  // The displays and window systems are declared before the scopes, so they outlive them. The
  // scopes are held by pointer so that the test can end them in the wrong order.
  w32::FakeDisplay first_display{world.loop()};
  w32::FakeDisplay second_display{world.loop()};
  w32::WindowSystem first{world.loop(), first_display};
  w32::WindowSystem second{world.loop(), second_display};
  auto earlier = std::make_unique<HostWindowsScope>(first);
  auto later = std::make_unique<HostWindowsScope>(second);
  earlier.reset();
  // Ending the earlier scope must not rebind what was there before it while the later one is
  // alive.
  EXPECT_EQ(host_windows(), &second);
  later.reset();
  // The binding falls back to the fixture's window system. A plain restore of the previous value
  // would bring back first, whose scope has ended.
  EXPECT_EQ(host_windows(), &windows);
}

}  // namespace container_window_test
