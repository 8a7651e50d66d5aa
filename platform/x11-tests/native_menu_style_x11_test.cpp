// The program's popup menus as GTK draws them with the front-end's palette on the X session: the pixels of a dark
// popup, its highlighted item and a disabled item's picture, the widgets of check and shortcut items, and a high
// contrast theme left to draw the menu itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/host/gtk_ui.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "x11_session.hpp"

// Last: GLib's and Xlib's macros.
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace native_menu_style_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::host;

win32::LRESULT menu_style_proc(win32::HWND, win32::UINT, win32::WPARAM, win32::LPARAM) { return 0; }

// The popup's pixels, read back from the server; empty while no popup is mapped.
struct PopupPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y * width + x)]; }
  std::size_t count(std::uint32_t low, std::uint32_t high) const {
    std::size_t found = 0;
    for (const std::uint32_t pixel : rgb) {
      const std::uint32_t r = pixel >> 16, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
      if (r == g && g == b && r >= low && r <= high) ++found;
    }
    return found;
  }
};

// The topmost mapped override-redirect window: the popup, as menus are.
PopupPixels read_popup(Display* display) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  PopupPixels pixels;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return pixels;
  for (unsigned i = count; i-- > 0;) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.override_redirect == False || attributes.width < 40) continue;
    XImage* image = XGetImage(display, children[i], 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    pixels.width = attributes.width;
    pixels.height = attributes.height;
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        pixels.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
      }
    }
    XDestroyImage(image);
    break;
  }
  if (children != nullptr) XFree(children);
  return pixels;
}

// The shown popup's menu widget: the child of GTK's visible popup window.
GtkWidget* shown_menu() {
  GtkWidget* menu = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at != nullptr; at = at->next) {
    auto* window = static_cast<GtkWidget*>(at->data);
    GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    if (gtk_widget_get_visible(window) && child != nullptr && GTK_IS_MENU(child)) menu = child;
  }
  g_list_free(toplevels);
  return menu;
}

void press(Display* display, KeySym key) {
  const KeyCode code = XKeysymToKeycode(display, key);
  XTestFakeKeyEvent(display, code, True, 0);
  XTestFakeKeyEvent(display, code, False, 0);
  XFlush(display);
}

