// The import readers at the largest inputs they take: a session file that decodes to the 64 MiB the mozLz4 reader
// allows, a sidebar of as many items as one walk visits (50,000), and an icon database of 200,000 rows asked for the
// 512 sites a read considers. The fixtures are written once into a scratch folder; each iteration reads them afresh.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/desktop/import_reading.hpp"
#include "nomvel/store/connection.hpp"

namespace import_reading_bench {

namespace fs = std::filesystem;
namespace reading = nomvel::desktop::import_reading;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Tabs of a session until the JSON is exactly the decoded size the reader allows; every hundredth is an essential.
std::string largest_session_json() {
  const std::size_t size = reading::kMaxMozLz4DecodedBytes;
  std::string out = R"({"spaces":[{"uuid":"w1","name":"Work"}],"folders":[{"id":"g1","name":"Kept"}],"tabs":[)";
  for (std::size_t n = 0;; ++n) {
    const std::string id = std::to_string(n);
    std::string tab = std::string(n == 0 ? "" : ",") + R"({"pinned":true,"zenEssential":)" +
                      (n % 100 == 0 ? "true" : "false") + R"(,"zenWorkspace":"w1","groupId":"g1","entries":[)" +
                      R"({"url":"https://site)" + id + R"(.example/","title":"Site )" + id + R"("},)" +
                      R"({"url":"https://site)" + id + R"(.example/page/)" + id + R"(","title":"Page )" + id +
                      R"("}],"index":2})";
    if (out.size() + tab.size() + 2 > size) break;
    out += tab;
  }
  out += "]";
  out.append(size - out.size() - 1, ' ');
  out += "}";
  return out;
}

std::string mozlz4_file(std::string_view text) {
  std::string out("mozLz40\0", 8);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((text.size() >> shift) & 0xFF);
  std::string block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(text.size()))), '\0');
  const int made =
      LZ4_compress_default(text.data(), block.data(), static_cast<int>(text.size()), static_cast<int>(block.size()));
  block.resize(made > 0 ? static_cast<std::size_t>(made) : 0);
  return out + block;
}

// One space whose pinned container holds 499 folders of tabs and a top-app container of 64 tabs: 50,000 items.
std::string largest_sidebar_json() {
  constexpr std::size_t kItems = 50'000;
  constexpr std::size_t kTopApps = 64;
  std::string items;
  std::size_t count = 0;
  const auto add = [&](const std::string& id, const std::string& body) {
    items += std::string(items.empty() ? "" : ",") + "\"" + id + "\",{\"id\":\"" + id + "\"," + body + "}";
    ++count;
  };
  const auto tab = [](std::size_t n) {
    const std::string id = std::to_string(n);
    return R"("title":"Tab )" + id + R"(","data":{"tab":{"savedURL":"https://site)" + id +
           R"(.example/","savedTitle":"Saved )" + id + R"("}})";
  };
  const auto ids = [](const std::vector<std::string>& list) {
    std::string out = "[";
    for (const std::string& id : list) out += (out.size() == 1 ? "\"" : ",\"") + id + "\"";
    return out + "]";
  };
  std::vector<std::string> top;
  for (std::size_t n = 0; n < kTopApps; ++n) {
    top.push_back("top" + std::to_string(n));
    add(top.back(), tab(n));
  }
  add("top-apps", R"("data":{"itemContainer":{}},"childrenIds":)" + ids(top));
  std::vector<std::string> folders;
  constexpr std::size_t kFolders = 499;
  const std::size_t per_folder = (kItems - count - 1 - kFolders + kFolders - 1) / kFolders;
  std::size_t next_tab = kTopApps;
  for (std::size_t f = 0; f < kFolders; ++f) {
    std::vector<std::string> children;
    for (std::size_t t = 0; t < per_folder && count + 1 + (kFolders - f) < kItems; ++t) {
      children.push_back("t" + std::to_string(next_tab));
      add(children.back(), tab(next_tab++));
    }
    folders.push_back("f" + std::to_string(f));
    add(folders.back(),
        R"("title":"Folder )" + std::to_string(f) + R"(","data":{"list":{}},"childrenIds":)" + ids(children));
  }
  add("pinned-root", R"("data":{"itemContainer":{}},"childrenIds":)" + ids(folders));
  if (count != kItems) std::abort();
  return R"({"sidebar":{"containers":[{"global":{}},{"spaces":[{"id":"s1","title":"Space","containerIDs":)"
         R"(["unpinned","unpinned-root","pinned","pinned-root"]}],"items":[)" +
         items + R"(],"topAppsContainerIDs":[{"default":true},"top-apps"]}]}})";
}

