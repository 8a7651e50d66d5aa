#include "script_dialogs.hpp"

#include <nlohmann/json.hpp>

namespace nomvel::platform::webview2::chromium {

nlohmann::json dismissal_of_dialog(std::string_view type) {
  // Accepting a prompt would hand the page its default text; dismissing it gives null, as confirm gives false.
  return nlohmann::json{{"accept", type == "alert" || type == "beforeunload"}};
}

void ScriptDialogs::on_event(std::string_view method, std::string_view params) {
  if (closed_ || enabled_ || method != "Page.javascriptDialogOpening") return;
  const nlohmann::json event = nlohmann::json::parse(params, nullptr, false);
  if (event.is_discarded()) return;
  connection_.send(session_, "Page.handleJavaScriptDialog", dismissal_of_dialog(event.value("type", "")).dump(),
                   [](cdp::Reply) {});
}

}  // namespace nomvel::platform::webview2::chromium
