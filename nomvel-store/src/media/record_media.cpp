// Record media: analysis of offered bytes and the content-addressed files of each profile.
#include "nomvel/store/media/record_media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "nomvel/image/decoding.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::store {

namespace record_media {

namespace resources = core::resources;
namespace utf8 = core::utf8;
using platform::FsError;
using platform::FsErrorKind;

// Matched at the very first byte, so a PDF with anything before its signature is stored as a plain
// file.
inline constexpr std::string_view kPdfSignature = "%PDF-";

bool is_digest_text(std::string_view digest) { return core::is_hex_digest(digest); }

std::string profile_folder(std::string_view media_dir, core::ids::ProfileId profile) {
  std::string folder(media_dir);
  folder += '/';
  folder += profile.to_string();
  return folder;
}

// Judges the entry itself, so a link to a directory answers false, and so does a path whose status
// cannot be read.
bool is_real_directory(platform::FileSystem& fs, const std::string& path) {
  auto status = fs.status_no_follow(path);
  return status && status->type == platform::FileType::directory;
}

// The same test for files: a link, a directory or a missing entry under a digest's name does not
// count as stored content.
bool is_regular_file(platform::FileSystem& fs, const std::string& path) {
  auto status = fs.status_no_follow(path);
  return status && status->type == platform::FileType::regular;
}

// The media folder and the profile's folder in it, each a directory of its own and never a link to one elsewhere.
std::expected<void, FsError> prepare_profile_folder(platform::FileSystem& fs, std::string_view media_dir,
                                                    const std::string& folder) {
  // The media folder comes first because the single-level create for the profile's folder needs
  // its parent to exist.
  const std::string media(media_dir);
  if (auto made = fs.create_directories(media); !made) return std::unexpected(std::move(made.error()));
  if (!is_real_directory(fs, media)) {
    return std::unexpected(FsError::make(FsErrorKind::other, std::string(kMediaFolderNotDirectory)));
  }
  // An existing entry is accepted here only for the moment: it may be a file or a link, which the
  // check below turns into an error.
  if (auto made = fs.create_directory(folder); !made && made.error().kind != FsErrorKind::already_exists) {
    return std::unexpected(std::move(made.error()));
  }
  if (!is_real_directory(fs, folder)) {
    return std::unexpected(FsError::make(FsErrorKind::other, std::string(kMediaFolderNotDirectory)));
  }
  return {};
}

// A fresh file at `temporary` (a leftover of that name is removed first, never followed) holding the bytes on disk.
std::expected<void, FsError> write_temporary(platform::FileSystem& fs, const std::string& temporary,
                                             std::string_view bytes) {
  // ENOENT is the ordinary case, where no earlier attempt left a file behind. Any other failure
  // stops here, before anything is created.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(FsError::from_errno(errno));
  auto file = fs.open(temporary, platform::OpenMode::create_new);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write_all(bytes); !written) return written;
  // Syncing comes last and its result is the answer, so the caller renames the file into place
  // only after its bytes were flushed.
  return file->sync();
}

// Sniffing looks only at the leading bytes, so the whole image is decoded here and a truncated or
// oversized one gives none. The width and height come from that decode. Name, digest, byte count
// and origin are left for `analyse_record_media` to fill.
std::optional<resources::MediaAssetV1> image_asset(image::ImageFormat format, std::string_view mime,
                                                   std::string_view bytes) {
  const auto size = image::decode_image(format, bytes);
  if (!size) return std::nullopt;
  resources::MediaAssetV1 asset;
  asset.kind = resources::MediaKind::Image;
  asset.mime = mime;
  asset.width = size->width;
  asset.height = size->height;
  return asset;
}

}  // namespace record_media

