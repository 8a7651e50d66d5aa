#pragma once
// A resource loaded through the browser on behalf of a view's frame (its cache, cookies and proxy), read in chunks,
// as a page's own request would be: what the context menu saves and copies.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/platform/cdp/connection.hpp"

namespace nomvel::platform::webview2::chromium {

// The size of one read of a loaded resource's stream.
inline constexpr std::size_t kFrameLoadChunkBytes = 64 * 1024;

struct FrameLoad {
  // Each chunk in order; false stops the load (it then ends as failed).
  std::function<bool(std::string_view bytes)> chunk;
  // Once, after the last chunk or the first failure.
  std::move_only_function<void(bool complete)> done;
};

// Loads `url` for `frame_id` on the page session `session`. The connection must outlive the load.
void load_through_frame(cdp::Connection& connection, std::string session, std::string frame_id, std::string url,
                        FrameLoad load);

// The file name a saved resource is offered under: the last part of an http(s) address's path (its query and
// fragment left out, percent escapes kept), made safe by the download rule; "download" for anything else.
std::string offered_file_name(std::string_view url);

}  // namespace nomvel::platform::webview2::chromium
