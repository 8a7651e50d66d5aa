#pragma once
// The host's native pieces for tests: file choosers and popup menus that record what was asked and answer when the
// test says so, and global shortcuts kept as records, with combinations "another program" holds and presses the
// test makes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/platform/host/global_shortcuts.hpp"
#include "nomvel/platform/host/native_ui.hpp"

namespace nomvel::platform::host {

namespace host_ui_fakes {
// Answers entry `index` once: false when there is none or it was answered.
template <class Entries, class Value>
bool answer_once(Entries& entries, std::size_t index, Value value) {
  if (index >= entries.size() || !entries[index].second) return false;
  auto completion = std::exchange(entries[index].second, nullptr);
  completion(std::move(value));
  return true;
}
}  // namespace host_ui_fakes

class ScriptedNativeUi final : public NativeUi {
 public:
  struct Popup {
    win32::HWND window;
    double x = 0;
    double y = 0;
    std::vector<MenuItem> items;
  };

  void choose_file(FileDialogRequest request, FileDialogCompletion completion) override {
    files_.emplace_back(std::move(request), std::move(completion));
  }
  bool popup_menu(win32::HWND window, double x, double y, std::vector<MenuItem> items,
                  MenuCompletion completion) override {
    if (refuse_menus) return false;
    menus_.emplace_back(Popup{window, x, y, std::move(items)}, std::move(completion));
    return true;
  }
  std::optional<std::pair<double, double>> pointer_position(win32::HWND window) override {
    const auto found = pointers.find(static_cast<std::uint64_t>(window));
    if (found == pointers.end()) return std::nullopt;
    return found->second;
  }

  const FileDialogRequest& file_request(std::size_t index) const { return files_.at(index).first; }
  const Popup& popup(std::size_t index) const { return menus_.at(index).first; }
  std::size_t file_requests() const { return files_.size(); }
  std::size_t popups() const { return menus_.size(); }
  // Answers chooser or menu `index`; false when there is none or it was answered.
  bool answer_file(std::size_t index, std::optional<std::string> path) {
    return host_ui_fakes::answer_once(files_, index, std::move(path));
  }
  bool answer_menu(std::size_t index, std::optional<std::string> id) {
    return host_ui_fakes::answer_once(menus_, index, std::move(id));
  }
  // The chooser goes away without an answer (its window destroyed with the program, say).
  void drop_file(std::size_t index) {
    if (index < files_.size()) files_[index].second = nullptr;
  }

  // Where the pointer is in each window (by handle); a window without an entry has it outside.
  std::map<std::uint64_t, std::pair<double, double>> pointers;
  bool refuse_menus = false;

 private:
  std::vector<std::pair<FileDialogRequest, FileDialogCompletion>> files_;
  std::vector<std::pair<Popup, MenuCompletion>> menus_;
};

// A chooser waited on from the blocking pool that hands out the answers the test queued, in order, and records each
// request; with none queued it fails as a chooser that could not be shown.
class ScriptedFileChooser final : public BlockingFileChooser {
 public:
  using Answer = std::expected<std::optional<std::string>, std::string>;
  void queue(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  Answer choose_and_wait(FileDialogRequest request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (answers_.empty()) return std::unexpected("no chooser answer queued");
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  std::vector<FileDialogRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<FileDialogRequest> requests_;
};

// Windows by label with the size and scale the test gives them (a window without a size fails the size query, one
// without a scale the scale query), whose pop-ups are recorded and answered with the choice the test makes.
class ScriptedWindowMenus final : public WindowMenus {
 public:
  struct Popup {
    std::string label;
    double x = 0;
    double y = 0;
    std::vector<MenuItem> items;
  };

  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) override {
    const auto found = sizes.find(label);
    if (found == sizes.end()) return std::nullopt;
    return found->second;
  }
  std::optional<double> scale_factor(std::string_view label) override {
    const auto found = scales.find(label);
    if (found == scales.end()) return std::nullopt;
    return found->second;
  }
  bool popup_menu(std::string_view label, double x, double y, std::vector<MenuItem> items,
                  MenuCompletion completion) override {
    if (refuse_menus) return false;
    menus_.emplace_back(Popup{std::string(label), x, y, std::move(items)}, std::move(completion));
    return true;
  }
  std::optional<std::pair<double, double>> pointer_position(std::string_view label) override {
    const auto found = pointers.find(label);
    if (found == pointers.end()) return std::nullopt;
    return found->second;
  }

  std::size_t popups() const { return menus_.size(); }
  const Popup& popup(std::size_t index) const { return menus_.at(index).first; }
  // The person picks `id` in menu `index` (nothing: dismisses it); false when there is none or it was answered.
  bool answer_menu(std::size_t index, std::optional<std::string> id) {
    return host_ui_fakes::answer_once(menus_, index, std::move(id));
  }

  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>> sizes;
  std::map<std::string, double, std::less<>> scales;
  // Where the pointer is in each window; a window without an entry has it outside.
  std::map<std::string, std::pair<double, double>, std::less<>> pointers;
  bool refuse_menus = false;

 private:
  std::vector<std::pair<Popup, MenuCompletion>> menus_;
};

class RecordingGlobalShortcuts final : public GlobalShortcuts {
 public:
  std::expected<ShortcutId, ShortcutRefusal> register_shortcut(const Accelerator& accelerator,
                                                               std::function<void()> on_pressed) override {
    for (const Accelerator& other : held_elsewhere) {
      if (other == accelerator) return std::unexpected(ShortcutRefusal::Taken);
    }
    for (const auto& [id, entry] : registered_) {
      if (entry.first == accelerator) return std::unexpected(ShortcutRefusal::Taken);
    }
    const ShortcutId id = next_++;
    registered_.emplace(id, std::pair{accelerator, std::move(on_pressed)});
    return id;
  }
  bool unregister_shortcut(ShortcutId id) override { return registered_.erase(id) == 1; }

  // The person presses a combination: false when none of ours is registered for it.
  bool press(const Accelerator& accelerator) {
    for (const auto& [id, entry] : registered_) {
      if (entry.first != accelerator) continue;
      const auto on_pressed = entry.second;
      if (on_pressed) on_pressed();
      return true;
    }
    return false;
  }
  std::vector<Accelerator> registered() const {
    std::vector<Accelerator> out;
    for (const auto& [id, entry] : registered_) out.push_back(entry.first);
    return out;
  }

  // Combinations another program holds.
  std::vector<Accelerator> held_elsewhere;

 private:
  std::map<ShortcutId, std::pair<Accelerator, std::function<void()>>> registered_;
  ShortcutId next_ = 1;
};

}  // namespace nomvel::platform::host
