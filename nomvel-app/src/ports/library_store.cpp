/*
 * Answers every bookmark call with an Unavailable error and every browser import with a
 * value-initialised answer, whatever the profile or request.
 */
#include "nomvel/app/ports/library_store.hpp"

#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app {

BookmarkStoreAnswer AppStorePort::run_bookmark_call(core::ids::ProfileId, const BookmarkStoreCall&) {
  return {ipc::bookmark_response::Error{ipc::BookmarkError::Unavailable}};
}

BrowserImportStoreAnswer AppStorePort::apply_browser_import(core::ids::ProfileId, const BrowserImportRecord&) {
  return {};
}

}  // namespace nomvel::app
