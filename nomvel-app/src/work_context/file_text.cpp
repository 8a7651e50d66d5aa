/*
 * Turns an attached file into the bounded text shown for it: a header with name, media type and
 * size, then in most cases the file's text or a fixed notice. Plain text is checked and cut here;
 * PDF files go through the helper in pdf_text_reader.cpp, which comes back here for the page loop.
 * Results pass through the same final cut, so they never exceed kAttachedFileTextLimit bytes.
 */
#include "nomvel/app/work_context/file_text.hpp"

#include <fmt/format.h>

#include "nomvel/app/work_context/pdf_text_reader.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_context {

namespace {

namespace utf8 = core::utf8;

std::string cut_to(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(utf8::floor_char_boundary(text, limit));
  return text;
}

std::string joined(std::string header, std::string_view body) {
  header += '\n';
  header += body;
  return cut_to(std::move(header), kAttachedFileTextLimit);
}

// Tabs, line feeds and carriage returns are a text file's own layout; any other control character means the bytes
// are not text the model should be given.
bool is_plain_text(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto c = utf8::next(bytes, pos);
    if (!c) return false;
    if (utf8::is_control(*c) && *c != U'\t' && *c != U'\n' && *c != U'\r') return false;
  }
  return true;
}

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace

std::string attached_file_short_header(const AttachedFile& file) {
  return fmt::format("{} ({}, {} bytes)", file.name, file.media_type, file.size);
}

std::string attached_file_long_header(const AttachedFile& file, std::size_t pages) {
  return fmt::format("{} ({}, {} bytes, {} pages)", file.name, file.media_type, file.size, pages);
}

std::string render_unopened_file_text(const AttachedFile& file) {
  return joined(attached_file_short_header(file), kNoTextLayer);
}

std::string render_pdf_pages_text(const AttachedFile& file, PdfPages& pages, const ExtractionClock& clock) {
  const auto start = clock();
  const std::size_t count = pages.page_count();
  std::string body;
  bool abandoned = false;
  for (std::size_t index = 0; index < count && index < kPdfPageLimit; ++index) {
    // Elapsed time is truncated to whole seconds, so a fraction past a whole-second limit does not
    // yet stop the loop. The check falls between pages and does not interrupt a slow one.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock() - start) > kPdfExtractionLimit) {
      abandoned = true;
      break;
    }
    auto text = pages.page_text(index);
    if (!text) {
      abandoned = true;
      break;
    }
    // The body never outgrows the limit, so this subtraction cannot wrap: the cut fills at most
    // what is left, and the line feed below is added only while at least five bytes remain.
    body += cut_to(std::move(*text), kAttachedFileTextLimit - body.size());
    if (body.size() > kAttachedFileTextLimit - 5) break;
    body += '\n';
  }
  // A stopped run keeps nothing: pages already read are dropped and the notice stands in, so a
  // partial document is not passed off as a whole one.
  if (abandoned) body.clear();
  if (!abandoned && count > kPdfPageLimit && body.size() < kAttachedFileTextLimit) body += kPdfPageLimitNote;
  if (utf8::is_blank(body)) body = kNoTextLayer;
  return joined(attached_file_long_header(file, count), body);
}

std::string render_attached_file_text(const AttachedFile& file, std::string_view bytes, const ExtractionClock& clock) {
  switch (file.kind) {
    case AttachedFileKind::Text:
      // A text file counts as one page. One invalid sequence or forbidden control character
      // replaces the whole content with the notice.
      return joined(attached_file_long_header(file, 1),
                    is_plain_text(bytes) ? bytes.substr(0, utf8::floor_char_boundary(bytes, kAttachedFileTextLimit))
                                         : kNoTextLayer);
    case AttachedFileKind::Pdf:
      return render_pdf_file_text(file, bytes, clock, default_pdf_text_helper());
    // Other kinds get the header alone, without the notice.
    case AttachedFileKind::Other:
      break;
  }
  return cut_to(attached_file_short_header(file), kAttachedFileTextLimit);
}

std::string render_attached_file_text(const AttachedFile& file, std::string_view bytes) {
  return render_attached_file_text(file, bytes, steady_now);
}

}  // namespace nomvel::app::work_context
