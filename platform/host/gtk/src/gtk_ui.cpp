#include "nomvel/platform/host/gtk_ui.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/platform/host/menu_style.hpp"

namespace nomvel::platform::host {
namespace {

// A completion carried through GTK's C callbacks: called once, then freed with the widget.
template <class Completion>
struct Carried {
  Completion completion;
  std::shared_ptr<bool> alive;
};

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info: return GTK_MESSAGE_INFO;
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

unsigned accelerator_keyval(std::string_view key) {
  // A single character is its own key ("[", "=", "T"); the accelerator texts' names that GTK spells otherwise.
  if (key.size() == 1) return gdk_unicode_to_keyval(static_cast<unsigned char>(key[0]));
  static constexpr std::pair<std::string_view, std::string_view> kRenamed[] = {
      {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}, {"Enter", "Return"}, {"Backspace", "BackSpace"},
      {"Space", "space"},
  };
  for (const auto& [given, gtk] : kRenamed) {
    if (key == given) key = gtk;
  }
  const guint keyval = gdk_keyval_from_name(std::string(key).c_str());
  return keyval == GDK_KEY_VoidSymbol ? 0 : keyval;
}

namespace {

// Shows the item's key combination beside its label, as GTK draws accelerators; a text GTK cannot name is left out.
void show_accelerator(GtkWidget* widget, std::string_view text) {
  GdkModifierType modifiers = static_cast<GdkModifierType>(0);
  std::string_view key = text;
  for (std::size_t plus = key.find('+'); plus != std::string_view::npos && plus + 1 < key.size();
       plus = key.find('+')) {
    const std::string_view modifier = key.substr(0, plus);
    if (modifier == "Ctrl" || modifier == "Control" || modifier == "CmdOrCtrl") {
      modifiers = static_cast<GdkModifierType>(modifiers | GDK_CONTROL_MASK);
    } else if (modifier == "Shift") {
      modifiers = static_cast<GdkModifierType>(modifiers | GDK_SHIFT_MASK);
    } else if (modifier == "Alt") {
      modifiers = static_cast<GdkModifierType>(modifiers | GDK_MOD1_MASK);
    } else {
      return;
    }
    key.remove_prefix(plus + 1);
  }
  const guint keyval = accelerator_keyval(key);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
  if (keyval == 0 || label == nullptr || !GTK_IS_ACCEL_LABEL(label)) return;
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keyval, modifiers);
}

// Menu texts follow the Windows convention ("&&" a literal ampersand, a single "&" marking the mnemonic); GTK draws
// its labels as they are, so the markers are taken out.
std::string plain_menu_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '&') {
      out += '&';
      ++i;
    }
  }
  return out;
}

// An item with its picture before the label, as GTK 3 draws one without the deprecated image item: the pixels are
// copied into the picture, which the item holds.
GtkWidget* icon_menu_item(const std::vector<std::uint8_t>& rgba, const std::string& text) {
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kMenuIconSide, kMenuIconSide,
                                                kMenuIconSide * 4);
  g_bytes_unref(bytes);
  GtkWidget* widget = gtk_menu_item_new();
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_container_add(GTK_CONTAINER(row), gtk_image_new_from_pixbuf(pixbuf));
  g_object_unref(pixbuf);
  gtk_container_add(GTK_CONTAINER(row), gtk_label_new(text.c_str()));
  gtk_container_add(GTK_CONTAINER(widget), row);
  return widget;
}

// The label and, after a tab, its shortcut text right-aligned in the shortcut's colour.
GtkWidget* label_row(std::string_view label, std::string_view accelerator) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* text = gtk_label_new(std::string(label).c_str());
  gtk_widget_set_halign(text, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
  GtkWidget* shortcut = gtk_label_new(std::string(accelerator).c_str());
  gtk_widget_set_halign(shortcut, GTK_ALIGN_END);
  gtk_style_context_add_class(gtk_widget_get_style_context(shortcut), "accelerator");
  gtk_box_pack_end(GTK_BOX(row), shortcut, FALSE, FALSE, 0);
  return row;
}

