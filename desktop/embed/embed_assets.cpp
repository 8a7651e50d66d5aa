/*
 * Turns a folder of front-end files into the text of one C++ source. `collect_frontend` reads the
 * folder into a list sorted by path and stops at the first entry it refuses, returning a message.
 * `generate_table_source` then writes a compressed byte array for each file, a table that ties
 * paths to arrays, and the script digests. It does not check paths again and puts them into string
 * literals unescaped, so its input must already have passed `check_asset_path`.
 */
#include "embed_assets.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "nomvel/core/work/check.hpp"

namespace nomvel::desktop::embed {

namespace {

// The explicit ranges do not depend on the locale and refuse every non-ASCII byte. Quotes and
// backslashes are refused too, which keeps a path valid inside the generated string literals.
bool is_path_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '@' || c == '/';
}

// Each text completes the words "refused asset path ...: it" in `collect_frontend`, so it must
// start with a verb.
std::string path_fault_text(PathFault fault) {
  switch (fault) {
    case PathFault::NotAbsolute: return "does not begin with \"/\"";
    case PathFault::TooLong: return "is longer than 120 bytes";
    case PathFault::BadCharacter: return "has a character outside [A-Za-z0-9-_.~@/]";
  }
  return "is not a valid asset path";
}

}  // namespace

// The first failing test decides the fault: an empty path is NotAbsolute, even though it has no
// bad character. The leading slash counts towards the length, so 120 bytes pass and 121 are
// TooLong.
std::optional<PathFault> check_asset_path(std::string_view path) {
  if (!path.starts_with('/')) return PathFault::NotAbsolute;
  if (path.size() > kMaxAssetPathBytes) return PathFault::TooLong;
  if (!std::ranges::all_of(path, is_path_byte)) return PathFault::BadCharacter;
  return std::nullopt;
}

std::string script_digest_source(std::string_view bytes) {
  const core::work::Sha256Digest digest = core::work::sha256_digest(bytes);
  std::array<unsigned char, 45> encoded{};  // 44 characters and the terminating zero
  // The 32 digest bytes make eleven groups of three, the last one padded, and so 11 * 4 = 44
  // characters.
  EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  std::string out = "'sha256-";
  out.append(reinterpret_cast<const char*>(encoded.data()), 44);
  out += '\'';
  return out;
}

std::string brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  // `size` goes in as the room available and comes back as the bytes written; the resize below
  // cuts off the unused tail.
  std::size_t size = out.size();
  // The bound above always suffices, so the encoder cannot run out of room.
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::expected<std::vector<FrontendFile>, std::string> collect_frontend(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("front-end folder not found: " + root.string());
  std::vector<FrontendFile> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::unexpected("cannot read the front-end folder " + root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot read the front-end folder " + root.string() + ": " + ec.message());
    // Looks at the entry itself, not at a link's target, so a link to a folder is not taken for a
    // folder and reaches the refusal below.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected("cannot read " + it->path().string() + ": " + ec.message());
    if (fs::is_directory(status)) continue;
    // With root `dist`, the entry `dist/assets/app.js` becomes `/assets/app.js`; the generic form
    // uses forward slashes on every platform.
    const std::string path = "/" + it->path().lexically_relative(root).generic_string();
    // A link could pull in a file from anywhere on the build machine.
    if (!fs::is_regular_file(status)) return std::unexpected("not a regular file: " + path);
    if (const auto fault = check_asset_path(path)) {
      return std::unexpected("refused asset path " + path + ": it " + path_fault_text(*fault));
    }
    // Tested before the file is added: the 4,096th is accepted and the next one refused.
    if (files.size() == kMaxEmbeddedFiles) return std::unexpected("more than 4096 front-end files");
    // The size is checked before the content is read, so an oversized file is never loaded into
    // memory. Exactly 16 MiB passes.
    const std::uintmax_t size = fs::file_size(it->path(), ec);
    if (ec || size > kMaxEmbeddedFileBytes) return std::unexpected("front-end file too large or unreadable: " + path);
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without the end-of-file bit, so it is caught here too.
    if (!in.good() && !in.eof()) return std::unexpected("cannot read " + path);
    files.push_back({path, std::move(bytes)});
  }
  // Directory order is unspecified; sorting makes the array numbers and the table independent of
  // it. The order is by byte, so `/a-b.js` comes before `/a.js`.
  std::ranges::sort(files, {}, &FrontendFile::path);
  return files;
}

std::string generate_table_source(std::span<const FrontendFile> files) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out =
      "// Generated from the front-end folder when the program is built; never edited by hand.\n"
      "#include \"nomvel/desktop/assets.hpp\"\n\n"
      "namespace nomvel::desktop {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string compressed = brotli_compress(files[i].bytes);
    // Even an empty file compresses to at least one byte, so the array never has zero length,
    // which C++ does not allow.
    out += "constexpr unsigned char kAsset" + std::to_string(i) + "[] = {";
    for (std::size_t j = 0; j < compressed.size(); ++j) {
      // Where char is signed, a byte from 0x80 up would be negative and `b >> 4` would index
      // before `kHex`.
      const auto b = static_cast<unsigned char>(compressed[j]);
      out += (j % 24 == 0) ? "\n    " : " ";
      out += "0x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      out += ',';
    }
    out += "\n};\n";
  }
  out += "\nconstexpr EmbeddedAsset kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The index ties a row to its array, so both loops must walk `files` in the same order.
    out += "    {\"" + files[i].path + "\", kAsset" + std::to_string(i) + "},\n";
  }
  out += "};\n\nconstexpr std::string_view kScriptDigests[] = {\n";
  for (const FrontendFile& file : files) {
    // Digests the uncompressed bytes, since a browser hashes the script text after decoding it.
    if (file.path.ends_with(".js")) out += "    \"" + script_digest_source(file.bytes) + "\",\n";
  }
  // The page names are fixed text, not taken from `files`: renaming a page means changing them
  // here.
  out +=
      "};\n\n"
      "// The pages have no inline scripts.\n"
      "constexpr PageScriptDigests kPageDigests[] = {\n"
      "    {\"/browser.html\", {}},\n    {\"/panel.html\", {}},\n    {\"/onboarding.html\", {}},\n};\n\n"
      "}  // namespace\n\n"
      "EmbeddedAssetTable embedded_asset_table() { return {kFiles, kScriptDigests, kPageDigests}; }\n\n"
      "}  // namespace nomvel::desktop\n";
  return out;
}

}  // namespace nomvel::desktop::embed
