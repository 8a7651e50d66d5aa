/*
 * Runs commands through an application built around a given dispatcher and keeps the answers for a
 * test to look at. Each call gets a new context with a stand-alone window object, goes through the
 * application's dispatch, and leaves its answer at the end of a list, from which the latest can be
 * read.
 */
#include "nomvel/platform/invoke_host.hpp"

#include <stdexcept>
#include <utility>

#include "nomvel/platform/host_fakes.hpp"

namespace nomvel::platform::host {
namespace invoke_host {

// A host window holding one web view of the given label.
class LabelledWindow final : public Window {
 public:
  LabelledWindow(std::string label, std::string webview) : label_(std::move(label)), webview_(std::move(webview)) {}
  std::string label() const override { return label_; }
  std::vector<std::string> webview_labels() const override { return {webview_}; }

 private:
  std::string label_;
  std::string webview_;
};

}  // namespace invoke_host

// The application runs on this host's own loop. A failed build throws here, so no later method has
// to ask whether there is an application.
RecordingInvokeHost::RecordingInvokeHost(InvokeDispatcher dispatcher) {
  Builder builder;
  builder.invoke_dispatcher(std::move(dispatcher));
  auto built = builder.build(BuildContext{loop_, nullptr, std::make_shared<RecordingDialogService>(),
                                          "app.nomvel.invoke-test", std::nullopt, {}, {}});
  if (!built) throw std::runtime_error(built.error());
  app_ = std::move(std::get<std::unique_ptr<Application>>(*built));
}

RecordingInvokeHost::~RecordingInvokeHost() = default;

// The view and its window are labelled separately, so that a call can claim to come from a window
// of another name. Each context has a new, empty resource table.
InvokeContext RecordingInvokeHost::context_of(std::string_view label, std::string_view window_label) const {
  auto window = std::make_shared<invoke_host::LabelledWindow>(std::string(window_label), std::string(label));
  return InvokeContext(std::string(label), std::make_shared<WindowCell>(std::move(window)), app_->manager(),
                       std::make_shared<ResourceTable>(), 0);
}

void RecordingInvokeHost::invoke(std::string_view label, std::string_view command, InvokeBody body) {
  send(context_of(label, label), command, std::move(body));
}

void RecordingInvokeHost::invoke_from_foreign_window(std::string_view label, std::string_view command,
                                                     InvokeBody body) {
  send(context_of(label, std::string(label) + "-frame"), command, std::move(body));
}

void RecordingInvokeHost::send(InvokeContext context, std::string_view command, InvokeBody body) {
  ++calls_;
  // The resolver captures the pointer to the answers and not the host itself, so answering does
  // not go through the host object.
  InvokeResolver resolver([answers = answers_](InvokeAnswer answer) { answers->push_back(std::move(answer)); });
  app_->dispatch(Invoke{std::string(command), std::move(context), std::move(body), std::move(resolver), {}});
}

// Empty until something has answered; after that the latest arrival, whichever call it belongs to.
std::optional<InvokeAnswer> RecordingInvokeHost::last() const {
  if (answers_->empty()) return std::nullopt;
  return answers_->back();
}

}  // namespace nomvel::platform::host
