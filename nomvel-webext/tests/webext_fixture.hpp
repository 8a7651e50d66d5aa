#pragma once
// Extension folders written into a scratch directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/webext/json_value.hpp"

namespace nomvel::webext {

class ExtensionFolder {
 public:
  const std::string& path() const { return scratch_.path(); }
  void put(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path file = scratch_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

 private:
  platform::ScratchDirectory scratch_;
};

// A manifest value from a clean JSON text; fails the test when the text does not parse.
inline JsonValue json_from(std::string_view text) {
  auto parsed = parse_lenient_json(text);
  if (!parsed) ADD_FAILURE() << parsed.error() << " in " << text;
  return parsed ? std::move(*parsed) : JsonValue();
}

}  // namespace nomvel::webext
