/*
 * Tests the guards that undo a registration when they are released or dropped: event handlers,
 * request filters, a window's hidden region, an observation record, a temporary file and a content
 * filter. A test typically puts the guard in an inner scope, lets the scope end, and then reads
 * what reached a recording fake; the temporary file is checked on the real file system instead.
 * RegionRig serves both window tests: hide() builds the clipped state a guard has to reverse, and
 * window_has_region_of() reads the outcome back. Several tests also release by hand before the
 * scope ends, so a second removal would show up as an extra entry or line.
 */
#include "nomvel/engine/registration_guards.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exit_rig.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "ui_thread.hpp"

namespace registration_guards_test {

using namespace nomvel::engine;
namespace fake = nomvel::platform::webview2::fake;
using ui_thread::on_ui_thread;

// ---- event handlers ------------------------------------------------------------------------------------------------

struct Removals {
  std::vector<std::int64_t> removed;
  wv::Hr answer = wv::S_OK;
  // Records the token before answering, so a removal that answers with a failure is still counted.
  wv::Hr remove(wv::EventToken token) {
    removed.push_back(token.value);
    return answer;
  }
};
using ProbeRegistration = EventRegistration<Removals, &Removals::remove>;

// The failing answer must not lead to a retry. Token 4 passes through a move, two releases and two
// destructors, and token 5 through a destructor alone, yet the list has to be exactly 4, 5.
TEST(EventRegistration, RemovesItsHandlerOnceWhateverTheRemovalAnswers) {
  const auto target = std::make_shared<Removals>();
  target->answer = wv::E_FAIL;
  {
    ProbeRegistration first(target, wv::EventToken{4});
    // The moved-from guard is destroyed after this one, at the end of the same scope. It must have
    // given up its token, or 4 would be listed again.
    ProbeRegistration moved(std::move(first));
    moved.release();
    moved.release();
  }
  { ProbeRegistration dropped(target, wv::EventToken{5}); }
  EXPECT_EQ(target->removed, (std::vector<std::int64_t>{4, 5}));
}

TEST(BrowserUpdateRegistration, RemovesTheObserverOnlyWhileRegistered) {
  exit_rig::LoopRig rig;
  const auto environment = rig.environment();
  const auto token = environment->add_NewBrowserVersionAvailable([](wv::Environment&, wv::EmptyEventArgs&) {
    return wv::S_OK;
  });
  // Stops the test here on failure, because the token is dereferenced below.
  ASSERT_TRUE(token);
  {
    BrowserUpdateRegistration registration(environment, *token);
    EXPECT_TRUE(registration.registered());
    registration.release();
    EXPECT_FALSE(registration.registered());
    // Checked inside the scope, so it is release() and not the destructor that took the handler
    // off.
    EXPECT_EQ(environment->version_handlers(), 0u);
    // A failing second removal would show here: the dropped guard must not call again.
    environment->remove_version_failure = wv::E_FAIL;
  }
  EXPECT_EQ(environment->version_handlers(), 0u);
}

// ---- refused frames ------------------------------------------------------------------------------------------------

class RefusedFrames : public fake::FakeWorldTest {
 protected:
  // Creation has two asynchronous steps, and the controller can't be asked for until the
  // environment has arrived. Each completion handler runs from run_until_idle(), which must come
  // before the next use of its result. The first handler writes to a local by reference, so it
  // also has to run before this method returns.
  std::shared_ptr<wv::WebView> make_view() {
    std::shared_ptr<wv::Environment> environment;
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {}, [&](wv::Hr, std::shared_ptr<wv::Environment> e) { environment = e; }),
              wv::S_OK);
    world.run_until_idle();
    EXPECT_EQ(environment->CreateCoreWebView2Controller(
                  wv::HWND{7}, [&](wv::Hr, std::shared_ptr<wv::Controller> c) { controller = c; }),
              wv::S_OK);
    world.run_until_idle();
    return *controller->get_CoreWebView2();
  }
  // Matches the part of the name that adding and removing have in common, so both kinds come back
  // in the order they were made and unrelated calls from make_view() drop out.
  std::vector<std::string> filter_calls() const {
    std::vector<std::string> calls;
    for (const std::string& call : world.calls()) {
      if (call.find("WebResourceRequestedFilter") != std::string::npos) calls.push_back(call);
    }
    return calls;
  }
  // Kept in the fixture so that a reference to the controller outlasts make_view() while the test
  // uses its view.
  std::shared_ptr<wv::Controller> controller;
};

