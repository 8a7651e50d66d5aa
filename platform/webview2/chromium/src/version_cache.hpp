#pragma once
// What the browser's program printed for --version, kept in a folder of the person's own for as long as the program
// file stays the same one. Asking the program starts it, about a tenth of a second that every start of ours paid
// before anything else, a second start that only hands its addresses to the running one included. The record names
// the file by its path, device, inode, size and change times: an update that replaces or rewrites the file asks
// again. A record that is not a regular file of this user's, writable by no one else, is never read.

#include <optional>
#include <string>
#include <string_view>

namespace nomvel::platform::webview2::chromium {

// The program file as the record names it; none when the file cannot be read.
std::optional<std::string> version_record_key(const std::string& binary);

// The text kept for the program in the folder when its record names the file as it is now.
std::optional<std::string> kept_version_text(const std::string& folder, const std::string& binary);

// Keeps the text the program printed, when the file is still the one `key` names (it was not replaced while it ran).
// Nothing is kept in an empty or relative folder; a failure to write is no error.
void keep_version_text(const std::string& folder, const std::string& binary, const std::string& key,
                       std::string_view text);

}  // namespace nomvel::platform::webview2::chromium
