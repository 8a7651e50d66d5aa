/*
 * Holds what a navigation event reports, fixed at construction, and hands it out through getters
 * that always succeed. The one value a handler can change is the cancel flag of the starting
 * arguments, which the raiser reads back once the handlers have run. Starting, content-loading and
 * completed arguments carry a navigation id, by which a handler can match the events of one
 * navigation.
 */
#pragma once
// The navigation events' arguments as plain values, as both implementations of the layer raise them.

#include <cstdint>
#include <string>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2 {

// NavigationStarting's arguments, and FrameNavigationStarting's.
class NavigationStartingArgs final : public NavigationStartingEventArgs {
 public:
  // The two flags are adjacent bools, so swapping them at a call still compiles.
  NavigationStartingArgs(std::string uri, bool user_initiated, bool redirected, std::uint64_t id)
      : uri_(std::move(uri)), user_initiated_(user_initiated), redirected_(redirected), id_(id) {}
  Result<std::string> get_Uri() override { return uri_; }
  Result<bool> get_IsUserInitiated() override { return user_initiated_; }
  Result<bool> get_IsRedirected() override { return redirected_; }
  Result<std::uint64_t> get_NavigationId() override { return id_; }
  Result<bool> get_Cancel() override { return cancel_; }
  // The last write wins: HandlerList::raise passes the same object to each handler, so if one puts
  // true and a later one false, cancelled() answers false.
  Hr put_Cancel(bool cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  bool cancelled() const { return cancel_; }

 private:
  std::string uri_;
  bool user_initiated_;
  bool redirected_;
  std::uint64_t id_;
  bool cancel_ = false;
};

class ContentLoadingArgs final : public ContentLoadingEventArgs {
 public:
  ContentLoadingArgs(bool error_page, std::uint64_t id) : error_page_(error_page), id_(id) {}
  Result<bool> get_IsErrorPage() override { return error_page_; }
  Result<std::uint64_t> get_NavigationId() override { return id_; }

 private:
  bool error_page_;
  std::uint64_t id_;
};

class NavigationCompletedArgs final : public NavigationCompletedEventArgs {
 public:
  // Success, status and HTTP code are stored as given, with no check that they agree; the caller
  // must pass a consistent set.
  NavigationCompletedArgs(bool success, WebErrorStatus status, std::uint64_t id, int http)
      : success_(success), status_(status), id_(id), http_(http) {}
  Result<bool> get_IsSuccess() override { return success_; }
  Result<WebErrorStatus> get_WebErrorStatus() override { return status_; }
  Result<std::uint64_t> get_NavigationId() override { return id_; }
  Result<int> get_HttpStatusCode() override { return http_; }

 private:
  bool success_;
  WebErrorStatus status_;
  std::uint64_t id_;
  int http_;
};

class SourceChangedArgs final : public SourceChangedEventArgs {
 public:
  explicit SourceChangedArgs(bool new_document) : new_document_(new_document) {}
  Result<bool> get_IsNewDocument() override { return new_document_; }

 private:
  bool new_document_;
};

// HandlerList::raise takes its arguments by reference, so an event without data still needs an
// object to pass.
class NoEventArgs final : public EmptyEventArgs {};

}  // namespace nomvel::platform::webview2
