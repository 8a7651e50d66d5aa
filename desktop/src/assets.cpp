/*
 * Serves files that are held Brotli-compressed in a table. serve_asset hands the request's path to
 * lookup_asset, which tries several table paths in turn, unpacks the first one it can read and
 * picks its content type and, for pages, a policy. The result becomes a response with its headers,
 * and a failure becomes a plain-text error response. The table has to be sorted by path, since it
 * is searched by bisection.
 */
#include "nomvel/desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/security.hpp"

namespace nomvel::desktop {

namespace {

struct DecoderFree {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Into a fresh buffer, at most `kMaxAssetBytes`; none for data that is not one complete Brotli stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::array<std::uint8_t, 16384> chunk{};
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t produced = chunk.size() - available_out;
    // Checked before appending, so `out` does not grow past kMaxAssetBytes; at most one 16384-byte
    // chunk is decoded beyond the limit.
    if (out.size() + produced > kMaxAssetBytes) return std::nullopt;
    out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after the stream are as corrupt as a broken stream.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      // The whole input was handed over at the start, so a request for more means that the stream
      // was cut short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
}

struct Signature {
  std::string_view magic;
  std::size_t offset;
  std::string_view type;
};
constexpr std::array<Signature, 5> kSignatures = {{
    {"\x89PNG\r\n\x1a\n", 0, "image/png"},
    {"\xff\xd8\xff", 0, "image/jpeg"},
    {"GIF8", 0, "image/gif"},
    {"WEBP", 8, "image/webp"},
    {"wOF2", 0, "font/woff2"},
}};

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array<ExtensionType, 12> kExtensionTypes = {{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".json", "application/json"},
    {".ico", "image/vnd.microsoft.icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
}};

}  // namespace

// None can mean that the path is absent or that its data did not unpack; lookup_asset treats both
// alike and goes on to its next candidate.
std::optional<std::string> read_embedded_asset(const EmbeddedAssetTable& table, std::string_view path) {
  const auto it = std::ranges::lower_bound(table.files, path, {}, &EmbeddedAsset::path);
  if (it == table.files.end() || it->path != path) return std::nullopt;
  return brotli_decompress(it->brotli);
}

// Removes entries whose name matches in any ASCII case before adding the new one, so one entry is
// left for the name, and it stands at the end.
void HeaderMap::set(std::string_view name, std::string_view value) {
  std::erase_if(entries_, [&](const auto& entry) { return core::utf8::ascii_iequals(entry.first, name); });
  entries_.emplace_back(name, value);
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (core::utf8::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

// A signature in the bytes outranks the extension, so "a.txt" starting with GIF8 is image/gif. A
// .svg path skips the signatures and gets its type from the extension table. Extensions are
// compared with case, and a path that matches nothing gives application/octet-stream.
std::string_view asset_content_type(std::string_view path, std::string_view bytes) {
  if (!path.ends_with(".svg")) {
    for (const Signature& s : kSignatures) {
      if (bytes.size() >= s.offset + s.magic.size() && bytes.substr(s.offset, s.magic.size()) == s.magic) {
        // RIFF is the container of the WebP signature at offset 8.
        if (s.offset == 8 && !bytes.starts_with("RIFF")) continue;
        return s.type;
      }
    }
  }
  for (const ExtensionType& e : kExtensionTypes) {
    if (path.ends_with(e.extension)) return e.type;
  }
  return "application/octet-stream";
}

// One trailing slash is dropped before decoding. For "/docs/" the candidates are "/docs",
// "/docs.html", "/docs/index.html" and "/index.html". The last one makes an unknown path show the
// main page, so the error arises when that cannot be read either.
std::expected<Asset, std::string> lookup_asset(const HostContext& context, std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = core::utf8::to_valid_lossy(url::percent_decode(request_path));
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    std::optional<std::string> bytes = read_embedded_asset(context.assets, candidate);
    if (!bytes) continue;
    Asset asset;
    // Taken from the raw bytes, so it has to come before they are moved out or rewritten as valid
    // UTF-8 below.
    asset.content_type = asset_content_type(candidate, *bytes);
    if (candidate.ends_with(".html")) {
      asset.bytes = core::utf8::to_valid_lossy(*bytes);
      asset.policy = page_policy_header(context, candidate);
    } else {
      asset.bytes = std::move(*bytes);
    }
    asset.path = candidate;
    return asset;
  }
  return std::unexpected("asset not found: " + path);
}

AssetResponse serve_asset(const HostContext& context, const url::Url& request, std::string_view origin,
                          ResourceResponseHook hook) {
  AssetResponse response;
  auto asset = lookup_asset(context, request.path());
  // The error text becomes the body, and neither a policy nor the hook applies on this path. The
  // origin header is still set, as it is on success.
  if (!asset) {
    response.status = 500;
    response.headers.set("Content-Type", "text/plain");
    response.headers.set("Access-Control-Allow-Origin", origin);
    response.body = std::move(asset.error());
    return response;
  }
  response.status = 200;
  response.headers.set("Access-Control-Allow-Origin", origin);
  response.headers.set("Content-Type", asset->content_type);
  if (asset->policy) response.headers.set("Content-Security-Policy", *asset->policy);
  response.body = std::move(asset->bytes);
  // Runs after the headers above are set, so the hook is given the complete set. A null hook is
  // allowed.
  if (hook != nullptr) hook(request, response.headers);
  return response;
}

}  // namespace nomvel::desktop