TEST_F(RefusedFrames, AFailedSecondFilterRemovesExactlyTheFirst) {
  const auto view = make_view();
  // Lets the first addition succeed and fails the second, which leaves one filter that has to be
  // taken back.
  world.fail_call("AddWebResourceRequestedFilter", 2, wv::E_FAIL, fake::FailAt::call);
  const auto installed = install_refused_frame_filters(view);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), wv::E_FAIL);
  // The failed addition is in the record too, hence two additions but a single removal.
  EXPECT_EQ(filter_calls(), (std::vector<std::string>{"AddWebResourceRequestedFilter", "AddWebResourceRequestedFilter",
                                                      "RemoveWebResourceRequestedFilter"}));
  // What was removed was the "https://*" filter: installing both again succeeds and removes two.
  { ASSERT_TRUE(install_refused_frame_filters(view)); }
  // Three calls come from the failed attempt, then two additions and two removals from the attempt
  // that succeeded: 3 + 4 = 7. The second guard is a temporary that is gone before this count.
  EXPECT_EQ(filter_calls().size(), 7u);
}

TEST_F(RefusedFrames, TheGuardOfBothRemovesThemLastFirstWhenDropped) {
  const auto view = make_view();
  // Fails the first removal on purpose. A guard that stopped at the first error would leave three
  // calls in the record instead of four.
  world.fail_call("RemoveWebResourceRequestedFilter", 1, wv::E_FAIL, fake::FailAt::call);
  {
    auto installed = install_refused_frame_filters(view);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->installed(), 2u);
  }
  // The first removal failed and the second was still attempted.
  EXPECT_EQ(filter_calls(),
            (std::vector<std::string>{"AddWebResourceRequestedFilter", "AddWebResourceRequestedFilter",
                                      "RemoveWebResourceRequestedFilter", "RemoveWebResourceRequestedFilter"}));
}

// ---- hidden native region ------------------------------------------------------------------------------------------

static_assert(kRegionRestoreRefused.size() + 1 == 78);

namespace w32 = nomvel::platform::win32;

w32::LRESULT quiet_window_proc(w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) { return 0; }