// The item of one entry; the texts have their mnemonic markers taken out.
GtkWidget* menu_item_widget(const MenuItem& item) {
  if (item.separator) return gtk_separator_menu_item_new();
  const std::string text = plain_menu_text(item.label);
  const MenuLabelParts parts = split_menu_label(text);
  if (item.icon.size() == kMenuIconBytes && !item.checked) return icon_menu_item(item.icon, std::string(parts.label));
  GtkWidget* widget = nullptr;
  if (item.checked) {
    widget = parts.accelerator ? gtk_check_menu_item_new()
                               : gtk_check_menu_item_new_with_label(std::string(parts.label).c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked ? TRUE : FALSE);
  } else {
    widget = parts.accelerator ? gtk_menu_item_new() : gtk_menu_item_new_with_label(std::string(parts.label).c_str());
  }
  if (parts.accelerator) gtk_container_add(GTK_CONTAINER(widget), label_row(parts.label, *parts.accelerator));
  return widget;
}

// A typed letter picks among the items by the mnemonics their labels mark, as the labels show no underline.
gboolean menu_mnemonic_key(GtkWidget* menu, GdkEventKey* event, gpointer) {
  if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0) return FALSE;
  const char32_t typed = gdk_keyval_to_unicode(event->keyval);
  if (typed == 0) return FALSE;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<GtkWidget*> widgets;
  std::vector<std::string> labels;
  for (GList* at = children; at != nullptr; at = at->next) {
    auto* widget = static_cast<GtkWidget*>(at->data);
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "nomvel-label"));
    widgets.push_back(widget);
    labels.emplace_back(label != nullptr ? label : "");
  }
  g_list_free(children);
  GtkWidget* selected = gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(menu));
  std::vector<MnemonicItem> items;
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    items.push_back({labels[i], gtk_widget_is_sensitive(widgets[i]) == TRUE, widgets[i] == selected});
  }
  const MnemonicChoice choice = choose_menu_mnemonic(items, typed);
  if (choice.kind == MnemonicChoice::Kind::Unmatched) return FALSE;
  GtkWidget* picked = widgets[choice.position];
  if (choice.kind == MnemonicChoice::Kind::Select) {
    gtk_menu_shell_select_item(GTK_MENU_SHELL(menu), picked);
  } else {
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), picked, TRUE);
  }
  return TRUE;
}

GtkWidget* build_menu(const std::vector<MenuItem>& items, std::string* chosen) {
  GtkWidget* menu = gtk_menu_new();
  g_signal_connect(menu, "key-press-event", G_CALLBACK(menu_mnemonic_key), nullptr);
  for (const MenuItem& item : items) {
    GtkWidget* widget = menu_item_widget(item);
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    if (!item.separator) {
      g_object_set_data_full(G_OBJECT(widget), "nomvel-label", g_strdup(item.label.c_str()), g_free);
    }
    if (item.accelerator && !item.separator) show_accelerator(widget, *item.accelerator);
    if (!item.submenu.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.submenu, chosen));
    } else if (!item.separator) {
      // The id lives as long as the item; the chosen one is copied out when it is activated.
      g_object_set_data_full(G_OBJECT(widget), "nomvel-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                         *static_cast<std::string*>(data) =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "nomvel-id"));
                       }),
                       chosen);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

// A provider added to a style context styles that widget alone: the popup's sheet goes to every widget of it, its
// window and its submenus.
void style_menu_tree(GtkWidget* widget, GtkStyleProvider* provider) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), provider,
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (GTK_IS_MENU_ITEM(widget)) {
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)); submenu != nullptr) {
      style_menu_tree(submenu, provider);
      style_menu_tree(gtk_widget_get_toplevel(submenu), provider);
    }
  }
  if (GTK_IS_CONTAINER(widget) && !GTK_IS_WINDOW(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer data) {
      style_menu_tree(child, static_cast<GtkStyleProvider*>(data));
    }, provider);
  }
}

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kContrast = "contrast";
// A portal that does not answer within this is taken as absent.
constexpr int kPortalTimeoutMs = 500;