TEST(NativeMenuStyleX11, ADarkPopupShowsThePaletteAndHighContrastKeepsTheTheme) {
  if (!x11_session::ready()) {
    if (std::getenv("CI") != nullptr) FAIL() << "no X session";
    GTEST_SKIP() << "no X session";
  }
  auto loop = std::move(*PollLoop::create());
  auto display = std::move(*win32::X11Display::open(*loop));
  win32::WindowSystem system(*loop, *display);
  auto ui = GtkUi::start(*loop);
  ASSERT_TRUE(ui) << ui.error();
  Display* reader = XOpenDisplay(nullptr);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(system.RegisterClassW(win32::WNDCLASSW{menu_style_proc, u"NomvelMenuStyleHost"}), 0);
  const win32::HWND host = system.CreateWindowExW(0, u"NomvelMenuStyleHost", u"", win32::WS_VISIBLE, 100, 100, 500,
                                                  400, win32::kNoWindow);
  display->sync();

  MenuItem first{"first", "First", true, std::nullopt, false, {}, std::nullopt};
  MenuItem pictured{"pictured", "Pictured", false, std::nullopt, false, {}, std::nullopt};
  pictured.icon.assign(kMenuIconBytes, 0xFF);  // opaque white: what is shown is the opacity over the background
  MenuItem checked{"checked", "Checked", true, true, false, {}, std::nullopt};
  MenuItem copy{"copy", "Copy\tCtrl+C", true, std::nullopt, false, {}, std::nullopt};
  const std::vector<MenuItem> items = {first, pictured, checked, copy};

  (*ui)->set_menu_dark([] { return true; });
  std::optional<std::optional<std::string>> chosen;
  ASSERT_TRUE((*ui)->popup_menu(host, 20, 20, items, [&chosen](auto id) { chosen = std::move(id); }));
  PopupPixels pixels;
  const auto background_is = [&](std::uint32_t colour) {
    pixels = read_popup(reader);
    return pixels.width > 0 && pixels.at(pixels.width - 8, 2) == colour;
  };
  ASSERT_TRUE(loop->run_until([&] { return background_is(0x303030); }, loop->clock().now() + 20s))
      << std::hex << (pixels.width > 0 ? pixels.at(pixels.width - 8, 2) : 0);

  // Check items are GTK's own; a shortcut sits in its own label beside the label.
  GtkWidget* menu = shown_menu();
  ASSERT_NE(menu, nullptr);
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  ASSERT_EQ(g_list_length(children), 4U);
  EXPECT_TRUE(GTK_IS_CHECK_MENU_ITEM(g_list_nth_data(children, 2)));
  EXPECT_FALSE(GTK_IS_CHECK_MENU_ITEM(g_list_nth_data(children, 0)));
  GtkWidget* row = gtk_bin_get_child(GTK_BIN(g_list_nth_data(children, 3)));
  ASSERT_TRUE(GTK_IS_BOX(row));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(row));
  ASSERT_EQ(g_list_length(labels), 2U);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(g_list_nth_data(labels, 0))), "Copy");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(g_list_nth_data(labels, 1))), "Ctrl+C");
  g_list_free(labels);
  g_list_free(children);

  // The disabled item's white picture over #303030 at 110 of 255: about #898989.
  EXPECT_GT(pixels.count(0x86, 0x8C), 700U);
  EXPECT_LT(pixels.count(0xFE, 0xFF), 200U);
  // The highlighted item stands on its plate.
  press(reader, XK_Down);
  ASSERT_TRUE(loop->run_until(
      [&] {
        pixels = read_popup(reader);
        if (pixels.width == 0) return false;
        for (int y = 0; y < pixels.height; ++y) {
          if (pixels.at(pixels.width - 10, y) == 0x464646) return true;
        }
        return false;
      },
      loop->clock().now() + 20s));
  press(reader, XK_Escape);
  ASSERT_TRUE(loop->run_until([&] { return chosen.has_value(); }, loop->clock().now() + 20s));
  EXPECT_EQ(*chosen, std::nullopt);

  // A letter two enabled items mark selects them in turn, a disabled one never; a unique letter activates its item.
  const std::vector<MenuItem> marked = {
      {"copy", "&Copy", true, std::nullopt, false, {}, std::nullopt},
      {"close", "C&lose", false, std::nullopt, false, {}, std::nullopt},
      {"cut", "&Cut", true, std::nullopt, false, {}, std::nullopt},
      {"paste", "&Paste", true, std::nullopt, false, {}, std::nullopt},
  };
  chosen.reset();
  ASSERT_TRUE((*ui)->popup_menu(host, 20, 20, marked, [&chosen](auto id) { chosen = std::move(id); }));
  ASSERT_TRUE(loop->run_until([&] { return background_is(0x303030); }, loop->clock().now() + 20s));
  const auto selected_is = [&](std::size_t position) {
    GtkWidget* shown = shown_menu();
    if (shown == nullptr) return false;
    GList* entries = gtk_container_get_children(GTK_CONTAINER(shown));
    const bool is = gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(shown)) == g_list_nth_data(entries, position);
    g_list_free(entries);
    return is;
  };
  for (const std::size_t position : {0U, 2U, 0U}) {
    press(reader, XK_c);
    EXPECT_TRUE(loop->run_until([&] { return selected_is(position); }, loop->clock().now() + 20s)) << position;
    EXPECT_FALSE(chosen.has_value());
  }
  press(reader, XK_p);
  ASSERT_TRUE(loop->run_until([&] { return chosen.has_value(); }, loop->clock().now() + 20s));
  EXPECT_EQ(*chosen, std::optional<std::string>("paste"));

  // With a high contrast theme the popup gets no sheet: the theme's own background shows.
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme, nullptr);
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "HighContrast", nullptr);
  chosen.reset();
  ASSERT_TRUE((*ui)->popup_menu(host, 20, 20, items, [&chosen](auto id) { chosen = std::move(id); }));
  ASSERT_TRUE(loop->run_until(
      [&] {
        pixels = read_popup(reader);
        return pixels.width > 0 && pixels.at(pixels.width - 8, 2) != 0;
      },
      loop->clock().now() + 20s));
  EXPECT_NE(pixels.at(pixels.width - 8, 2), 0x303030U);
  EXPECT_LT(pixels.count(0x86, 0x8C), 200U);
  press(reader, XK_Escape);
  ASSERT_TRUE(loop->run_until([&] { return chosen.has_value(); }, loop->clock().now() + 20s));
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", theme, nullptr);
  g_free(theme);
  (void)system.DestroyWindow(host);
  XCloseDisplay(reader);
}

}  // namespace native_menu_style_x11_test