struct RegionRig {
  // The order of these members matters: the loop is built from the clock, the display from the
  // loop, and the window system from both loop and display. Members are initialized in declaration
  // order and destroyed in reverse.
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem windows{loop, display};
  w32::HWND parent = w32::kNoWindow;
  w32::HWND child = w32::kNoWindow;
  RegionRig() {
    // The class has to be registered before a window can be created by its name, and the parent
    // has to exist before the child that names it.
    windows.RegisterClassW(w32::WNDCLASSW{quiet_window_proc, u"ClipTest"});
    parent = windows.CreateWindowExW(0, u"ClipTest", u"", w32::WS_VISIBLE, 0, 0, 400, 300, w32::kNoWindow);
    child = windows.CreateWindowExW(0, u"ClipTest", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0, 100, 100, parent);
  }
  // Hides the child as Work observation does: its region saved, an empty one set, the property put on.
  ObservationClip hide(bool had_region) {
    // The 77 kept in the clip is the same value put on the window as a property below. The
    // ObservationWindow test looks for it to tell whether the child is still clipped.
    ObservationClip clip{child, parent, 77, had_region, w32::kNoRegion, false, false};
    if (had_region) {
      // This region was never set on the child. Its 50 by 50 size differs from both the empty
      // region and the 100 by 100 window, so finding it on the child later proves that the saved
      // region was given back.
      clip.saved_region = windows.CreateRectRgn(0, 0, 50, 50);
      clip.owns_saved_region = true;
    }
    // A successful SetWindowRgn hands the region to the system, so the handle made here must not
    // be deleted by the rig.
    windows.SetWindowRgn(child, windows.CreateRectRgn(0, 0, 0, 0), w32::TRUE);
    windows.SetPropW(child, kObservationClipProperty, 77);
    return clip;
  }
  // GetWindowRgn copies into a region that already exists, so a scratch one is made first, and its
  // contents are read before it is deleted. A window without a region yields ERROR_REGION and the
  // answer is false for every width, including 0, which asks for the empty region that hide()
  // sets.
  bool window_has_region_of(int width) {
    const auto out = windows.CreateRectRgn(0, 0, 0, 0);
    const int kind = windows.GetWindowRgn(child, out);
    const auto region = windows.region_of(out);
    windows.DeleteObject(out);
    return kind != w32::ERROR_REGION && region && *region == w32::Region::rect({0, 0, width, width});
  }
};

// When the restore is refused or the window is gone, the saved region has no window to go back to,
// and the guard must delete it rather than leak it. The child moved elsewhere is reported on
// standard error, while the destroyed window passes silently.
TEST(HiddenNativeRegion, GivesTheRegionBackOrDeletesItWhenTheRestoreRefusedBeforeThat) {
  enum class Then : std::uint8_t { restores, moved_away, window_gone };
  struct Case {
    const char* name;
    Then then;
    bool had_region;
    // Whether the refusal line is expected on standard error.
    bool line;
    bool region_given_back;
    // Compared only in rows where a region was saved and not given back; in the restored rows it
    // has no effect.
    bool saved_region_deleted;
  };
  const Case cases[] = {
      {"restored", Then::restores, true, false, true, false},
      {"restored without a region before", Then::restores, false, false, false, false},
      {"moved under another parent", Then::moved_away, true, true, false, true},
      {"window destroyed", Then::window_gone, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      RegionRig rig;
      ObservationClip clip = rig.hide(c.had_region);
      // Copied out beforehand so the test can still ask about the handle after the guard is done
      // with it.
      const w32::HRGN saved = clip.saved_region;
      if (c.then == Then::moved_away) {
        const auto other = rig.windows.CreateWindowExW(0, u"ClipTest", u"", w32::WS_VISIBLE, 0, 0, 10, 10,
                                                       w32::kNoWindow);
        // The child's parent no longer matches the one recorded in the clip, which makes the
        // restore refuse.
        rig.windows.SetParent(rig.child, other);
      }
      if (c.then == Then::window_gone) rig.windows.DestroyWindow(rig.child);
      testing::internal::CaptureStderr();
      {
        HiddenNativeRegion guard(rig.windows, clip);
        // Two releases and the destructor follow one another here. The exact comparison of the
        // output below allows the refusal line once, not three times.
        guard.release();
        guard.release();
      }
      const std::string written = testing::internal::GetCapturedStderr();
      EXPECT_EQ(written, c.line ? std::string(kRegionRestoreRefused) + "\n" : "");
      // A destroyed window can't be asked for its region, property or visibility, so that row is
      // judged by the output and the saved handle alone.
      if (c.then != Then::window_gone) {
        EXPECT_EQ(rig.window_has_region_of(50), c.region_given_back);
        if (c.then == Then::restores) {
          // The child was created with WS_VISIBLE and hide() leaves that alone, so it is the guard
          // that has to leave the window hidden.
          EXPECT_FALSE(rig.windows.IsWindowVisible(rig.child));
          EXPECT_EQ(rig.windows.GetPropW(rig.child, kObservationClipProperty), 0u);
          // Without an earlier region the child must end with none at all. A leftover empty region
          // would keep it clipped to nothing.
          if (!c.had_region) EXPECT_FALSE(rig.window_has_region_of(0));
        }
      }
      if (c.had_region && !c.region_given_back) {
        EXPECT_EQ(rig.windows.region_of(saved).has_value(), !c.saved_region_deleted);
      }
    });
  }
}