// The number inside however many variant boxes hold it.
std::optional<std::uint32_t> unboxed_number(GVariant* value) {
  GVariant* held = g_variant_ref(value);
  while (g_variant_is_of_type(held, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(held);
    g_variant_unref(held);
    held = inner;
  }
  std::optional<std::uint32_t> number;
  if (g_variant_is_of_type(held, G_VARIANT_TYPE_UINT32)) number = g_variant_get_uint32(held);
  g_variant_unref(held);
  return number;
}

// Without a session bus in the environment GLib tries to launch one, a child process each time it is asked: the
// first failure stands for the run, so the theme's readings at start-up do not each pay for that launch.
std::atomic<bool> session_bus_missing{false};

GDBusConnection* session_bus() {
  if (session_bus_missing.load(std::memory_order_relaxed)) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (bus == nullptr) session_bus_missing.store(true, std::memory_order_relaxed);
  return bus;
}

std::optional<std::uint32_t> read_portal_appearance(const char* key) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                                                g_variant_new("(ss)", kAppearance, key), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  std::optional<std::uint32_t> scheme;
  if (g_variant_n_children(reply) == 1) {
    GVariant* child = g_variant_get_child_value(reply, 0);
    scheme = unboxed_number(child);
    g_variant_unref(child);
  }
  g_variant_unref(reply);
  return scheme;
}

std::optional<bool> gtk_dark_preference() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return std::nullopt;
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark == TRUE;
}

}  // namespace

std::expected<std::unique_ptr<GtkUi>, std::string> GtkUi::start(PollLoop& loop) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return std::unexpected("GTK could not open the display");
  auto ui = std::unique_ptr<GtkUi>(new GtkUi(loop));
  ui->pump();
  return ui;
}

GtkUi::GtkUi(PollLoop& loop) : loop_(loop) {}

GtkUi::~GtkUi() {
  *alive_ = false;
  if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr) {
    g_signal_handlers_disconnect_by_data(settings, this);
  }
  if (portal_subscription_ != 0) {
    if (GDBusConnection* bus = session_bus(); bus != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus, portal_subscription_);
      g_object_unref(bus);
    }
  }
  for (const std::uint64_t watch : watches_) loop_.unwatch(watch);
  if (timer_) (void)loop_.cancel_timer(*timer_);
}

Theme GtkUi::system_theme() {
  return host::system_theme(read_portal_appearance(kColorScheme), gtk_dark_preference());
}

void GtkUi::prepare_system_theme() {
  (void)system_theme();
  (void)high_contrast();
}

bool GtkUi::high_contrast() {
  if (!portal_contrast_) portal_contrast_ = read_portal_appearance(kContrast) == 1U;
  if (*portal_contrast_) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const bool contrast = name != nullptr && std::string_view(name).find("HighContrast") != std::string_view::npos;
  g_free(name);
  return contrast;
}

void GtkUi::watch_system_theme(std::function<void(Theme)> changed) {
  const bool first = !theme_changed_;
  theme_changed_ = std::move(changed);
  if (!first) return;
  if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr) {
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                       auto* self = static_cast<GtkUi*>(data);
                       if (self->theme_changed_) self->theme_changed_(self->system_theme());
                     }),
                     this);
  }
  if (GDBusConnection* bus = session_bus(); bus != nullptr) {
    portal_subscription_ = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer data) {
          auto* self = static_cast<GtkUi*>(data);
          const gchar* name_space = nullptr;
          const gchar* key = nullptr;
          GVariant* value = nullptr;
          g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
          const bool ours = key != nullptr && g_strcmp0(key, kColorScheme) == 0;
          const auto scheme = value != nullptr ? unboxed_number(value) : std::nullopt;
          if (value != nullptr) g_variant_unref(value);
          if (ours && self->theme_changed_) {
            self->theme_changed_(host::system_theme(scheme, gtk_dark_preference()));
          }
        },
        this, nullptr);
    g_object_unref(bus);
  }
}