// 50,000 sites of four pages each, every page with its own icon of one of four widths.
constexpr std::string_view kFaviconsScript =
    "CREATE TABLE icon_mapping(id INTEGER PRIMARY KEY, page_url LONGVARCHAR NOT NULL, icon_id INTEGER);"
    "CREATE TABLE favicon_bitmaps(id INTEGER PRIMARY KEY, icon_id INTEGER NOT NULL, image_data BLOB,"
    " width INTEGER DEFAULT 0, height INTEGER DEFAULT 0);"
    "BEGIN;"
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999)"
    " INSERT INTO icon_mapping(id, page_url, icon_id)"
    " SELECT i + 1, 'https://site' || (i % 50000) || '.example/page/' || (i / 50000), i + 1 FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999)"
    " INSERT INTO favicon_bitmaps(id, icon_id, image_data, width, height)"
    " SELECT i + 1, i + 1, randomblob(400), 16 << (i / 50000), 16 << (i / 50000) FROM n;"
    "COMMIT;";
constexpr std::size_t kFaviconSites = 50'000;

struct Fixtures {
  fs::path root = fs::temp_directory_path() / ("nomvel-import-reading-bench-" + std::to_string(::getpid()));
  reading::ImportEnvironment zen{root / "zen-home"};
  std::string session;
  reading::ImportEnvironment arc{root / "arc-home", reading::ImportPlatform::Windows, root / "arc-home/AppData/Local"};
  fs::path favicons = root / "Favicons";
  std::vector<std::string> wanted;

  Fixtures() {
    fs::remove_all(root);
    session = mozlz4_file(largest_session_json());
    write_file(zen.home / ".zen/profiles.ini", "[Profile0]\nName=Zen\nPath=main\nDefault=1\n");
    write_file(zen.home / ".zen/main/places.sqlite", "");
    write_file(zen.home / ".zen/main/zen-sessions.jsonlz4", session);
    write_file(*arc.local_app_data / "Packages/TheBrowserCompany.Arc_b/LocalCache/Local/Arc/StorableSidebar.json",
               largest_sidebar_json());
    auto db = nomvel::store::Connection::open(favicons.string());
    if (!db || !db->execute_script(kFaviconsScript)) std::abort();
    // Sites spread over the table, a few of them with no icon at all.
    for (std::size_t n = 0; n < reading::kMaxWantedFaviconSites; ++n) {
      const std::size_t site = n % 16 == 15 ? kFaviconSites + n : n * 97 % kFaviconSites;
      wanted.push_back("https://site" + std::to_string(site) + ".example");
    }
  }
  ~Fixtures() { fs::remove_all(root); }
};

const Fixtures& fixtures() {
  static const Fixtures made;
  return made;
}