// Three things can stop the restore: another holder of the record, another holder of the clip, or
// a window whose parent has changed. In each of them the record must stay in the restoring state
// with the clip still on, so that a later attempt can finish the work.
TEST(ObservationWindow, TheLastHolderRestoresTheWindowAndASharedOrRefusingClipWaitsForARetry) {
  enum class Trouble : std::uint8_t { none, second_holder, shared_clip, moved_away };
  struct Case {
    const char* name;
    Trouble trouble;
  };
  const Case cases[] = {
      {"sole holder", Trouble::none},
      {"another holder still uses the record", Trouble::second_holder},
      {"the clip is shared with another record", Trouble::shared_clip},
      {"the clip refuses to restore", Trouble::moved_away},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      RegionRig rig;
      auto record = std::make_shared<ObservationWindowRecord>();
      record->clip_owner = std::make_shared<ObservationClipOwner>(ObservationClipOwner{rig.hide(true)});
      std::shared_ptr<ObservationWindowRecord> second_holder;
      std::shared_ptr<ObservationClipOwner> other_record_clip;
      if (c.trouble == Trouble::second_holder) second_holder = record;
      // Shares the clip owner and not the record, so the guard can be the record's last user and
      // still not the clip's.
      if (c.trouble == Trouble::shared_clip) other_record_clip = record->clip_owner;
      if (c.trouble == Trouble::moved_away) {
        rig.windows.SetParent(rig.child, w32::kNoWindow);
      }
      // Observes the record without counting as a holder, which would change the very thing under
      // test.
      const std::weak_ptr<ObservationWindowRecord> weak = record;
      // Null in the plain row, so that the guard becomes the sole holder there. In the other rows
      // this extra reference keeps the record reachable for the retry.
      std::shared_ptr<ObservationWindowRecord> kept = c.trouble == Trouble::none ? nullptr : record;
      if (kept && c.trouble != Trouble::second_holder) {
        // A record that refused stays reachable for the retry through the restore step itself.
        EXPECT_FALSE(restore_observation_window(rig.windows, kept));
        EXPECT_EQ(kept->state, kObservationWindowRestoring);
      }
      {
        ObservationWindow guard(rig.windows, std::move(record));
        guard.release();
        guard.release();
      }
      // The property still carrying 77 means the clip has not been undone.
      const bool clipped = rig.windows.GetPropW(rig.child, kObservationClipProperty) == 77u;
      EXPECT_EQ(clipped, c.trouble != Trouble::none);
      if (c.trouble == Trouble::none) {
        EXPECT_TRUE(weak.expired());
        EXPECT_TRUE(rig.window_has_region_of(50));
        // Leaves the lambda for this row only; the loop goes on with the next one.
        return;
      }
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->state, kObservationWindowRestoring);
      // The retry succeeds once the trouble is gone.
      second_holder.reset();
      other_record_clip.reset();
      // Puts the child back under the parent recorded in the clip, so the restore no longer has a
      // reason to refuse.
      if (c.trouble == Trouble::moved_away) rig.windows.SetParent(rig.child, rig.parent);
      if (c.trouble == Trouble::second_holder) {
        // The exchange empties kept, and second_holder was reset above, so this guard is the last
        // holder. Its destructor at the end of the block does the restoring, without a direct call
        // to the restore step.
        ObservationWindow last(rig.windows, std::exchange(kept, nullptr));
      } else {
        EXPECT_TRUE(restore_observation_window(rig.windows, kept));
        EXPECT_EQ(kept->state, kObservationWindowRestored);
        // Once restored, the record lets go of its clip.
        EXPECT_FALSE(kept->clip_owner);
      }
      EXPECT_EQ(rig.windows.GetPropW(rig.child, kObservationClipProperty), 0u);
      EXPECT_TRUE(rig.window_has_region_of(50));
    });
  }
}

