/*
 * Reads Git's index, loose objects and packs directly, accepting data only when checksums, sizes
 * and layout agree. Parsing the index yields the entries and the ids of withheld paths, and an
 * object store is then made with those ids. A blob lookup tries the loose file first, then the
 * packs, and calls itself for the base of a delta; the content must hash to the id asked for. One
 * budget, shared by pointer, counts time, bytes read and bytes inflated, and carries the stop
 * flag. Packs stay loaded in the store for later lookups.
 */
#include "nomvel/app/work_commands/git_readers.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_commands {

namespace {

using work_files::GitMetadataFile;
using work_files::WorkFileError;

std::unexpected<GitInspectionError> git_fail(GitInspectionKind kind) {
  return std::unexpected(GitInspectionError{kind});
}
constexpr GitInspectionKind kGitUnverified = GitInspectionKind::Unverified;

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The range is not tested here,
// as in the other readers of this group, so the caller must have checked that the bytes exist.
std::uint32_t git_be32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t git_be16(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint64_t git_be64(std::string_view bytes, std::size_t at) {
  return (std::uint64_t{git_be32(bytes, at)} << 32) | git_be32(bytes, at + 4);
}
GitObjectId git_id_at(std::string_view bytes, std::size_t at) {
  GitObjectId id{};
  std::memcpy(id.data(), bytes.data() + at, id.size());
  return id;
}

// Hashes `head` and `body` as one message, which spares joining a short header and a large content
// into a new string.
GitObjectId git_sha1(std::string_view head, std::string_view body = {}) {
  GitObjectId id{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int length = 0;
  const bool done = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, head.data(), head.size()) == 1 &&
                    EVP_DigestUpdate(ctx, body.data(), body.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, id.data(), &length) == 1 && length == id.size();
  EVP_MD_CTX_free(ctx);
  // A digest that could not be computed matches no checksum: an all-zero id is not one SHA-1 gives in practice.
  if (!done) id.fill(0);
  return id;
}

// The last 20 bytes are the SHA-1 of everything before them.
bool git_trailer_verifies(std::string_view bytes) {
  // Without this test the subtraction below would wrap for shorter input.
  if (bytes.size() < 20) return false;
  return git_sha1(bytes.substr(0, bytes.size() - 20)) == git_id_at(bytes, bytes.size() - 20);
}

std::uint32_t git_crc32(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes at most UINT_MAX bytes at once; the entries it is given here are far smaller.
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(crc);
}

// One zlib stream read in two steps: the header byte by byte to its zero byte, then exactly the declared content.
class GitInflater {
 public:
  // The stream reads straight from `input`, which is not copied and must outlive the inflater. The
  // const_cast only fits zlib's field type; inflate does not write to its input.
  explicit GitInflater(std::string_view input) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    ok_ = ::inflateInit(&stream_) == Z_OK;
  }
  // zlib's internal state points back to its z_stream, so a copied or moved stream would not work.
  GitInflater(const GitInflater&) = delete;
  GitInflater& operator=(const GitInflater&) = delete;
  ~GitInflater() {
    if (ok_) ::inflateEnd(&stream_);
  }

  // The bytes before the first zero byte, produced one at a time; none past 64 bytes or on a broken stream.
  std::optional<std::string> header() {
    if (!ok_) return std::nullopt;
    std::string text;
    // The text may reach 64 bytes with the zero byte as the 65th. A stream starting "blob 12" and
    // a zero byte takes eight calls and returns the seven characters.
    while (text.size() <= 64) {
      unsigned char byte = 0;
      stream_.next_out = &byte;
      stream_.avail_out = 1;
      const int result = ::inflate(&stream_, Z_NO_FLUSH);
      if (stream_.avail_out != 0) return std::nullopt;  // the stream ended or broke before the zero byte
      if (result != Z_OK && result != Z_STREAM_END) return std::nullopt;
      // Tested before the end of the stream, so a blob without content, whose stream may end with
      // this very byte, still gives its header.
      if (byte == 0) return text;
      if (result == Z_STREAM_END) return std::nullopt;
      text += static_cast<char>(byte);
    }
    return std::nullopt;
  }

  // Exactly `size` bytes, then the end of the stream at the end of the input.
  std::optional<std::string> content(std::size_t size) {
    if (!ok_) return std::nullopt;
    // The spare byte reveals a stream that holds more than declared: with size 5, a sixth byte
    // fits and the length test refuses it. It also gives zlib a non-empty buffer when the size is
    // 0.
    std::string out(size + 1, '\0');
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    // Z_OK is progress; a full buffer or spent input stops the loop with Z_BUF_ERROR.
    int result = Z_OK;
    while (result == Z_OK) result = ::inflate(&stream_, Z_FINISH);
    // Input left after the end of the stream is refused too, so nothing can follow the compressed
    // data unnoticed.
    if (result != Z_STREAM_END || stream_.avail_in != 0) return std::nullopt;
    const std::size_t produced = out.size() - stream_.avail_out;
    if (produced != size) return std::nullopt;
    out.resize(size);
    return out;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// 1 or more decimal digits without a leading zero ("0" alone is fine), within 64 bits.
std::optional<std::uint64_t> git_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 reaches the
    // 64-bit maximum and passes, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A delta's size field: 7 bits a byte, least significant first.
GitResult<std::uint64_t> git_delta_size(std::string_view delta, std::size_t& at) {
  // The high bit says that another byte follows: 90 02 gives 16 + (2 << 7) = 272. `at` is left
  // just after the field, where the next one starts.
  std::uint64_t value = 0;
  unsigned shift = 0;
  while (true) {
    if (at >= delta.size() || shift > 63) return git_fail(kGitUnverified);
    const auto byte = static_cast<unsigned char>(delta[at++]);
    const std::uint64_t bits = byte & 0x7f;
    // At shift 63 only one bit still fits, so a larger tenth byte is refused instead of losing its
    // upper bits. The `shift > 0` guard avoids a shift by 64, which is undefined.
    if (shift > 0 && (bits >> (64 - shift)) != 0) return git_fail(kGitUnverified);
    value |= bits << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  if (value > kGitObjectBytesMax) return git_fail(GitInspectionKind::LimitExceeded);
  return value;
}

bool git_control_character(std::uint32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
}

// Names looked up by view, without a copy.
struct GitNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using GitNameSet = std::unordered_set<std::string, GitNameHash, std::equal_to<>>;

// Whether a path has a protected or short-looking component. The folders of an index repeat in entry after entry
// and the protected-name test folds case in full: each distinct component is judged once per index.
class GitWithheldPaths {
 public:
  bool withheld(std::string_view path) {
    std::size_t start = 0;
    // After the last component `start` becomes the size plus one and the loop ends. A start equal
    // to the size is still valid and gives an empty component.
    while (start <= path.size()) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      if (component_withheld(path.substr(start, slash - start))) return true;
      start = slash + 1;
    }
    return false;
  }

 private:
  bool component_withheld(std::string_view component) {
    if (const auto known = verdicts_.find(component); known != verdicts_.end()) return known->second;
    const bool withheld = work_files::is_protected_name(component) || looks_like_short_name(component);
    verdicts_.emplace(std::string(component), withheld);
    return withheld;
  }
  std::unordered_map<std::string, bool, GitNameHash, std::equal_to<>> verdicts_;
};

}  // namespace

std::string_view git_inspection_message(const GitInspectionError& error) {
  if (const auto* failure = std::get_if<RunnerFailure>(&error)) return runner_failure_message(*failure);
  switch (std::get<GitInspectionKind>(error)) {
    case GitInspectionKind::InvalidSelection:
      return "Choose 1 to 64 ordinary file paths inside the working folder";
    case GitInspectionKind::Unsupported:
      return "This Git index, object layout or selected entry is not supported";
    case GitInspectionKind::Unverified:
      return "The Git data could not be verified";
    case GitInspectionKind::LimitExceeded:
      return "The Git inspection exceeded its bounded data or time limit";
    case GitInspectionKind::Unavailable:
      return "A selected file or its current-index object is unavailable";
    case GitInspectionKind::Withheld:
      return "The selected Git content is not available to Work";
    case GitInspectionKind::Changed:
      return "The index or a selected working file changed during inspection; retry after it settles";
    case GitInspectionKind::Stopped:
      return "The Git inspection stopped";
  }
  return {};
}

// `NotFound` must stay `Unavailable`: the object lookup takes exactly that kind as the sign to go
// on to the packs. Errors not listed here come out as `Withheld`.
GitInspectionKind git_inspection_kind(WorkFileError error) {
  switch (error) {
    case WorkFileError::ChangedSinceRead:
      return GitInspectionKind::Changed;
    case WorkFileError::OverReadLimit:
      return GitInspectionKind::LimitExceeded;
    case WorkFileError::NotFound:
      return GitInspectionKind::Unavailable;
    default:
      return GitInspectionKind::Withheld;
  }
}

// The time limit runs from construction. The clock is kept by pointer and must outlive the budget;
// a null stop flag means that there is nothing to stop it.
GitInspectionBudget::GitInspectionBudget(std::shared_ptr<const RunStopFlag> stop, platform::Clock& clock)
    : stop_(std::move(stop)), clock_(&clock), start_(clock.now()) {}

GitResult<void> GitInspectionBudget::check_budget() {
  if (stop_ && stop_->is_set()) return git_fail(GitInspectionKind::Stopped);
  if (clock_->now() - start_ > kGitInspectionTime) return git_fail(GitInspectionKind::LimitExceeded);
  return {};
}

GitResult<void> GitInspectionBudget::add_read(std::uint64_t bytes) {
  if (auto checked = check_budget(); !checked) return checked;
  // `read_` does not pass the budget, so the subtraction cannot wrap, whereas adding `bytes` first
  // could overflow. A refused amount is not counted.
  if (bytes > kGitReadBudgetBytes - read_) return git_fail(GitInspectionKind::LimitExceeded);
  read_ += bytes;
  return {};
}

// Callers pass the declared size before they inflate or build anything, so a small stream that
// claims a huge result is refused without the work.
GitResult<void> GitInspectionBudget::add_inflated(std::uint64_t bytes) {
  if (auto checked = check_budget(); !checked) return checked;
  if (bytes > kGitInflateBudgetBytes - inflated_) return git_fail(GitInspectionKind::LimitExceeded);
  inflated_ += bytes;
  return {};
}

// Recognizes the form of Windows short names, which can reach a protected file under another name.
// "GIT~1" and "notes~1.txt" match; "progress~1" has ten characters and does not, nor does "a~b".
// Text that is not UTF-8 does not match either.
bool looks_like_short_name(std::string_view component) {
  if (!core::utf8::is_valid(component)) return false;
  const std::string_view stem = component.substr(0, std::min(component.find('.'), component.size()));
  // Counted in characters: a stem of more than 8 is a long name whatever it holds.
  std::size_t characters = 0;
  for (unsigned char c : stem) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the others counts characters.
    if ((c & 0xc0) != 0x80) ++characters;
  }
  if (characters > 8) return false;
  const std::size_t tilde = stem.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == stem.size()) return false;
  return std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, stem.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool check_ordinary_git_path(std::string_view path) {
  // A backslash is refused because Windows would take it as a folder separator, giving the path a
  // second reading.
  if (path.empty() || path.size() > kGitPathBytesMax || path.find('\\') != std::string_view::npos) return false;
  if (path.front() == '/' || path.back() == '/') return false;
  if (!core::utf8::is_valid(path)) return false;
  for (std::size_t i = 0; i < path.size();) {
    const auto lead = static_cast<unsigned char>(path[i]);
    std::uint32_t code_point = lead;
    std::size_t length = 1;
    // The validity test above guarantees whole sequences, so the following bytes exist. C2 85
    // gives (2 << 6) | 5 = 0x85, a control character, and the path is refused.
    if (lead >= 0xc0) {
      length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
      code_point = lead & (0x7f >> length);
      for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (path[i + k] & 0x3f);
    }
    if (git_control_character(code_point)) return false;
    i += length;
  }
  std::size_t start = 0;
  // Looks at the components between slashes: "a//b" fails on the empty one and "a/../b" on the
  // "..".
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Git hashes a blob together with its type and size: for "hello" the input is "blob 5", a zero
// byte and then the text.
GitObjectId git_blob_id(std::string_view content) {
  const std::string header = "blob " + std::to_string(content.size()) + std::string(1, '\0');
  return git_sha1(header, content);
}

// Turns index bytes into entries in name order plus the ids found under withheld paths. The whole
// index must pass: one bad entry fails the parse even when the selection does not touch it.
// Versions 2 and 3 are accepted.
GitResult<GitIndexSnapshot> parse_git_index(std::string_view bytes, GitInspectionBudget& budget) {
  if (auto checked = budget.check_budget(); !checked) return std::unexpected(checked.error());
  // 32 bytes are the 12 of the header and the 20 of the checksum, the least an index without
  // entries can have.
  if (bytes.size() < 32 || bytes.size() > kGitIndexBytesMax) return git_fail(GitInspectionKind::LimitExceeded);
  if (!bytes.starts_with("DIRC") || !git_trailer_verifies(bytes)) return git_fail(kGitUnverified);
  const std::uint32_t version = git_be32(bytes, 4);
  if (version != 2 && version != 3) return git_fail(GitInspectionKind::Unsupported);
  const std::uint32_t count = git_be32(bytes, 8);
  if (count > kGitIndexEntriesMax) return git_fail(GitInspectionKind::LimitExceeded);

  const std::size_t end = bytes.size() - 20;
  GitIndexSnapshot snapshot;
  GitWithheldPaths withheld_paths;
  // Holds each distinct path seen so far, to find a path that is used both as a file and as a
  // folder.
  GitNameSet names;
  std::string previous_name;
  unsigned previous_stage = 0;
  bool previous_recorded = false;
  std::size_t s = 12;
  for (std::uint32_t n = 0; n < count; ++n) {
    if (n % 256 == 0) {
      if (auto checked = budget.check_budget(); !checked) return std::unexpected(checked.error());
    }
    // The fixed part of an entry takes 62 bytes: the mode is read at 24, the id at 40 and the
    // flags at 60. Testing it here also stops an entry count larger than the data.
    if (s + 62 > end) return git_fail(kGitUnverified);
    const std::uint32_t mode = git_be32(bytes, s + 24);
    if (mode != 0100644 && mode != 0100755 && mode != 0120000 && mode != 0160000) {
      return git_fail(GitInspectionKind::Unsupported);
    }
    const std::uint16_t flags = git_be16(bytes, s + 60);
    const unsigned stage = (flags >> 12) & 0x3;
    const bool extended = (flags & 0x4000) != 0;
    const std::size_t length_field = flags & 0x0fff;
    bool skip_worktree = false;
    bool intent_to_add = false;
    std::size_t name_start = s + 62;
    if (extended) {
      if (version != 3 || s + 64 > end) return git_fail(kGitUnverified);
      const std::uint16_t extra = git_be16(bytes, s + 62);
      if ((extra & ~std::uint16_t{0x6000}) != 0) return git_fail(GitInspectionKind::Unsupported);
      skip_worktree = (extra & 0x4000) != 0;
      intent_to_add = (extra & 0x2000) != 0;
      name_start = s + 64;
    }
    // Limits the search for the closing zero byte to the longest accepted path plus that byte, so
    // a missing one does not cause a scan of the whole index.
    const std::size_t window = std::min(end, name_start + kGitPathBytesMax + 1);
    if (name_start > window) return git_fail(kGitUnverified);
    const std::size_t zero = bytes.substr(name_start, window - name_start).find('\0');
    if (zero == std::string_view::npos) return git_fail(kGitUnverified);
    const std::string_view name = bytes.substr(name_start, zero);
    // The length field has 12 bits and stays at 4095 for longer names: a name of 5,000 bytes
    // stores 4095, and its real length comes from the zero byte.
    if ((length_field < 0x0fff && name.size() != length_field) || (length_field == 0x0fff && name.size() < 0x0fff)) {
      return git_fail(kGitUnverified);
    }
    // Only a split index writes entries without a name (the shared index's replaced entries): the format is outside
    // the subset, and saying so is truer than calling the path unordered or the selection invalid.
    if (name.empty()) return git_fail(GitInspectionKind::Unsupported);
    if (n > 0) {
      // Names must rise in byte order and, for equal names, stages must rise. An equal name with
      // the same stage is a duplicate and is refused.
      const int order = name.compare(previous_name);
      if (order < 0 || (order == 0 && stage <= previous_stage)) return git_fail(kGitUnverified);
    }
    // "a" and "a/b" cannot both be files. "a.b" sorts between them, so comparing with the previous
    // name would miss the clash; but "a" does sort first, so it is already in the set.
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
      if (names.contains(name.substr(0, slash))) return git_fail(kGitUnverified);
    }
    if (!core::utf8::is_valid(name)) return git_fail(GitInspectionKind::Unsupported);
    if (!check_ordinary_git_path(name)) return git_fail(GitInspectionKind::InvalidSelection);
    // An entry is filled with 1 to 8 zero bytes up to a multiple of 8. A name of 5 bytes without
    // extra flags gives (62 + 5 + 1 + 7) / 8 * 8 = 72, so 5 zeros follow it.
    const std::size_t entry_end = (name_start - s + name.size() + 1 + 7) / 8 * 8 + s;
    if (entry_end > end) return git_fail(kGitUnverified);
    const std::string_view padding = bytes.substr(name_start + name.size(), entry_end - name_start - name.size());
    if (padding.find_first_not_of('\0') != std::string_view::npos) return git_fail(kGitUnverified);

    const GitObjectId id = git_id_at(bytes, s + 40);
    const bool same_path = n > 0 && name == previous_name;
    // Further stages of a path reuse the verdict of the first one, kept in `previous_recorded`.
    // The id of a withheld path is collected, so the same content is refused under a permitted
    // path as well.
    if (same_path ? !previous_recorded : withheld_paths.withheld(name)) {
      snapshot.withheld.insert(id);
      previous_recorded = false;
    } else if (same_path) {
      // Another stage of a conflicted path: the stages sort together, so the recorded entry is the last one.
      std::prev(snapshot.entries.end())->second.ordinary = false;
    } else {
      // Links, submodules, conflicts and skip-worktree entries stay in the snapshot as not
      // ordinary, which lets a caller tell an unsupported path from an absent one.
      const bool ordinary = stage == 0 && (mode == 0100644 || mode == 0100755) && !skip_worktree;
      // Entries come in name order: each joins the snapshot at its end.
      snapshot.entries.emplace_hint(snapshot.entries.end(), std::string(name),
                                    IndexEntryInfo{ordinary, intent_to_add, id});
      previous_recorded = true;
    }
    if (!same_path) names.emplace(name);
    previous_name.assign(name);
    previous_stage = stage;
    s = entry_end;
  }

  // Extensions follow the entries: a four-byte name, a size, then the data. A capital first letter
  // marks one that a reader may skip, so other names are refused. A "TREE" of 25 bytes moves `s`
  // by 33.
  while (s < end) {
    if (s + 8 > end) return git_fail(kGitUnverified);
    const char first = bytes[s];
    if (first < 'A' || first > 'Z') return git_fail(GitInspectionKind::Unsupported);
    const std::uint32_t size = git_be32(bytes, s + 4);
    if (size > end - s - 8) return git_fail(kGitUnverified);
    s += 8 + size;
  }
  return snapshot;
}

GitResult<work_files::GitMetadataRead> read_budgeted_metadata(const work_files::GitRepositoryHandle& repository,
                                                              const GitMetadataFile& file, std::size_t limit,
                                                              GitInspectionBudget& budget) {
  const std::uint64_t left = kGitReadBudgetBytes - budget.bytes_read();
  if (left == 0) return git_fail(GitInspectionKind::LimitExceeded);
  auto read = work_files::read_git_metadata_file(repository, file,
                                                 static_cast<std::size_t>(std::min<std::uint64_t>(limit, left)));
  if (!read) return git_fail(git_inspection_kind(read.error()));
  if (auto counted = budget.add_read(read->bytes.size()); !counted) return std::unexpected(counted.error());
  return std::move(*read);
}

// Rebuilds an object from its base by running the delta's copy and insert instructions in order.
// The result's size is charged to the budget before memory is reserved, and `out` stays within it,
// so the subtractions from `*result_size` cannot wrap.
GitResult<std::string> apply_git_delta(std::string_view base, std::string_view delta, GitInspectionBudget& budget) {
  std::size_t at = 0;
  auto base_size = git_delta_size(delta, at);
  if (!base_size) return std::unexpected(base_size.error());
  auto result_size = git_delta_size(delta, at);
  if (!result_size) return std::unexpected(result_size.error());
  if (*base_size != base.size()) return git_fail(kGitUnverified);
  if (auto counted = budget.add_inflated(*result_size); !counted) return std::unexpected(counted.error());

  std::string out;
  out.reserve(static_cast<std::size_t>(*result_size));
  while (at < delta.size()) {
    const auto op = static_cast<unsigned char>(delta[at++]);
    // A copy: the low four bits say which offset bytes follow and the next three which size bytes,
    // with absent ones zero. 91 0A 05 copies 5 bytes from offset 10 of the base.
    if ((op & 0x80) != 0) {
      std::uint64_t offset = 0;
      std::uint64_t size = 0;
      for (unsigned bit = 0; bit < 4; ++bit) {
        if ((op & (1U << bit)) == 0) continue;
        if (at >= delta.size()) return git_fail(kGitUnverified);
        offset |= std::uint64_t{static_cast<unsigned char>(delta[at++])} << (8 * bit);
      }
      for (unsigned bit = 0; bit < 3; ++bit) {
        if ((op & (0x10U << bit)) == 0) continue;
        if (at >= delta.size()) return git_fail(kGitUnverified);
        size |= std::uint64_t{static_cast<unsigned char>(delta[at++])} << (8 * bit);
      }
      // The format writes a copy of 65,536 bytes as size zero.
      if (size == 0) size = 65'536;
      if (offset > base.size() || size > base.size() - offset || size > *result_size - out.size()) {
        return git_fail(kGitUnverified);
      }
      out.append(base.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
    } else if (op != 0) {
      // An insert: the instruction byte, 1 to 127, is itself the number of literal bytes that
      // follow. Zero is reserved and falls through to the refusal.
      if (op > delta.size() - at || op > *result_size - out.size()) return git_fail(kGitUnverified);
      out.append(delta.substr(at, op));
      at += op;
    } else {
      return git_fail(kGitUnverified);
    }
  }
  if (out.size() != *result_size) return git_fail(kGitUnverified);
  return out;
}

// Checks a pack and its index against each other, and both against the id, before objects are
// looked up. The maps built here go from id to entry and from offset to id. An entry's CRC is only
// stored now and is compared when that entry is read.
GitResult<GitPack> verify_git_pack(const GitObjectId& id, std::string index_bytes, std::string pack_bytes) {
  const std::string_view idx = index_bytes;
  // 8 bytes of head, 256 counters of 4 bytes and two ids of 20 bytes make 1,072, the size of an
  // index without objects.
  if (idx.size() < 1'072) return git_fail(GitInspectionKind::Unsupported);
  if (git_be32(idx, 0) != 0xff744f63U || git_be32(idx, 4) != 2) return git_fail(GitInspectionKind::Unsupported);
  if (!git_trailer_verifies(idx)) return git_fail(kGitUnverified);
  // The counters are cumulative, so the last one is the number of objects.
  const std::uint32_t count = git_be32(idx, 8 + 4 * 255);
  if (count > kGitPackObjectsMax) return git_fail(GitInspectionKind::LimitExceeded);
  const std::size_t tables_end = 1'032 + std::size_t{28} * count;
  // An object takes 28 bytes: id, CRC and offset. Three objects end the tables at 1,032 + 84 =
  // 1,116; what lies between there and the two closing ids must be whole 8-byte offsets.
  if (tables_end > idx.size() - 40 || (idx.size() - 40 - tables_end) % 8 != 0) return git_fail(kGitUnverified);
  const std::size_t large_count = (idx.size() - 40 - tables_end) / 8;
  if (large_count > count || git_id_at(idx, idx.size() - 40) != id) return git_fail(kGitUnverified);

  const std::string_view pack = pack_bytes;
  if (pack.size() < 32 || !pack.starts_with("PACK") || git_be32(pack, 4) != 2 || git_be32(pack, 8) != count ||
      git_id_at(pack, pack.size() - 20) != id || !git_trailer_verifies(pack)) {
    return git_fail(kGitUnverified);
  }

  GitPack loaded;
  loaded.id = id;
  const std::size_t ids_at = 1'032;
  const std::size_t crcs_at = ids_at + std::size_t{20} * count;
  const std::size_t offsets_at = crcs_at + std::size_t{4} * count;
  const std::size_t large_at = offsets_at + std::size_t{4} * count;
  std::vector<bool> large_used(large_count, false);
  std::array<std::uint32_t, 256> per_first_byte{};
  for (std::uint32_t m = 0; m < count; ++m) {
    const GitObjectId object = git_id_at(idx, ids_at + std::size_t{20} * m);
    // Ids must rise strictly, which also rules out the same id twice.
    if (m > 0 && !(git_id_at(idx, ids_at + std::size_t{20} * (m - 1)) < object)) return git_fail(kGitUnverified);
    const std::uint32_t entry = git_be32(idx, offsets_at + std::size_t{4} * m);
    std::uint64_t offset = entry;
    // With the high bit set, the other bits are a position in the table of 8-byte offsets:
    // 0x80000002 means its third slot. A slot may be used once, and the test after the loop
    // refuses unused ones.
    if ((entry & 0x80000000U) != 0) {
      const std::uint32_t large = entry & 0x7fffffffU;
      if (large >= large_count || large_used[large]) return git_fail(kGitUnverified);
      large_used[large] = true;
      offset = git_be64(idx, large_at + std::size_t{8} * large);
    }
    if (offset < 12 || offset >= pack.size() - 20) return git_fail(kGitUnverified);
    // Two objects may not share an offset: an entry's end is later taken from the start of the
    // next one.
    if (!loaded.offsets.emplace(offset, object).second) return git_fail(kGitUnverified);
    loaded.objects.emplace(object, GitPackEntry{offset, git_be32(idx, crcs_at + std::size_t{4} * m)});
    ++per_first_byte[object[0]];
  }
  if (std::find(large_used.begin(), large_used.end(), false) != large_used.end()) return git_fail(kGitUnverified);
  std::uint32_t running = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    // Recomputes the cumulative counters. Ids starting with 00, 00 and 02 give 2, 2 and then 3 up
    // to the end.
    running += per_first_byte[b];
    if (running != git_be32(idx, 8 + 4 * b)) return git_fail(kGitUnverified);
  }
  if (count > 0 && loaded.offsets.begin()->first != 12) return git_fail(kGitUnverified);
  // `idx` and `pack` are views of these strings, so the moves must come after their last use.
  loaded.index_bytes = std::move(index_bytes);
  loaded.pack_bytes = std::move(pack_bytes);
  return loaded;
}

// The repository and the budget are kept by pointer and must outlive the store.
GitObjectStore::GitObjectStore(const work_files::GitRepositoryHandle& repository, GitInspectionBudget& budget,
                               std::set<GitObjectId> withheld)
    : repository_(&repository), budget_(&budget), withheld_(std::move(withheld)) {}

// The recursive lookup, with the depth and the ids being resolved on the way down.
struct GitObjectLookup {
  GitObjectStore& store;
  // Ids are pushed on the way down and popped only on success. After a failure the chain still
  // holds them, so a lookup object serves a single call of read_git_blob.
  std::vector<GitObjectId> chain;

  GitResult<std::string> blob(const GitObjectId& id, std::size_t depth) {
    // Bases of deltas pass through here too, so withheld content cannot serve as a building block
    // for another object.
    if (store.withheld_.contains(id)) return git_fail(GitInspectionKind::Withheld);
    if (depth >= kGitDeltaDepthMax) return git_fail(GitInspectionKind::LimitExceeded);
    // A base named by id may lead back to an object already being resolved, such as A on B and B
    // on A; the chain finds this before the depth limit does.
    if (std::find(chain.begin(), chain.end(), id) != chain.end()) return git_fail(kGitUnverified);
    chain.push_back(id);
    if (auto checked = store.budget_->check_budget(); !checked) return std::unexpected(checked.error());

    GitResult<std::string> content = loose(id);
    // Only a missing loose file leads on to the packs. One that is damaged or of another type ends
    // the lookup, even if a pack has a good copy.
    if (!content && content.error() == GitInspectionError{GitInspectionKind::Unavailable}) {
      auto found = find_pack(id);
      if (!found) return std::unexpected(found.error());
      content = packed(**found, id, depth);
    }
    if (!content) return content;
    if (git_blob_id(*content) != id) return git_fail(kGitUnverified);
    chain.pop_back();
    return content;
  }

  // `Unavailable` when there is no loose file for the id.
  GitResult<std::string> loose(const GitObjectId& id) {
    auto read = read_budgeted_metadata(*store.repository_, GitMetadataFile::loose_object(id), kGitLooseObjectBytes,
                                       *store.budget_);
    if (!read) return std::unexpected(read.error());
    GitInflater inflater(read->bytes);
    const auto header = inflater.header();
    if (!header || !core::utf8::is_valid(*header)) return git_fail(kGitUnverified);
    if (!header->starts_with("blob ")) return git_fail(GitInspectionKind::Unsupported);
    const auto size = git_decimal(std::string_view(*header).substr(5));
    if (!size) return git_fail(kGitUnverified);
    if (*size > kGitObjectBytesMax) return git_fail(GitInspectionKind::LimitExceeded);
    if (auto counted = store.budget_->add_inflated(*size); !counted) return std::unexpected(counted.error());
    auto content = inflater.content(static_cast<std::size_t>(*size));
    if (!content) return git_fail(kGitUnverified);
    return std::move(*content);
  }

  // Searches the loaded packs first, then loads further ones until the id turns up. The list of
  // packs is read once for the store, and `next_pack_` remembers how far loading has come.
  GitResult<const GitPack*> find_pack(const GitObjectId& id) {
    for (const auto& pack : store.packs_) {
      if (pack->objects.contains(id)) return pack.get();
    }
    if (!store.pack_ids_) {
      auto listed = work_files::list_pack_indexes(*store.repository_);
      if (!listed) return git_fail(git_inspection_kind(listed.error()));
      store.pack_ids_ = std::move(*listed);
    }
    while (store.next_pack_ < store.pack_ids_->size()) {
      const GitObjectId pack_id = (*store.pack_ids_)[store.next_pack_];
      auto index = read_budgeted_metadata(*store.repository_, GitMetadataFile::pack_index(pack_id),
                                          kGitPackIndexBytes, *store.budget_);
      if (!index) return std::unexpected(index.error());
      auto data = read_budgeted_metadata(*store.repository_, GitMetadataFile::pack_data(pack_id), kGitPackDataBytes,
                                         *store.budget_);
      if (!data) return std::unexpected(data.error());
      auto pack = verify_git_pack(pack_id, std::move(index->bytes), std::move(data->bytes));
      if (!pack) return std::unexpected(pack.error());
      // Advanced only after the pack has been verified, so a failing pack is met again by the next
      // lookup instead of being skipped.
      ++store.next_pack_;
      // Packs are held by pointer so that they stay put when the vector grows: resolving a base
      // can load another pack while the caller still uses a reference to this one.
      store.packs_.push_back(std::make_unique<GitPack>(std::move(*pack)));
      if (store.packs_.back()->objects.contains(id)) return store.packs_.back().get();
    }
    return git_fail(GitInspectionKind::Unavailable);
  }

  GitResult<std::string> packed(const GitPack& pack, const GitObjectId& id, std::size_t depth) {
    const GitPackEntry entry = pack.objects.at(id);
    const std::string_view bytes = pack.pack_bytes;
    // An entry has no stored length, so it ends where the next offset begins: with 12, 200 and
    // 350, the one at 200 takes bytes 200 to 349. The last one ends before the 20-byte checksum.
    const auto next = pack.offsets.upper_bound(entry.offset);
    const std::uint64_t end = next == pack.offsets.end() ? bytes.size() - 20 : next->first;
    const std::string_view body = bytes.substr(entry.offset, end - entry.offset);
    if (body.empty() || git_crc32(body) != entry.crc32) return git_fail(kGitUnverified);

    std::size_t at = 0;
    auto byte = static_cast<unsigned char>(body[at++]);
    // The first byte holds the type in three bits and the lowest four bits of the size; later
    // bytes add seven each. B5 02 is type 3 with size 5 + (2 << 4) = 37.
    const unsigned type = (byte >> 4) & 0x7;
    std::uint64_t size = byte & 0x0f;
    unsigned shift = 4;
    while ((byte & 0x80) != 0) {
      if (at >= body.size() || at >= 10) return git_fail(kGitUnverified);
      byte = static_cast<unsigned char>(body[at++]);
      const std::uint64_t bits = byte & 0x7f;
      if (shift > 63 || (bits >> (64 - shift)) != 0) return git_fail(kGitUnverified);
      size |= bits << shift;
      shift += 7;
    }
    if (size > kGitObjectBytesMax) return git_fail(GitInspectionKind::LimitExceeded);

    std::optional<GitObjectId> base;
    // Type 6 names its base by the distance back from this entry. The one added at each further
    // byte keeps encodings of different lengths from overlapping: 81 00 gives (1 + 1) << 7 = 256.
    if (type == 6) {
      if (at >= body.size()) return git_fail(kGitUnverified);
      byte = static_cast<unsigned char>(body[at++]);
      std::uint64_t distance = byte & 0x7f;
      for (unsigned continued = 0; (byte & 0x80) != 0; ++continued) {
        if (continued >= 9 || at >= body.size()) return git_fail(kGitUnverified);
        byte = static_cast<unsigned char>(body[at++]);
        if (distance > (std::numeric_limits<std::uint64_t>::max() >> 7) - 1) return git_fail(kGitUnverified);
        distance = ((distance + 1) << 7) | (byte & 0x7f);
      }
      // Zero would name the entry itself, and a distance beyond the offset would wrap the
      // subtraction. The target must also be the exact start of a known object.
      if (distance == 0 || distance > entry.offset) return git_fail(kGitUnverified);
      const auto found = pack.offsets.find(entry.offset - distance);
      if (found == pack.offsets.end()) return git_fail(kGitUnverified);
      base = found->second;
    } else if (type == 7) {
      if (body.size() - at < 20) return git_fail(kGitUnverified);
      // Type 7 names its base by id, so the base may be a loose object or lie in another pack.
      base = git_id_at(body, at);
      at += 20;
    } else if (type != 3) {
      return git_fail(GitInspectionKind::Unsupported);
    }
    // For a delta this is the size of its instructions; the object they build is charged
    // separately when they are applied.
    if (auto counted = store.budget_->add_inflated(size); !counted) return std::unexpected(counted.error());
    GitInflater inflater(body.substr(at));
    auto inflated = inflater.content(static_cast<std::size_t>(size));
    if (!inflated) return git_fail(kGitUnverified);
    if (!base) return std::move(*inflated);

    // Both delta forms have become an id by now, so the base goes through the same withheld,
    // depth, cycle and hash checks as the object first asked for.
    auto base_content = blob(*base, depth + 1);
    if (!base_content) return base_content;
    return apply_git_delta(*base_content, *inflated, *store.budget_);
  }
};

// Starts with an empty chain at depth 0. Contents are not kept between calls, so reading the same
// blob twice charges the budget twice for inflating it.
GitResult<std::string> read_git_blob(GitObjectStore& store, const GitObjectId& id) {
  GitObjectLookup lookup{store, {}};
  return lookup.blob(id, 0);
}

}  // namespace nomvel::app::work_commands
