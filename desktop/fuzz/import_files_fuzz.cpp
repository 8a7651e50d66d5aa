// libFuzzer target over the files an import reads from another browser's folder. The first byte chooses the file,
// the rest is its content, written where that browser keeps it in a home folder of this process and read through
// the import's own entry points: a Chromium "Bookmarks" file, a Chromium "Local State", a Places "profiles.ini", a
// Zen session file (the bytes of the mozLz4 container, or a session text the target packs into one), Arc's sidebar
// file and Safari's bookmark property list. Any input must end in records or the reader's ImportError, the same each
// time it is read, never a crash, a sanitizer report, a hang or unbounded growth; a bookmark tree stays within its
// node budget and a list of essentials within its bound.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_desktop_import_files
//   build/fuzz/desktop/fuzz_desktop_import_files -dict=desktop/fuzz/fuzz_desktop_import_files.dict

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "import_fuzz.hpp"
#include "nomvel/desktop/import_reading.hpp"
#include "nomvel/store/connection.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nomvel::desktop;
using namespace nomvel::desktop::import_reading;
using namespace nomvel::desktop::import_fuzz;
using nomvel::app::ImportedBookmark;
using nomvel::app::KeptSite;

// A home folder of this process with one profile of each browser whose files are fuzzed, removed when it ends. Each
// profile has the companion files that make its browser list it; the fuzzed file is written over before each read.
struct Home : ScratchHome {
  fs::path chromium = path / ".config/chromium";
  fs::path places = path / ".config/mozilla/firefox";
  fs::path zen = path / ".config/zen";
  fs::path arc = path / "Library/Application Support/Arc";
  fs::path safari = path / "Library/Safari";
  Home() : ScratchHome("nomvel-fuzz-import") {
    put(chromium / "Default" / "History", "");
    put(chromium / "Profile 1" / "History", "");
    for (const fs::path& profile : {places / "a", places / "b.default", zen / "z"}) {
      fs::create_directories(profile);
      auto db = nomvel::store::Connection::open((profile / "places.sqlite").string());
      if (!db || !db->execute_script("CREATE TABLE moz_places(id INTEGER PRIMARY KEY, url TEXT, title TEXT);"
                                     "CREATE TABLE moz_bookmarks(id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER,"
                                     " parent INTEGER, position INTEGER, title TEXT, guid TEXT);")) {
        std::abort();
      }
    }
    put(zen / "profiles.ini", "[Profile0]\nPath=z\nDefault=1\n");
    fs::create_directories(arc);
    fs::create_directories(safari);
  }
};

const Home& home() {
  static const Home made;
  return made;
}

std::size_t nodes_of(const std::vector<ImportedBookmark>& tree) {
  std::size_t count = tree.size();
  for (const ImportedBookmark& node : tree) count += nodes_of(node.children);
  return count;
}

bool same_sites(const std::vector<KeptSite>& a, const std::vector<KeptSite>& b) {
  return std::ranges::equal(a, b,
                            [](const KeptSite& x, const KeptSite& y) { return x.url == y.url && x.title == y.title; });
}

bool same_readout(const BookmarkReadout& a, const BookmarkReadout& b) {
  if (nodes_of(a.tree) > kBookmarkNodeBudget) std::abort();
  return a.truncated == b.truncated && same_tree(a.tree, b.tree);
}

bool same_essentials(const std::vector<KeptSite>& a, const std::vector<KeptSite>& b) {
  if (a.size() > kMaxImportedEssentials) std::abort();
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (a[i].url == a[j].url) std::abort();
    }
  }
  return same_sites(a, b);
}

bool same_sidebar(const ArcSidebar& a, const ArcSidebar& b) {
  return same_essentials(a.top_apps, b.top_apps) && same_tree(a.spaces, b.spaces);
}

void listed_twice(const ImportEnvironment& environment, ImportSourceKind source) {
  const auto first = list_source_profiles(environment, source);
  const auto second = list_source_profiles(environment, source);
  const auto same = [](const SourceProfile& x, const SourceProfile& y) {
    return x.id == y.id && x.name == y.name && x.has_bookmarks == y.has_bookmarks && x.has_history == y.has_history &&
           x.has_essentials == y.has_essentials;
  };
  if (!std::ranges::equal(first, second, same)) std::abort();
  // Every listed profile's folder is found again, and reads.
  for (const SourceProfile& profile : first) {
    if (!profile_folder(environment, source, profile.id)) std::abort();
    same_twice([&] { return read_bookmarks(environment, source, profile.id); }, same_readout);
  }
}

// The text as the one literal run of a mozLz4 block, so that the session reader gets the fuzzed text itself.
std::string mozlz4_of(std::string_view text) {
  std::string out("mozLz40\0", 8);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((text.size() >> shift) & 0xFF);
  if (text.size() < 15) {
    out += static_cast<char>(text.size() << 4);
  } else {
    out += '\xF0';
    std::size_t rest = text.size() - 15;
    for (; rest >= 255; rest -= 255) out += '\xFF';
    out += static_cast<char>(rest);
  }
  out += text;
  return out;
}

void read_zen(std::string_view file) {
  const auto decoded = decode_mozlz4(file);
  if (decoded != decode_mozlz4(file)) std::abort();
  if (decoded && decoded->size() != (static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[8])) |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[9])) << 8 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[10])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[11])) << 24)) {
    std::abort();
  }
  put(home().zen / "z" / "zen-sessions.jsonlz4", file);
  const ImportEnvironment environment{home().path};
  same_twice([&] { return read_essentials(environment, ImportSourceKind::Zen, "z"); }, same_essentials);
  same_twice([&] { return read_bookmarks(environment, ImportSourceKind::Zen, "z"); }, same_readout);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Home& at = home();
  const ImportEnvironment linux_home{at.path};
  const ImportEnvironment mac_home{at.path, ImportPlatform::MacOs};
  switch (data[0] % 7) {
    case 0:
      put(at.chromium / "Default" / "Bookmarks", file);
      same_twice([&] { return read_bookmarks(linux_home, ImportSourceKind::Chromium, "Default"); }, same_readout);
      fs::remove(at.chromium / "Default" / "Bookmarks");
      break;
    case 1:
      put(at.chromium / "Local State", file);
      listed_twice(linux_home, ImportSourceKind::Chromium);
      fs::remove(at.chromium / "Local State");
      break;
    case 2:
      put(at.places / "profiles.ini", file);
      listed_twice(linux_home, ImportSourceKind::Firefox);
      break;
    case 3:
      read_zen(file);
      break;
    case 4:
      read_zen(mozlz4_of(file));
      break;
    case 5:
      put(at.arc / "StorableSidebar.json", file);
      same_twice([&] { return read_arc_sidebar(mac_home, "Default"); }, same_sidebar);
      same_twice([&] { return read_bookmarks(mac_home, ImportSourceKind::Arc, "Default"); }, same_readout);
      break;
    default:
      put(at.safari / "Bookmarks.plist", file);
      same_twice([&] { return read_bookmarks(mac_home, ImportSourceKind::Safari, "Default"); }, same_readout);
      break;
  }
  return 0;
}
