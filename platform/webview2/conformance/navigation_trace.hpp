#pragma once
// A recorder of one view's navigation events, shared by the conformance suite and the fake's own tests.

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::conformance {

// The navigation events of one view, one line each: "<event> <navigation id>" with what the event carries.
struct NavigationTrace {
  std::vector<std::string> lines;
  std::vector<std::uint64_t> completed_ids;
  std::vector<WebErrorStatus> completed_status;

  // Every event seen, a line each: what a failed check prints.
  std::string text() const {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }

  void attach(WebView& view) {
    (void)view.add_NavigationStarting([this](WebView&, NavigationStartingEventArgs& args) {
      lines.push_back("NavigationStarting " + std::to_string(*args.get_NavigationId()) +
                      (*args.get_IsRedirected() ? " redirected " : " ") + *args.get_Uri());
      return S_OK;
    });
    (void)view.add_ContentLoading([this](WebView&, ContentLoadingEventArgs& args) {
      lines.push_back("ContentLoading " + std::to_string(*args.get_NavigationId()) +
                      (*args.get_IsErrorPage() ? " error-page" : ""));
      return S_OK;
    });
    (void)view.add_SourceChanged([this](WebView& sender, SourceChangedEventArgs&) {
      lines.push_back("SourceChanged " + *sender.get_Source());
      return S_OK;
    });
    (void)view.add_HistoryChanged([this](WebView&, EmptyEventArgs&) {
      lines.push_back("HistoryChanged");
      return S_OK;
    });
    (void)view.add_DocumentTitleChanged([this](WebView& sender, EmptyEventArgs&) {
      lines.push_back("DocumentTitleChanged " + *sender.get_DocumentTitle());
      return S_OK;
    });
    (void)view.add_NavigationCompleted([this](WebView&, NavigationCompletedEventArgs& args) {
      const std::uint64_t id = *args.get_NavigationId();
      const bool success = *args.get_IsSuccess();
      completed_ids.push_back(id);
      completed_status.push_back(*args.get_WebErrorStatus());
      lines.push_back("NavigationCompleted " + std::to_string(id) + (success ? " success" : " failed"));
      return S_OK;
    });
  }
  // The event names alone, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }
};

}  // namespace nomvel::platform::webview2::conformance
