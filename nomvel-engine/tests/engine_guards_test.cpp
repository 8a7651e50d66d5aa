#include "nomvel/engine/engine_guards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/webview_construction.hpp"

namespace nomvel::engine {
namespace {

namespace w32 = platform::win32;

TEST(EngineSha256Hex, MatchesTheFips180Vectors) {
  struct Row {
    std::string message;
    std::string_view digest;
  };
  // FIPS 180-4's examples (NIST CSRC "SHA256.pdf"): one block, the empty message and two blocks.
  const std::vector<Row> rows = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Row& row : rows) EXPECT_EQ(engine_sha256_hex(row.message), row.digest) << row.message;
}

struct Children {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem windows{loop, display};
  w32::HWND parent = w32::kNoWindow;

  Children() { parent = make(u"Parent", w32::kNoWindow); }
  w32::HWND make(std::u16string_view class_name, w32::HWND under) {
    (void)windows.RegisterClassW(
        w32::WNDCLASSW{[](w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) -> w32::LRESULT { return 0; }, class_name});
    return windows.CreateWindowExW(0, class_name, u"", under == w32::kNoWindow ? 0 : w32::WS_CHILD, 0, 0, 10, 10,
                                   under);
  }
};

TEST(FindWebViewHostChild, AnswersTheLastMatchAndComparesOnlyWhatTheBufferHolds) {
  Children c;
  const std::u16string container(webview_host::kContainerWindowClass);
  // A class name of 40 units is read as its first 31 and is never the container's, whatever it starts with.
  std::u16string long_name = container;
  while (long_name.size() < 40) long_name.push_back(u'x');
  const w32::HWND first = c.make(container, c.parent);
  const w32::HWND other = c.make(u"Other", c.parent);
  const w32::HWND second = c.make(container, c.parent);
  const w32::HWND overlong = c.make(long_name, c.parent);
  const w32::HWND gone = c.make(u"Gone", c.parent);
  ASSERT_EQ(c.windows.DestroyWindow(gone), w32::TRUE);

  const std::vector<w32::HWND> all{first, other, second, overlong, gone};
  EXPECT_EQ(find_webview_host_child(c.windows, all), second) << "the walk starts at the end";
  const std::vector<w32::HWND> before_second{first, other};
  EXPECT_EQ(find_webview_host_child(c.windows, before_second), first) << "continuing before the match finds the next";
  const std::vector<w32::HWND> none{other, overlong, gone};
  EXPECT_EQ(find_webview_host_child(c.windows, none), std::nullopt);
  EXPECT_EQ(find_webview_host_child(c.windows, {}), std::nullopt);
}

}  // namespace
}  // namespace nomvel::engine