// Keeps the characters of the offered name except separators and controls, then trims it and cuts
// it to the byte limit. For example "../a.png" becomes "..a.png", and " / " leaves only white
// space and so becomes "file". The result is a label; the stored file is named by its digest.
std::string clean_record_media_name(std::string_view offered) {
  namespace utf8 = core::utf8;
  std::string kept;
  std::size_t pos = 0;
  while (pos < offered.size()) {
    const std::size_t start = pos;
    // `next` moves `pos` past the character it decodes, so `start` to `pos` is exactly that
    // character's bytes, copied below without encoding it again.
    const auto c = utf8::next(offered, pos);
    if (!c) {
      // A byte that begins no character is dropped like a control character.
      pos = start + 1;
      continue;
    }
    if (*c == '\\' || *c == '/' || utf8::is_control(*c)) continue;
    kept.append(offered.substr(start, pos - start));
  }
  std::string_view name = utf8::trim_white_space(kept);
  // The limit counts bytes, not characters, so the cut moves back to a character boundary rather
  // than splitting a multi-byte character.
  name = name.substr(0, utf8::floor_char_boundary(name, core::resources::kMediaNameMaxBytes));
  if (name.empty()) return "file";
  return std::string(name);
}

// Turns offered bytes into a validated asset description and writes nothing. The type is decided
// from the bytes alone, never from the offered name. `fetched` is set when the bytes came from a
// fetch: these must be a decodable image and have a size limit of their own, while imported bytes
// may also be a PDF or any other non-image file.
std::expected<core::resources::MediaAssetV1, RecordMediaRefusal> analyse_record_media(
    std::string_view bytes, std::string_view offered_name,
    const std::optional<core::resources::origin::Fetched>& fetched) {
  namespace resources = core::resources;
  using image::ImageFormat;
  using image::Sniffed;
  if (bytes.empty()) return std::unexpected(RecordMediaRefusal::Empty);
  if (bytes.size() > kRecordMediaMaxBytes) return std::unexpected(RecordMediaRefusal::TooLarge);

  std::optional<resources::MediaAssetV1> asset;
  const Sniffed sniffed = image::sniff_image(bytes);
  // A recognised image that cannot be decoded is refused even on import, instead of being kept as
  // a generic file.
  if (sniffed == Sniffed::OtherImage) return std::unexpected(RecordMediaRefusal::Unsupported);
  if (sniffed == Sniffed::NotImage) {
    if (fetched) return std::unexpected(RecordMediaRefusal::Unsupported);
    asset.emplace();
    const bool pdf = bytes.size() > 4 && bytes.starts_with(record_media::kPdfSignature);
    asset->kind = pdf ? resources::MediaKind::Pdf : resources::MediaKind::File;
    asset->mime = pdf ? "application/pdf" : "application/octet-stream";
  } else {
    // The image limit is applied before decoding, so an image over it costs no decoding work.
    const std::uint64_t limit = fetched ? resources::kFetchedImageMaxBytes : resources::kImportedImageMaxBytes;
    if (bytes.size() > limit) return std::unexpected(RecordMediaRefusal::TooLarge);
    struct Decodable {
      Sniffed sniffed;
      ImageFormat format;
      std::string_view mime;
    };
    // A new decodable format needs a row here; without one no row matches, `asset` stays empty and
    // the image is refused as invalid.
    static constexpr Decodable kDecodable[] = {{Sniffed::Png, ImageFormat::Png, "image/png"},
                                               {Sniffed::Jpeg, ImageFormat::Jpeg, "image/jpeg"},
                                               {Sniffed::Gif, ImageFormat::Gif, "image/gif"},
                                               {Sniffed::WebP, ImageFormat::WebP, "image/webp"}};
    for (const Decodable& d : kDecodable) {
      if (d.sniffed == sniffed) asset = record_media::image_asset(d.format, d.mime, bytes);
    }
    // The other two sniff results were handled above, so one row has matched and an empty asset
    // means that decoding failed.
    if (!asset) return std::unexpected(RecordMediaRefusal::Invalid);
  }
  asset->name = clean_record_media_name(offered_name);
  asset->digest = core::work::sha256_hex(bytes);
  // The size was checked against `kRecordMediaMaxBytes` at the top, so that constant must stay
  // within 32 bits for this cast to keep the value.
  asset->bytes = static_cast<std::uint32_t>(bytes.size());
  if (fetched) {
    asset->origin = *fetched;
  } else {
    asset->origin = resources::origin::Imported{};
  }
  // A last check of the assembled asset as a whole, after every field is set, so callers receive
  // only assets that the shared validity rule accepts.
  if (!resources::media_asset_is_valid(*asset)) return std::unexpected(RecordMediaRefusal::Invalid);
  return std::move(*asset);
}