// ---- temporary file ------------------------------------------------------------------------------------------------

TEST(DeleteOnCloseFile, AKeptFileSurvivesAndAnUnkeptOneGoesWithItsGuard) {
  // mkdtemp replaces the X characters in place, so this must be a writable array, and it is copied
  // into dir after the call.
  char folder[] = "/tmp/nomvel-guard-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  auto& fs = nomvel::platform::real_file_system();
  const auto open = [&fs](const std::string& path) {
    auto file = fs.open(path, nomvel::platform::OpenMode::create_new);
    EXPECT_TRUE(file);
    return std::move(*file);
  };
  {
    DeleteOnCloseFile kept(open(dir + "/kept"), dir + "/kept");
    kept.keep();
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/kept"));
  {
    DeleteOnCloseFile unkept(open(dir + "/unkept"), dir + "/unkept");
    // The file stays visible under its name while the guard lives; it goes when the guard does.
    EXPECT_TRUE(std::filesystem::exists(dir + "/unkept"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/unkept"));
  {
    // Another file put in its place is not deleted.
    DeleteOnCloseFile replaced(open(dir + "/swapped"), dir + "/swapped");
    // The rename puts the file kept by the first block over the path this guard was given. The
    // guard still holds the original file open, so deleting by path alone would remove the wrong
    // file.
    std::filesystem::rename(dir + "/kept", dir + "/swapped");
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/swapped"));
  std::filesystem::remove_all(dir);
}

// ---- content blocker -----------------------------------------------------------------------------------------------

struct BlockerNative final : ContentPolicyNative {
  std::uint8_t answer = kFiltersRemoved;
  std::vector<NativeFilterRegistration> removed;
  // The guard under test receives a finished registration, so neither way of making a filter is
  // needed, and both answer with an error.
  std::expected<NativeFilterRegistration, std::uint8_t> install_view_content_filter(ViewKey,
                                                                                   const ContentFilterSet&) override {
    return std::unexpected(std::uint8_t{1});
  }
  std::expected<NativeFilterRegistration, std::uint8_t> create_view_content_filter(ViewKey,
                                                                                  const ContentFilterSet&) override {
    return std::unexpected(std::uint8_t{1});
  }
  std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) override {
    removed.push_back(registration);
    return answer;
  }
  void rebind_content_protection_listener(ViewKey) override {}
  void rebind_content_rules(ViewKey) override {}
  void refresh_content_styles(ViewKey) override {}
  bool refresh_scriptlets(ViewKey, std::uint64_t) override { return false; }
  void retire_closing_view(ViewKey) override {}
  void emit_event(const ViewLiveFlag*, EngineEvent) override {}
};

TEST(ContentBlockerRegistration, RemovesTheViewsFiltersOnceAndReportsAnIncompleteRemoval) {
  // One answer means complete removal, and 4 serves as one that differs from it. Both must lead to
  // a single removal, but only the second to a line on standard error.
  for (const std::uint8_t answer : {kFiltersRemoved, std::uint8_t{4}}) {
    BlockerNative native;
    native.answer = answer;
    const NativeFilterRegistration registration{ViewKey{1, 2}, 9};
    testing::internal::CaptureStderr();
    {
      ContentBlockerRegistration guard(native, registration);
      // The destructor follows right after, so a guard that forgot it was released would record
      // the registration twice.
      guard.release();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              answer == kFiltersRemoved ? "" : std::string(kBlockerCleanupIncomplete) + "\n");
    EXPECT_EQ(native.removed, std::vector<NativeFilterRegistration>{registration});
  }
}

}  // namespace registration_guards_test