// The decoder alone, over the container already in memory.
void BM_DecodeLargestMozLz4Session(benchmark::State& state) {
  const std::string& file = fixtures().session;
  state.counters["file_bytes"] = static_cast<double>(file.size());
  for (auto _ : state) {
    auto decoded = reading::decode_mozlz4(file);
    if (!decoded || decoded->size() != reading::kMaxMozLz4DecodedBytes) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeLargestMozLz4Session)->Unit(benchmark::kMillisecond);

// The whole read of a Zen profile's essentials: the file, its decoding and the walk of the session's JSON.
void BM_ReadEssentialsOfLargestZenSession(benchmark::State& state) {
  const auto& environment = fixtures().zen;
  for (auto _ : state) {
    auto essentials = reading::read_essentials(environment, nomvel::desktop::ImportSourceKind::Zen, "main");
    if (!essentials || essentials->size() != reading::kMaxImportedEssentials) state.SkipWithError("not read");
    benchmark::DoNotOptimize(essentials);
  }
}
BENCHMARK(BM_ReadEssentialsOfLargestZenSession)->Unit(benchmark::kMillisecond);

// The sidebar file read, parsed and walked for the top apps and the one space's 499 folders.
void BM_ReadArcSidebarOf50000Items(benchmark::State& state) {
  const auto& environment = fixtures().arc;
  for (auto _ : state) {
    auto sidebar = reading::read_arc_sidebar(environment, "Default");
    if (!sidebar || sidebar->spaces.size() != 1 || sidebar->spaces[0].children.size() != 499 ||
        sidebar->top_apps.size() != reading::kMaxImportedEssentials) {
      state.SkipWithError("not walked");
    }
    benchmark::DoNotOptimize(sidebar);
  }
}
BENCHMARK(BM_ReadArcSidebarOf50000Items)->Unit(benchmark::kMillisecond);

// The snapshot of the database, the scan of its 200,000 icon rows and the 480 images of the wanted sites it has.
void BM_CollectFaviconsOf200000Rows(benchmark::State& state) {
  const Fixtures& made = fixtures();
  for (auto _ : state) {
    auto icons = reading::collect_favicons(made.favicons, reading::kChromiumFaviconQueries, made.wanted);
    if (!icons || icons->size() != 480) state.SkipWithError("not collected");
    benchmark::DoNotOptimize(icons);
  }
}
BENCHMARK(BM_CollectFaviconsOf200000Rows)->Unit(benchmark::kMillisecond);

// The job's own work on what the readers give: a bookmark tree of 60,000 nodes (600 folders of 99 bookmarks) cut to its
// budget of 50,000, and the site list of 50,000 visits over 5,000 sites after 100 bookmarked ones.
std::vector<nomvel::app::ImportedBookmark> bookmark_tree_of_60000_nodes() {
  std::vector<nomvel::app::ImportedBookmark> tree;
  for (int folder = 0; folder < 600; ++folder) {
    auto& node = tree.emplace_back(nomvel::app::ImportedBookmark{"Folder " + std::to_string(folder), std::nullopt, {}});
    for (int n = 0; n < 99; ++n) {
      node.children.push_back({"Page", "https://site" + std::to_string(folder * 100 + n) + ".example/", {}});
    }
  }
  return tree;
}

void BM_SanitizeBookmarkTreeOf60000Nodes(benchmark::State& state) {
  const auto tree = bookmark_tree_of_60000_nodes();
  for (auto _ : state) {
    auto copy = tree;
    const auto kept = reading::sanitize_bookmarks(std::move(copy));
    if (!kept.truncated) state.SkipWithError("not cut");
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_SanitizeBookmarkTreeOf60000Nodes)->Unit(benchmark::kMillisecond);

void BM_CollectSitesOf50000Visits(benchmark::State& state) {
  nomvel::app::BrowserImportRecord bookmarks;
  for (int n = 0; n < 100; ++n)
    bookmarks.bookmarks.push_back({"", "https://kept" + std::to_string(n) + ".example/", {}});
  nomvel::app::BrowserImportRecord history;
  for (int n = 0; n < 50'000; ++n) {
    history.history.push_back(
        {"https://site" + std::to_string(n % 5'000) + ".example/page/" + std::to_string(n), "", 0});
  }
  for (auto _ : state) {
    reading::SiteCollector sites;
    sites.add(bookmarks);
    sites.add(history);
    const auto list = sites.sites();
    if (list.size() != reading::kMaxWantedFaviconSites) state.SkipWithError("not collected");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_CollectSitesOf50000Visits)->Unit(benchmark::kMillisecond);

}  // namespace import_reading_bench