// Builds media folder, profile and digest into one path without touching the disk. The digest is
// checked first because it becomes a path component. The file has no extension, so its type must
// be known from the asset.
std::optional<std::string> record_media_path(std::string_view media_dir, core::ids::ProfileId profile,
                                             std::string_view digest) {
  if (!record_media::is_digest_text(digest)) return std::nullopt;
  std::string path = record_media::profile_folder(media_dir, profile);
  path += '/';
  path += digest;
  return path;
}

// Stores the bytes under their digest by writing a temporary file and renaming it, so a reader
// sees either no file or the complete one. The digest is not computed again here: the caller must
// pass the one that belongs to these bytes. Storing the same content twice returns the existing
// path.
std::expected<std::string, platform::FsError> write_record_media(std::string_view media_dir,
                                                                 core::ids::ProfileId profile,
                                                                 std::string_view digest, std::string_view bytes) {
  using platform::FsError;
  platform::FileSystem& fs = platform::real_file_system();
  auto path = record_media_path(media_dir, profile, digest);
  if (!path) return std::unexpected(FsError::make(platform::FsErrorKind::other, std::string(kInvalidMediaDigest)));
  // Addressed by content: what is stored under the digest is already these bytes.
  if (record_media::is_regular_file(fs, *path)) return std::move(*path);
  const std::string folder = record_media::profile_folder(media_dir, profile);
  if (auto prepared = record_media::prepare_profile_folder(fs, media_dir, folder); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  // The process id keeps two processes sharing the data folder off each other's temporary file.
  const std::string temporary = folder + "/." + std::string(digest) + "." + std::to_string(::getpid()) + ".tmp";
  if (auto written = record_media::write_temporary(fs, temporary, bytes); !written) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(written.error()));
  }
  if (std::rename(temporary.c_str(), path->c_str()) == 0) return std::move(*path);
  // `errno` is captured before the unlink below, which may overwrite it.
  const FsError renaming = FsError::from_errno(errno);
  ::unlink(temporary.c_str());
  // Another writer stored the same content first.
  if (record_media::is_regular_file(fs, *path)) return std::move(*path);
  return std::unexpected(renaming);
}

// Every failure gives none, so a caller cannot tell a missing file from one over `limit` or one
// that could not be read.
std::optional<std::string> read_record_media(std::string_view media_dir, core::ids::ProfileId profile,
                                             std::string_view digest, std::size_t limit) {
  platform::FileSystem& fs = platform::real_file_system();
  auto path = record_media_path(media_dir, profile, digest);
  if (!path || !record_media::is_real_directory(fs, record_media::profile_folder(media_dir, profile))) {
    return std::nullopt;
  }
  // The checks are made on the open descriptor, so a name swapped after them cannot hand over another file.
  auto file = fs.open(*path, platform::OpenMode::read);
  if (!file) return std::nullopt;
  auto status = file->status();
  if (!status || status->type != platform::FileType::regular || status->size > limit) return std::nullopt;
  // One byte more than allowed is requested to notice a file that grew after its status was taken:
  // with a limit of 100, reading 101 bytes means it is too large.
  auto bytes = file->read_up_to(limit + 1);
  if (!bytes || bytes->size() > limit) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace nomvel::store
