/*
 * Turns a view's page into one MHTML file through a chain of callbacks: show raises the event, the
 * decision leads to cancelling, a direct write or the dialog, and write asks the browser for a
 * snapshot and stores it. The finish closure made in show travels along that chain and ends it by
 * clearing busy_ and reporting the result. The callbacks in show hold the view weakly and check
 * again that it is open, since it may go away between steps.
 */
#include "save_as.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "decisions.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

// Keeps the handlers' choices until point_ runs the decision, which reads them through the
// reference it is given. GetDeferral calls shared_from_this, so an instance has to be owned by a
// shared_ptr.
class SaveAsArgs final : public SaveAsUIShowingEventArgs {
 public:
  using Decided = std::function<void(bool refused, const SaveAsArgs&)>;
  SaveAsArgs(std::string path, Decided decided)
      : path_(std::move(path)), point_([this, decided = std::move(decided)](bool refused) { decided(refused, *this); }) {}
  Result<std::string> get_ContentMimeType() override { return std::string("text/html"); }
  Result<bool> get_Cancel() override { return cancel_; }
  Hr put_Cancel(bool cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  Result<bool> get_SuppressDefaultDialog() override { return suppress_; }
  Hr put_SuppressDefaultDialog(bool suppress) override {
    suppress_ = suppress;
    return S_OK;
  }
  Result<std::shared_ptr<Deferral>> GetDeferral() override { return point_.deferral(shared_from_this()); }
  Result<std::string> get_SaveAsFilePath() override { return path_; }
  Hr put_SaveAsFilePath(std::string path) override {
    path_ = std::move(path);
    return S_OK;
  }
  DecisionPoint& point() { return point_; }
  bool cancelled() const { return cancel_; }
  bool suppressed() const { return suppress_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool cancel_ = false;
  bool suppress_ = false;
  DecisionPoint point_;
};

}  // namespace

std::string saved_page_name(std::string_view title) {
  std::string name;
  for (const char c : title) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // compare below 0x20 and be replaced. "a/b" becomes "a_b.mhtml".
    name += c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '_' : c;
  }
  if (name.empty() || name == "." || name == "..") name = "page";
  return name + ".mhtml";
}

// After true, show has to follow: its finish is what clears busy_, and until then further calls
// answer false.
bool ViewSaveAs::reserve() {
  if (busy_) return false;
  busy_ = true;
  return true;
}

void ViewSaveAs::show(ShowSaveAsUICompleted completed) {
  busy_ = true;
  auto done = std::make_shared<ShowSaveAsUICompleted>(std::move(completed));
  std::weak_ptr<ViewSaveAs> weak = weak_from_this();
  // Every way a save ends comes through here, once.
  const Finish finish = [weak, done](SaveAsUIResult result) {
    // Cleared before the callback runs, so that the callback can already reserve the next save.
    if (auto self = weak.lock()) self->busy_ = false;
    if (*done) (*done)(S_OK, result);
  };
  if (closed_ || sender_ == nullptr) return finish(SaveAsUIResult::CANCELLED);
  auto args = std::make_shared<SaveAsArgs>(
      default_folder_ + "/" + saved_page_name(title_()), [weak, finish](bool refused, const SaveAsArgs& decided) {
        auto self = weak.lock();
        if (!self || self->closed_ || refused || decided.cancelled()) return finish(SaveAsUIResult::CANCELLED);
        if (decided.suppressed()) return self->write(decided.path(), finish);
        // The program's dialog, never the browser's; without one there is nobody to ask.
        if (!self->dialog_) return finish(SaveAsUIResult::CANCELLED);
        self->dialog_->ask_save_path(decided.path(), [weak, finish](std::optional<std::string> path) {
          auto again = weak.lock();
          if (!again || again->closed_ || !path) return finish(SaveAsUIResult::CANCELLED);
          again->write(*path, finish);
        });
      });
  showing.raise(*sender_, *args);
  args->point().handlers_done();
}

void ViewSaveAs::write(const std::string& path, Finish finish) {
  // A relative path such as "page.mhtml" is turned down before the browser is asked; the empty
  // test comes first because front() needs a character.
  if (path.empty() || path.front() != '/') return finish(SaveAsUIResult::INVALID_PATH);
  connection_.send(session_, "Page.captureSnapshot", R"({"format":"mhtml"})", [path, finish](cdp::Reply reply) {
    const Json answer = Json::parse(reply.result, nullptr, false);
    if (!reply.ok || !answer.is_object() || !answer.contains("data")) return finish(SaveAsUIResult::KIND_NOT_SUPPORTED);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << answer.value("data", "");
    // Closing flushes what is still buffered, so a write that fails only at that point shows in
    // the stream state tested next.
    out.close();
    finish(out ? SaveAsUIResult::SUCCESS : SaveAsUIResult::INVALID_PATH);
  });
}

}  // namespace nomvel::platform::webview2::chromium