void GtkUi::pump() {
  if (pumping_) return;  // a handler inside dispatch waiting on the loop: the outer pump goes on afterwards
  pumping_ = true;
  GMainContext* context = g_main_context_default();
  std::vector<int> fds;
  int timeout = -1;
  if (g_main_context_acquire(context) == TRUE) {
    gint priority = 0;
    const bool ready = g_main_context_prepare(context, &priority) == TRUE;
    std::vector<GPollFD> polled(8);
    gint count = 0;
    while (true) {
      count = g_main_context_query(context, priority, &timeout, polled.data(), static_cast<gint>(polled.size()));
      if (count <= static_cast<gint>(polled.size())) break;
      polled.resize(static_cast<std::size_t>(count));
    }
    polled.resize(static_cast<std::size_t>(count));
    // The descriptors are asked now without waiting: the loop has woken for one of them, or for a timeout.
    std::vector<pollfd> raw;
    for (const GPollFD& fd : polled) raw.push_back(pollfd{fd.fd, static_cast<short>(fd.events), 0});
    if (!raw.empty()) (void)::poll(raw.data(), raw.size(), 0);
    for (std::size_t i = 0; i < raw.size(); ++i) polled[i].revents = static_cast<gushort>(raw[i].revents);
    if (g_main_context_check(context, priority, polled.data(), count) == TRUE || ready) {
      g_main_context_dispatch(context);
    }
    // What to wait for next: the descriptors and the next timeout, asked afresh after the dispatch.
    gint next_priority = 0;
    if (g_main_context_prepare(context, &next_priority) == TRUE) {
      timeout = 0;
    } else {
      polled.assign(8, GPollFD{});
      while (true) {
        count = g_main_context_query(context, next_priority, &timeout, polled.data(),
                                     static_cast<gint>(polled.size()));
        if (count <= static_cast<gint>(polled.size())) break;
        polled.resize(static_cast<std::size_t>(count));
      }
      polled.resize(static_cast<std::size_t>(count));
      for (const GPollFD& fd : polled) fds.push_back(fd.fd);
      // The prepared round is closed without dispatching; the next pump starts its own.
      (void)g_main_context_check(context, next_priority, polled.data(), count);
    }
    g_main_context_release(context);
  }
  pumping_ = false;
  rearm(timeout, fds);
}

void GtkUi::rearm(int timeout_ms, const std::vector<int>& fds) {
  for (const std::uint64_t watch : watches_) loop_.unwatch(watch);
  watches_.clear();
  for (const int fd : fds) {
    watches_.push_back(loop_.watch(PollLoop::Source{fd, [this] { pump(); }, {}}));
  }
  if (timer_) (void)loop_.cancel_timer(*timer_);
  timer_.reset();
  if (timeout_ms >= 0) {
    timer_ = loop_.start_timer(std::chrono::milliseconds(timeout_ms), [this, alive = alive_] {
      if (!*alive) return;
      timer_.reset();
      pump();
    });
  }
}

void GtkUi::show_message(MessageDialog dialog, DialogCompletion completion) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(dialog.kind),
                                          dialog.ok_cancel_labels ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                          dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
  if (dialog.ok_cancel_labels) {
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.ok_cancel_labels->second.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.ok_cancel_labels->first.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  }
  auto* carried = new Carried<DialogCompletion>{std::move(completion), alive_};
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* held = static_cast<Carried<DialogCompletion>*>(data);
        DialogAnswer answer;
        answer.kind = response == GTK_RESPONSE_OK ? DialogAnswer::Kind::Ok : DialogAnswer::Kind::Cancel;
        if (held->completion) std::exchange(held->completion, nullptr)(answer);
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      carried, +[](gpointer data, GClosure*) { delete static_cast<Carried<DialogCompletion>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(box);
  gtk_window_present(GTK_WINDOW(box));
  pump();
}

DialogAnswer GtkUi::show_message_blocking(MessageDialog dialog) {
  std::optional<DialogAnswer> answer;
  show_message(std::move(dialog), [&answer](DialogAnswer given) { answer = std::move(given); });
  (void)loop_.run_until([&answer] { return answer.has_value(); }, Clock::time_point::max());
  return answer.value_or(DialogAnswer{});
}

void GtkUi::choose_file(FileDialogRequest request, FileDialogCompletion completion) {
  const bool save = request.kind == FileDialogRequest::Kind::Save;
  const bool folder = request.kind == FileDialogRequest::Kind::Folder;
  const GtkFileChooserAction action = save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* chooser = gtk_file_chooser_dialog_new(request.title.c_str(), nullptr, action, "_Cancel",
                                                   GTK_RESPONSE_CANCEL, save ? "_Save" : folder ? "_Select" : "_Open",
                                                   GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!request.default_name.empty()) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.default_name.c_str());
    }
  }
  if (!request.folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request.folder.c_str());
  for (const FileFilter& filter : request.filters) {
    GtkFileFilter* made = gtk_file_filter_new();
    gtk_file_filter_set_name(made, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      // Extensions match in either case, as the person wrote the file's name.
      std::string pattern = "*.";
      for (const char c : extension) {
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        pattern += lower == upper ? std::string(1, c) : std::string("[") + lower + upper + "]";
      }
      gtk_file_filter_add_pattern(made, pattern.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), made);
  }
  auto* carried = new Carried<FileDialogCompletion>{std::move(completion), alive_};
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* held = static_cast<Carried<FileDialogCompletion>*>(data);
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self)); name != nullptr) {
            path = std::string(name);
            g_free(name);
          }
        }
        if (held->completion) std::exchange(held->completion, nullptr)(std::move(path));
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      carried, +[](gpointer data, GClosure*) { delete static_cast<Carried<FileDialogCompletion>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(chooser);
  gtk_window_present(GTK_WINDOW(chooser));
  pump();
}

