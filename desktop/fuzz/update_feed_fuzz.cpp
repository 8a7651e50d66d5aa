// libFuzzer target over what the update check reads from outside. The first byte chooses the reader: the feed's
// record (read as the check reads it, then judged: the version against the running one, the download address, the
// highlights of its notes, the retained file that keeps it); a signature text and the payload it signs (split at the
// first NUL), verified against a fixed minisign key; the retained file left by an earlier run; the updater entry of
// the host configuration. Any input must end in a value or the reader's refusal, the same each time, never a crash,
// a sanitizer report or a hang. A record that the check would retain reads back from the retained file with its
// payload, and the highlights are always a JSON record.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_desktop_update_feed
//   build/fuzz/desktop/fuzz_desktop_update_feed -dict=desktop/fuzz/fuzz_desktop_update_feed.dict

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "nomvel/desktop/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nomvel::desktop;

// The Base64 text of a minisign public key file made for these seeds; its secret key is not kept.
constexpr std::string_view kKeyText =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzdEMDQ0NENCMTdCN0NDNApSV1RFZkh1eFRFVFFONUZ3OHFxUmtzRjY4SXV1"
    "OUlqL1h6dzMrc0tqWWk5c2taNlFKUVdnNVRzYgo=";
constexpr std::string_view kRunningVersion = "1.2.0";

// A folder of this process, removed when it ends.
struct Scratch {
  fs::path path = fs::temp_directory_path() / ("nomvel-fuzz-updates-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(path); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string retained_path() {
  static const Scratch scratch;
  return (scratch.path / "pending-update").string();
}

std::string text_member(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The feed's body as the check reads it: within the metadata bound, a JSON object naming a version, a download and
// a signature.
void read_feed(std::string_view body) {
  if (body.size() > kRetainedMetadataLimit) return;
  const auto record = nlohmann::json::parse(body, nullptr, false);
  if (!record.is_object()) return;
  const ReleaseRecord release{text_member(record, "version"), text_member(record, "notes"), text_member(record, "url"),
                              text_member(record, "signature"), record.dump()};
  const auto highlights =
      nlohmann::json::parse(update_highlights_record(release.version, release.notes), nullptr, false);
  if (!highlights.is_object() || !highlights["items"].is_array() || highlights["items"].size() > 5) std::abort();
  if (release.version.empty() || release.download_url.empty() || release.signature.empty()) return;
  const auto newer = is_newer_version(release.version, kRunningVersion);
  if (newer != is_newer_version(release.version, kRunningVersion)) std::abort();
  if (newer && is_newer_version(release.version, release.version) != false) std::abort();
  const std::vector<ReleaseEndpoint> pairs{{"o", "r"}};
  if (is_expected_download_location(pairs, release.download_url, release.version) !=
      is_expected_download_location(pairs, release.download_url, release.version)) {
    std::abort();
  }
  if (decode_signature_text(release.signature) != decode_signature_text(release.signature)) std::abort();
  // What a ready release is retained as must read back as that release with its payload.
  const std::string path = retained_path();
  if (!write_retained_update(path, release.raw_json, "payload")) return;
  const auto retained = read_retained_update(path, release.raw_json);
  if (!retained || *retained != "payload") std::abort();
  const auto metadata = read_retained_metadata(path);
  if (!metadata || !*metadata || nlohmann::json::parse(**metadata, nullptr, false) != record) std::abort();
}

void read_signature(std::string_view input) {
  const std::size_t split = input.find('\0');
  const std::string_view signature = input.substr(0, split);
  const std::string_view payload = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  const auto first = verify_update_signature(payload, kKeyText, signature);
  const auto second = verify_update_signature(payload, kKeyText, signature);
  if (first.has_value() != second.has_value() || (!first && (first.error() != second.error() || first.error().empty())))
    std::abort();
}

// A retained file is the program's own, but it lies in the person's folder across runs and may be anything.
void read_retained(std::string_view bytes) {
  const std::string path = retained_path();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto metadata = read_retained_metadata(path);
  if (metadata != read_retained_metadata(path)) std::abort();
  if (!metadata || !*metadata) return;
  const auto first = read_retained_update(path, **metadata);
  if (first != read_retained_update(path, **metadata)) std::abort();
  clean_installed_retained_update(path, kRunningVersion);
}

void read_configuration(std::string_view text) {
  const auto configuration = read_updater_configuration(text);
  if (configuration.has_value() != read_updater_configuration(text).has_value()) std::abort();
  if (!configuration) return;
  if (configuration->public_key.empty() || configuration->endpoints.empty() ||
      configuration->endpoints.size() != configuration->pairs.size()) {
    std::abort();
  }
  for (const std::string& endpoint : configuration->endpoints) {
    if (!parse_update_endpoint(endpoint)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      read_feed(input);
      break;
    case 1:
      read_signature(input);
      break;
    case 2:
      read_retained(input);
      break;
    default:
      read_configuration(input);
      break;
  }
  return 0;
}
