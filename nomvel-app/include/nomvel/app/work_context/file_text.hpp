#pragma once
// An attached file as the model reads it: a header line and the file's own text, bounded in size, pages and time.
// Blocking work (a document is parsed whole), so it runs on the blocking pool, never on the runtime's workers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::app::work_context {

enum class AttachedFileKind : std::uint8_t { Other = 0, Pdf = 1, Text = 2 };

struct AttachedFile {
  std::string name;
  std::string media_type;
  std::uint64_t size = 0;
  AttachedFileKind kind = AttachedFileKind::Other;
};

inline constexpr std::size_t kAttachedFileTextLimit = 16384;
inline constexpr std::size_t kPdfReaderLimit = 1048576;
inline constexpr std::size_t kPdfPageLimit = 64;
inline constexpr std::chrono::seconds kPdfExtractionLimit{7};
inline constexpr std::string_view kNoTextLayer = "no text layer";
inline constexpr std::string_view kPdfPageLimitNote = "\n[Text extraction limited to the first 64 pages]";

// "{name} ({type}, {size} bytes)"
std::string attached_file_short_header(const AttachedFile& file);
// "{name} ({type}, {size} bytes, {pages} pages)"
std::string attached_file_long_header(const AttachedFile& file, std::size_t pages);
// A document that cannot be opened (encrypted, damaged, or its reader failed): the short header and "no text layer".
std::string render_unopened_file_text(const AttachedFile& file);

// Never fails: unreadable, encrypted, slow or non-text input becomes its header with "no text layer", or the short
// header alone for a file that is neither text nor a document; the whole is at most 16,384 bytes.
std::string render_attached_file_text(const AttachedFile& file, std::string_view bytes);

// Seconds since the extraction began, read before each page; the injected clock lets a test pass the 7 s at will.
using ExtractionClock = std::function<std::chrono::steady_clock::time_point()>;
std::string render_attached_file_text(const AttachedFile& file, std::string_view bytes, const ExtractionClock& clock);

// An opened document's pages as the text reader gives them: a page's text is bounded by the reader's limit, and
// nothing means the page could not be read, which abandons the whole extraction.
class PdfPages {
 public:
  virtual ~PdfPages() = default;
  virtual std::size_t page_count() const = 0;
  virtual std::optional<std::string> page_text(std::size_t index) = 0;
};

// The document's text for the model: at most 64 pages, abandoned when a page cannot be read or when more than 7
// whole seconds have passed before a page.
std::string render_pdf_pages_text(const AttachedFile& file, PdfPages& pages, const ExtractionClock& clock);

}  // namespace nomvel::app::work_context
