#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace nomvel::platform::host {
namespace host_native_ui_test {

TEST(HostNativeUi, AChooserAskedForFromAnotherThreadIsShownOnTheMainThreadAndWaitedFor) {
  ManualClock clock;
  ManualLoop loop(clock);
  ScriptedNativeUi ui;
  struct WaitCase {
    std::optional<std::string> answer;  // what the person chose; nothing: cancelled
    bool dropped;                       // the chooser went without an answer
  };
  const WaitCase cases[] = {{std::string("/home/me/picture.png"), false}, {std::nullopt, false}, {std::nullopt, true}};
  std::size_t index = 0;
  for (const WaitCase& c : cases) {
    std::optional<std::expected<std::optional<std::string>, std::string>> got;
    std::thread worker([&] {
      // Through the chooser the commands hold, which waits the same way.
      got = main_thread_file_chooser(ui, loop)->choose_and_wait(
          FileDialogRequest{FileDialogRequest::Kind::Open, "Choose a Photo",
                            {FileFilter{"Images", {"png", "jpg", "jpeg", "webp", "gif"}}}, {}, {}});
    });
    // The main thread serves its loop until the chooser is up.
    while (ui.file_requests() == index) (void)loop.run_until_idle();
    EXPECT_EQ(ui.file_request(index).title, "Choose a Photo");
    EXPECT_EQ(ui.file_request(index).filters.front().extensions.size(), 5u);
    if (c.dropped) {
      ui.drop_file(index);
    } else {
      EXPECT_TRUE(ui.answer_file(index, c.answer));
    }
    worker.join();
    ASSERT_TRUE(got);
    if (c.dropped) {
      EXPECT_EQ(got->error(), "the chooser went without an answer");
    } else {
      ASSERT_TRUE(*got) << got->error();
      EXPECT_EQ(**got, c.answer);
    }
    ++index;
  }

  // On the main thread itself, and after the loop has ended, nothing is asked.
  EXPECT_EQ(choose_file_and_wait(ui, loop, FileDialogRequest{}).error(),
            "a chooser cannot be waited for on the main thread");
  loop.close();
  std::optional<std::expected<std::optional<std::string>, std::string>> late;
  std::thread([&] { late = choose_file_and_wait(ui, loop, FileDialogRequest{}); }).join();
  EXPECT_EQ(late->error(), "the main thread has ended");
  EXPECT_EQ(ui.file_requests(), index);
}

}  // namespace host_native_ui_test
}  // namespace nomvel::platform::host
