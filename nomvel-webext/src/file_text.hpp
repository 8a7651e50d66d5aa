#pragma once
// Whole-file reads and writes of an extension folder's text files.

#include <expected>
#include <string>
#include <string_view>

namespace nomvel::webext {

// The file's text, at most a package file's size, never through a link; the failure's text otherwise.
std::expected<std::string, std::string> read_text_file(const std::string& path);
// Writes the file over whatever it held, never through a link; the system's text on a failure.
std::expected<void, std::string> overwrite_text_file(const std::string& path, std::string_view text);

}  // namespace nomvel::webext
