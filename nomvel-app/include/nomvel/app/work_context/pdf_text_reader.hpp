#pragma once
// A document's text read in a helper process of our own (nomvel-pdf-text): the document goes over a socket, the
// helper's memory and processor time are capped and it is killed at its deadline, and every answer is checked and
// bounded, so a document that crashes, starves or confuses the reader is only a document that cannot be read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/app/work_context/file_text.hpp"

namespace nomvel::app::work_context {

struct PdfTextHelper {
  std::string path;
  // From the start of the helper to its last answer; past it the helper is killed. One second more than the page
  // walk's own limit, so the walk's rule is what a slow document normally meets.
  std::chrono::milliseconds deadline{8000};
  std::uint64_t cpu_seconds = 8;
  std::uint64_t address_space = std::uint64_t{1} << 30;
};

// Beside the program's own executable, else where the build put it.
std::string pdf_text_helper_path();
PdfTextHelper default_pdf_text_helper();

// The opened document's pages, or nothing when it is not a document the helper can open (encrypted, damaged, not a
// PDF) or the helper failed before it answered.
std::unique_ptr<PdfPages> open_pdf_pages(std::string_view bytes, const PdfTextHelper& helper);

// A document attachment's text: the short header and "no text layer" when it cannot be opened, else the page walk.
std::string render_pdf_file_text(const AttachedFile& file, std::string_view bytes, const ExtractionClock& clock,
                                 const PdfTextHelper& helper);

}  // namespace nomvel::app::work_context
