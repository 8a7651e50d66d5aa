/*
 * Times the turning of attached files into text, once for a PDF given as stub pages and once for a
 * plain text held in memory. No disk is read and the inputs are built before the loops.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/app/work_context/file_text.hpp"

namespace work_context_file_text_bench {

namespace wctx = nomvel::app::work_context;

// 64 pages of about 300 bytes each, the walk stopping at no bound but the page limit.
struct SixtyFourPages : wctx::PdfPages {
  // 299 letters and a space make 300 bytes, so the 64 pages come to 19,200.
  std::string page = std::string(299, 'w') + " ";
  std::size_t page_count() const override { return 64; }
  // Each call returns a copy of the same page, so that copy is in the figure.
  std::optional<std::string> page_text(std::size_t) override { return page; }
};

void BM_RenderSixtyFourPages(benchmark::State& state) {
  SixtyFourPages pages;
  const wctx::AttachedFile file{"report.pdf", "application/pdf", 1'000'000, wctx::AttachedFileKind::Pdf};
  const wctx::ExtractionClock clock = [] { return std::chrono::steady_clock::now(); };
  for (auto _ : state) benchmark::DoNotOptimize(wctx::render_pdf_pages_text(file, pages, clock));
}
BENCHMARK(BM_RenderSixtyFourPages);

void BM_RenderLongTextFile(benchmark::State& state) {
  // The line is 27 bytes, so the loop stops after 37,038 of them, at 1,000,026 bytes.
  std::string bytes;
  while (bytes.size() < 1'000'000) bytes += "a line of text\twith a tab\r\n";
  const wctx::AttachedFile file{"notes.txt", "text/plain", bytes.size(), wctx::AttachedFileKind::Text};
  for (auto _ : state) benchmark::DoNotOptimize(wctx::render_attached_file_text(file, bytes));
}
BENCHMARK(BM_RenderLongTextFile);

}  // namespace work_context_file_text_bench