namespace {

// Logical pixels to the window's own: the resolution the desktop set (Xft.dpi), over GDK's own scale.
double gtk_ui_logical_scale(GdkDisplay* display, GdkWindow* window) {
  double dpi = gdk_screen_get_resolution(gdk_display_get_default_screen(display));
  if (dpi <= 0) dpi = 96.0;
  return dpi / 96.0 / std::max(1, gdk_window_get_scale_factor(window));
}

}  // namespace

bool GtkUi::popup_menu(win32::HWND window, double x, double y, std::vector<MenuItem> items,
                       MenuCompletion completion) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || items.empty()) return false;
  GdkWindow* parent =
      gdk_x11_window_foreign_new_for_display(display, static_cast<::Window>(static_cast<std::uint64_t>(window)));
  if (parent == nullptr) return false;
  struct MenuState {
    std::string chosen;
    MenuCompletion completion;
    PollLoop* loop;
    std::shared_ptr<bool> alive;
    GdkWindow* parent;
  };
  auto* state = new MenuState{{}, std::move(completion), &loop_, alive_, parent};
  GtkWidget* menu = build_menu(items, &state->chosen);
  // An item's "activate" comes after the menu's "deactivate": the answer is given once both have run.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
                     auto* held = static_cast<MenuState*>(data);
                     (void)held->loop->post([held, shell] {
                       std::optional<std::string> chosen;
                       if (!held->chosen.empty()) chosen = held->chosen;
                       if (*held->alive && held->completion) std::exchange(held->completion, nullptr)(chosen);
                       gtk_widget_destroy(GTK_WIDGET(shell));
                       g_object_unref(held->parent);
                       delete held;
                     });
                   }),
                   state);
  const double scale = gtk_ui_logical_scale(display, parent);
  // With high contrast, or a sheet that does not load, the theme draws the menu.
  if (!high_contrast()) {
    const bool dark = menu_dark_ ? menu_dark_() : gtk_dark_preference().value_or(false);
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, native_menu_css(dark, scale).c_str(), -1, nullptr) == TRUE) {
      style_menu_tree(menu, GTK_STYLE_PROVIDER(provider));
      style_menu_tree(gtk_widget_get_toplevel(menu), GTK_STYLE_PROVIDER(provider));
    }
    g_object_unref(provider);
  }
  const GdkRectangle at{static_cast<int>(x * scale), static_cast<int>(y * scale), 1, 1};
  gtk_widget_show_all(menu);
  gtk_menu_popup_at_rect(GTK_MENU(menu), parent, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  pump();
  if (!gtk_widget_get_visible(menu)) {
    // Not shown (no grab could be had): the deactivate handler never runs.
    state->completion = nullptr;
    g_signal_handlers_disconnect_by_data(menu, state);
    gtk_widget_destroy(menu);
    g_object_unref(parent);
    delete state;
    return false;
  }
  return true;
}

std::optional<std::pair<double, double>> GtkUi::pointer_position(win32::HWND window) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  GdkWindow* foreign =
      gdk_x11_window_foreign_new_for_display(display, static_cast<::Window>(static_cast<std::uint64_t>(window)));
  if (foreign == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_window_get_device_position(foreign, pointer, &x, &y, nullptr);
  const bool inside = x >= 0 && y >= 0 && x < gdk_window_get_width(foreign) && y < gdk_window_get_height(foreign);
  const double scale = gtk_ui_logical_scale(display, foreign);
  g_object_unref(foreign);
  if (!inside) return std::nullopt;
  return std::pair{x / scale, y / scale};
}

}  // namespace nomvel::platform::host
