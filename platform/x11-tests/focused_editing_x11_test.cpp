// An Edit menu's commands run in whichever view holds the keyboard focus, on Debian's browser: two views side by side
// in one window, each with a field, the text moved between them through the clipboard.

#include <string>
#include <vector>

#include "real_view.hpp"

namespace focused_editing_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;

std::string field_page(const std::string& text) {
  return "data:text/html,<!doctype html><input id=f value=" + text + " style='width:200px'>";
}

struct FocusedEditing : RealView {
  // The view takes the keyboard focus, its field the page's.
  void focus(Controller& controller, WebView& view) {
    ASSERT_EQ(controller.MoveFocus(MoveFocusReason::PROGRAMMATIC), S_OK);
    display->sync();
    ASSERT_EQ(evaluate(view, "document.getElementById('f').focus(), 0"), "0");
  }
  bool run(const char* command) { return chromium::run_editing_command_in_focused_view(*loader, command); }
};

TEST_F(FocusedEditing, TheEditCommandsActOnTheViewThatHoldsTheKeyboardFocus) {
  const w32::HWND top = host(40, 40, 800, 300);
  const w32::HWND left_box = container(top, 0, 0, 400, 300);
  const w32::HWND right_box = container(top, 400, 0, 400, 300);
  auto left = create_view(left_box);
  auto right = create_view(right_box);
  ASSERT_TRUE(left && right);
  auto left_view = *left->get_CoreWebView2();
  auto right_view = *right->get_CoreWebView2();
  ASSERT_TRUE(navigate_and_wait(*left_view, field_page("hello")));
  ASSERT_TRUE(navigate_and_wait(*right_view, field_page("world")));
  const std::string value = "document.getElementById('f').value";

  // The right view's text copied, then pasted over the left view's; the right view keeps its own.
  focus(*right, *right_view);
  EXPECT_TRUE(run("selectAll"));
  EXPECT_TRUE(run("copy"));
  focus(*left, *left_view);
  EXPECT_TRUE(run("selectAll"));
  EXPECT_TRUE(run("paste"));
  EXPECT_TRUE(reads(*left_view, value, "\"world\""));
  EXPECT_EQ(evaluate(*right_view, value), "\"world\"");
  // Undone, the left view's own text is back; redone, the paste again.
  EXPECT_TRUE(run("undo"));
  EXPECT_TRUE(reads(*left_view, value, "\"hello\""));
  EXPECT_TRUE(run("redo"));
  EXPECT_TRUE(reads(*left_view, value, "\"world\""));
  // Cut, the field is empty and the clipboard holds its text.
  EXPECT_TRUE(run("selectAll"));
  EXPECT_TRUE(run("cut"));
  EXPECT_TRUE(reads(*left_view, value, "\"\""));
  EXPECT_TRUE(run("paste"));
  EXPECT_TRUE(reads(*left_view, value, "\"world\""));

  // A name that is no editing command runs nothing; nor does any command once no view holds the focus.
  for (const char* name : {"print", "", "SelectAll"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(run(name));
  }
  static_cast<void>(system->SetFocus(top));
  display->sync();
  ASSERT_EQ(system->GetFocus(), top);
  EXPECT_FALSE(run("selectAll"));
  EXPECT_FALSE(run("paste"));
  pause(300ms);
  EXPECT_EQ(evaluate(*left_view, value), "\"world\"");
  EXPECT_EQ(evaluate(*right_view, value), "\"world\"");
}

}  // namespace focused_editing_x11_test
