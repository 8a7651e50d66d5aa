#pragma once
// A bookmark call of the front-end as the store port takes it, and the store's answer; what an import from another
// browser read, and what storage made of the part it applies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/event_records.hpp"

namespace nomvel::app {

struct BookmarkStoreCall {
  ipc::BookmarkCall call;
};
struct BookmarkStoreAnswer {
  ipc::BookmarkResponse response;
};

struct KeptSite {
  std::string url;
  std::string title;
};
// A link (with its address) or a folder (with its children, in order).
struct ImportedBookmark {
  std::string title;
  std::optional<std::string> url;
  std::vector<ImportedBookmark> children;
};
struct ImportedVisit {
  std::string url;
  std::string title;
  std::int64_t visited_at = 0;  // Unix seconds
};
// One imported site's icon, already in the form the store keeps: 32 × 32 RGBA, rows top to bottom.
struct ImportedSiteIcon {
  std::string site;  // the https origin the icon stands for
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const ImportedSiteIcon&, const ImportedSiteIcon&) = default;
};
// What the desktop's import read from the other browser, one kind per record. Kept sites (`Essentials`) become
// Favorites in the shell; bookmarks, history and site icons are storage's to add. A record that carries `favicons`
// is the icon batch after the last kind, whatever its `kind` says.
struct BrowserImportRecord {
  ipc::desktop::browser_import::ImportKindView kind = ipc::desktop::browser_import::ImportKindView::Essentials;
  std::vector<KeptSite> kept_sites;
  std::string bookmark_folder;  // the folder the imported bookmarks go into
  std::vector<ImportedBookmark> bookmarks;
  std::vector<ImportedVisit> history;
  std::optional<std::vector<ImportedSiteIcon>> favicons;
};
struct BrowserImportStoreAnswer {
  bool ok = false;
  std::uint32_t added = 0;
};

}  // namespace nomvel::app
