#pragma once
// The web-view application host as a command sees it, for tests: a real host application over a manual loop, with
// the program's dispatcher installed, that sends calls from web views of any label and records every answer in the
// order it came. A call nobody takes is answered by the host itself ("Command {} not found"), as in the program.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/host/application.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace nomvel::platform::host {

class RecordingInvokeHost {
 public:
  explicit RecordingInvokeHost(InvokeDispatcher dispatcher);
  ~RecordingInvokeHost();

  ManagedState& state() { return app_->state(); }
  Application& application() { return *app_; }

  // A call of `command` from the web view `label`, in a window of the same label (a web-view window).
  void invoke(std::string_view label, std::string_view command, InvokeBody body);
  // The same from a web view whose window bears another label: not a web-view window.
  void invoke_from_foreign_window(std::string_view label, std::string_view command, InvokeBody body);
  // The context a call from `label` carries.
  InvokeContext context_of(std::string_view label, std::string_view window_label) const;

  // Every answer so far, in order; the last one; how many calls were sent.
  const std::vector<InvokeAnswer>& answers() const { return *answers_; }
  std::optional<InvokeAnswer> last() const;
  std::size_t calls() const { return calls_; }
  void clear() { answers_->clear(); }

 private:
  void send(InvokeContext context, std::string_view command, InvokeBody body);

  ManualClock clock_;
  ManualLoop loop_{clock_};
  std::unique_ptr<Application> app_;
  std::shared_ptr<std::vector<InvokeAnswer>> answers_ = std::make_shared<std::vector<InvokeAnswer>>();
  std::size_t calls_ = 0;
};

// What a failed expectation prints of an answer.
inline void PrintTo(const InvokeAnswer& answer, std::ostream* out) {
  *out << (answer.ok ? "ok " : "failure ") << answer.json;
}

// A JSON payload of arguments.
inline InvokeBody json_body(std::string json) { return InvokeBody{std::move(json)}; }

}  // namespace nomvel::platform::host
