/*
 * Compresses a fixed list of small files in the constructor and hands them out as the same kind of
 * table the program embeds. The owned strings are filled first and the views over them second, so
 * what table() returns depends on its FixtureTable staying alive. Script digests are collected
 * along the way for paths ending in .js.
 */
#pragma once
// A small embedded table built at test time with the embedding step's own compressor and digests, plus one entry
// whose compressed data is corrupt.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "embed_assets.hpp"
#include "nomvel/desktop/assets.hpp"

namespace fixture_table {

struct FixtureFile {
  std::string_view path;
  std::string_view bytes;
};

// The length is given because the literal holds NUL bytes; without it the view would stop after
// the eighth byte instead of covering all 16.
inline constexpr std::string_view kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

inline const FixtureFile kFixtureFiles[] = {
    {"/assets/app-0a1b2c3d.css", "body { margin: 0; }\n"},
    {"/assets/app-0a1b2c3d.js", "export const answer = 42;\n"},
    {"/assets/logo-0a1b2c3d.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n"},
    {"/assets/menu-00ff00ff.js", "export const menu = [];\n"},
    {"/blob.bin", "\x01\x02\x03"},
    {"/browser.html", "<!doctype html><html lang=\"en\"><title>Nomvel</title><div id=\"root\"></div></html>\n"},
    {"/docs/index.html", "<!doctype html><p>docs</p>\n"},
    {"/nomvel-icon.png", kPng},
    {"/nomvel-icon@2x.png", kPng},
    {"/onboarding.html", "<!doctype html><html lang=\"en\"></html>\n"},
    {"/panel.html", "<!doctype html><html lang=\"en\"><title>Nomvel</title></html>\n"},
};
inline constexpr std::string_view kBrokenPath = "/assets/broken-0a1b2c3d.css";

class FixtureTable {
 public:
  FixtureTable() {
    for (const FixtureFile& file : kFixtureFiles) {
      compressed_.push_back(nomvel::desktop::embed::brotli_compress(file.bytes));
      if (file.path.ends_with(".js")) digest_texts_.push_back(nomvel::desktop::embed::script_digest_source(file.bytes));
    }
    // Truncated: the stream never ends.
    compressed_.push_back(compressed_[0].substr(0, compressed_[0].size() / 2));
    // Spans are taken only now that compressed_ has stopped growing: a later push_back could move
    // the strings and leave earlier spans dangling.
    for (std::size_t i = 0; i < std::size(kFixtureFiles); ++i) files_.push_back({kFixtureFiles[i].path, bytes(i)});
    files_.push_back({kBrokenPath, bytes(compressed_.size() - 1)});
    // The broken entry was appended last; sorting moves it between app-0a1b2c3d.js and
    // logo-0a1b2c3d.svg, so the table is in path order.
    std::ranges::sort(files_, {}, &nomvel::desktop::EmbeddedAsset::path);
    for (const std::string& digest : digest_texts_) digests_.push_back(digest);
    pages_ = {{"/browser.html", {}}, {"/panel.html", {}}, {"/onboarding.html", {}}};
  }
  // A copy's views would still point into the source object's strings.
  FixtureTable(const FixtureTable&) = delete;
  FixtureTable& operator=(const FixtureTable&) = delete;

  nomvel::desktop::EmbeddedAssetTable table() const { return {files_, digests_, pages_}; }
  const std::vector<std::string_view>& digests() const { return digests_; }

 private:
  std::span<const unsigned char> bytes(std::size_t i) const {
    return {reinterpret_cast<const unsigned char*>(compressed_[i].data()), compressed_[i].size()};
  }
  std::vector<std::string> compressed_;
  std::vector<std::string> digest_texts_;
  std::vector<nomvel::desktop::EmbeddedAsset> files_;
  std::vector<std::string_view> digests_;
  std::vector<nomvel::desktop::PageScriptDigests> pages_;
};

}  // namespace fixture_table
