// libFuzzer target over the databases an import copies from another browser's folder. The first byte chooses the
// database, the rest is the file, written where that browser keeps it in a home folder of this process and read
// through the import's own entry points, which copy it and read the copy: a Places "places.sqlite" (history and
// bookmarks), a Chromium "History", Safari's "History.db", a Places profile group database, and an icon database of
// either family for a few wanted sites. Any input must end in records or the reader's ImportError, the same each
// time it is read, never a crash, a sanitizer report, a hang or unbounded growth; history stays within its window
// and count, and every icon is one of a wanted site within the image bound.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_desktop_import_databases
//   build/fuzz/desktop/fuzz_desktop_import_databases -max_len=65536

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "import_fuzz.hpp"
#include "nomvel/desktop/import_reading.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nomvel::desktop;
using namespace nomvel::desktop::import_reading;
using namespace nomvel::desktop::import_fuzz;
using nomvel::app::ImportedBookmark;
using nomvel::app::ImportedVisit;

constexpr std::int64_t kNow = 1'800'000'000;

// A home folder of this process, removed when it ends: one Places profile and one Chromium profile, whose listing
// needs only their files to be there, and Safari's folder.
struct Home : ScratchHome {
  fs::path places = path / ".config/mozilla/firefox";
  fs::path chromium = path / ".config/chromium/Default";
  fs::path safari = path / "Library/Safari";
  Home() : ScratchHome("nomvel-fuzz-import-db") {
    put(places / "profiles.ini", "[Profile0]\nPath=p\n");
    fs::create_directories(places / "p");
    put(places / "grouped" / "places.sqlite", "");
    fs::create_directories(chromium);
    fs::create_directories(safari);
  }
};

const Home& home() {
  static const Home made;
  return made;
}

bool same_visits(const std::vector<ImportedVisit>& a, const std::vector<ImportedVisit>& b) {
  if (a.size() > static_cast<std::size_t>(kMaxImportedVisits)) std::abort();
  return std::ranges::equal(a, b, [](const ImportedVisit& x, const ImportedVisit& y) {
    return x.url == y.url && x.title == y.title && x.visited_at == y.visited_at;
  });
}

bool same_readout(const BookmarkReadout& a, const BookmarkReadout& b) {
  return a.truncated == b.truncated && same_tree(a.tree, b.tree);
}

const std::vector<std::string> kWanted{"https://a.example", "https://b.example", "https://c.example"};

bool same_icons(const std::vector<ImportedFavicon>& a, const std::vector<ImportedFavicon>& b) {
  for (const ImportedFavicon& icon : a) {
    if (std::ranges::find(kWanted, icon.site) == kWanted.end() || icon.image.empty() ||
        icon.image.size() > kMaxFaviconImageBytes) {
      std::abort();
    }
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Home& at = home();
  const ImportEnvironment linux_home{at.path};
  const ImportEnvironment mac_home{at.path, ImportPlatform::MacOs};
  std::error_code ignored;
  switch (data[0] % 6) {
    case 0:
      put(at.places / "p" / "places.sqlite", file);
      same_twice([&] { return read_history(linux_home, ImportSourceKind::Firefox, "p", kNow); }, same_visits);
      same_twice([&] { return read_bookmarks(linux_home, ImportSourceKind::Firefox, "p"); }, same_readout);
      break;
    case 1:
      put(at.chromium / "History", file);
      same_twice([&] { return read_history(linux_home, ImportSourceKind::Chromium, "Default", kNow); }, same_visits);
      fs::remove(at.chromium / "History", ignored);
      break;
    case 2:
      put(at.safari / "History.db", file);
      same_twice([&] { return read_safari_history(mac_home, kNow); }, same_visits);
      break;
    case 3: {
      // A profile group names profiles of the root; only those inside it with their database are listed.
      put(at.places / "Profile Groups" / "group.sqlite", file);
      const auto first = list_source_profiles(linux_home, ImportSourceKind::Firefox);
      const auto second = list_source_profiles(linux_home, ImportSourceKind::Firefox);
      if (first.size() != second.size()) std::abort();
      for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i].id != second[i].id || first[i].name != second[i].name) std::abort();
        if (!profile_folder(linux_home, ImportSourceKind::Firefox, first[i].id)) std::abort();
      }
      fs::remove_all(at.places / "Profile Groups", ignored);
      break;
    }
    default: {
      const fs::path database = at.path / "icons.sqlite";
      put(database, file);
      const FaviconQueries& queries = data[0] % 6 == 4 ? kPlacesFaviconQueries : kChromiumFaviconQueries;
      same_twice([&] { return collect_favicons(database, queries, kWanted); }, same_icons);
      break;
    }
  }
  return 0;
}
