// Attached files as the model reads them: text files kept or refused by their bytes, other files as a header alone,
// and a document's pages walked under the page, size and time bounds.

#include "nomvel/app/work_context/file_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nomvel::app::work_context {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Small builders make the attached files and scripted documents, and the tests compare the
// rendered text with exact strings or with bounds. Text and other files go straight in as bytes,
// while the document test walks a ScriptedPages, which is both the page source and the clock, so
// time bounds are checked without waiting. Its read count and clock carry over from one render to
// the next unless a test resets them.
AttachedFile file_of(AttachedFileKind kind, std::string type = "text/plain") {
  return AttachedFile{"notes.txt", std::move(type), 1234, kind};
}

TEST(AttachedFileText, RendersEachKindByItsBytes) {
  // The page count appears for text files and is left out for images and for documents that could
  // not be opened.
  const std::string long_header = "notes.txt (text/plain, 1234 bytes, 1 pages)\n";
  struct Case {
    const char* what;
    AttachedFile file;
    // The NUL row needs its s suffix, since a plain literal would end at "a". The C1 row is valid
    // UTF-8, so it is the control character that gets it refused, not its encoding.
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"text keeps tabs and returns", file_of(AttachedFileKind::Text), "a\tb\r\nc", long_header + "a\tb\r\nc"},
      {"NUL is no text", file_of(AttachedFileKind::Text), "a\0b"s, long_header + "no text layer"},
      {"ESC is no text", file_of(AttachedFileKind::Text), "a\x1b[0m", long_header + "no text layer"},
      {"C1 control is no text", file_of(AttachedFileKind::Text), "a\xC2\x85", long_header + "no text layer"},
      {"invalid UTF-8 is no text", file_of(AttachedFileKind::Text), "a\xFF", long_header + "no text layer"},
      {"an image is its short header alone", file_of(AttachedFileKind::Other, "image/png"), "\x89PNG",
       "notes.txt (image/png, 1234 bytes)"},
      {"a document no reader opens", file_of(AttachedFileKind::Pdf, "application/pdf"), "%PDF-1.7",
       "notes.txt (application/pdf, 1234 bytes)\nno text layer"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_attached_file_text(c.file, c.bytes), c.expected) << c.what;
}

TEST(AttachedFileText, ALongTextIsCutAtACharacterBoundaryWithinTheLimit) {
  std::string bytes;
  while (bytes.size() < 20000) bytes += "\xC3\xA9";  // two bytes each
  // The limit covers the 44-byte header too, as the checks below measure the whole result.
  const auto text = render_attached_file_text(file_of(AttachedFileKind::Text), bytes);
  EXPECT_LE(text.size(), kAttachedFileTextLimit);
  // A two-byte character that does not fit leaves at most one byte unused.
  EXPECT_GE(text.size(), kAttachedFileTextLimit - 1);
  EXPECT_EQ(text.substr(text.size() - 2), "\xC3\xA9");
}

// A document's pages as its reader would give them, with the clock moved on as each page is read.
struct ScriptedPages : PdfPages {
  // An empty entry stands for a page that could not be read, which differs from a page with blank
  // text.
  std::vector<std::optional<std::string>> texts;
  std::chrono::steady_clock::duration per_page{};
  std::chrono::steady_clock::time_point now{};
  std::size_t read = 0;
  std::size_t page_count() const override { return texts.size(); }
  // The clock moves during the read, so a page's cost shows only in the time check that follows
  // it. The index must be below page_count().
  std::optional<std::string> page_text(std::size_t index) override {
    ++read;
    now += per_page;
    return texts[index];
  }
  std::string render() {
    return render_pdf_pages_text(AttachedFile{"r.pdf", "application/pdf", 9, AttachedFileKind::Pdf}, *this,
                                 [this] { return now; });
  }
};

ScriptedPages pages_of(std::size_t count, const std::string& text) {
  ScriptedPages pages;
  pages.texts.assign(count, text);
  return pages;
}

TEST(PdfPagesText, WalksAtMostSixtyFourPagesUnderTheSizeAndTimeBounds) {
  const std::string header = "r.pdf (application/pdf, 9 bytes, 100 pages)\n";

  // Page bound: 64 pages of "p" and a newline are only 128 bytes, so size does not end this walk
  // and the note is added.
  auto sparse = pages_of(100, "p");
  const auto sparse_text = sparse.render();
  EXPECT_EQ(sparse.read, 64u);
  std::string expected_body;
  for (int i = 0; i < 64; ++i) expected_body += "p\n";
  EXPECT_EQ(sparse_text, header + expected_body + std::string(kPdfPageLimitNote));

  // Size bound: 64 pages of 401 bytes would make 25664, so the limit is reached first, and that
  // cut adds no note.
  auto full = pages_of(100, std::string(400, 'x'));
  const auto full_text = full.render();
  EXPECT_EQ(full_text.size(), kAttachedFileTextLimit);
  EXPECT_LT(full.read, 64u);
  EXPECT_EQ(full_text.find("[Text extraction limited"), std::string::npos);

  // Pages holding only whitespace count as having no text.
  auto scanned = pages_of(3, " \n ");
  EXPECT_EQ(scanned.render(), "r.pdf (application/pdf, 9 bytes, 3 pages)\nno text layer");

  auto unreadable = pages_of(3, "text");
  // One unreadable page discards the text already gathered from the two before it.
  unreadable.texts[2].reset();
  EXPECT_EQ(unreadable.render(), "r.pdf (application/pdf, 9 bytes, 3 pages)\nno text layer");

  // Seven whole seconds are still within the bound; the page after eight is never read.
  auto slow = pages_of(3, "text");
  // Time is checked before a page is read: the third starts at 7 s and is kept although it ends at
  // 10.5 s.
  slow.per_page = 3500ms;
  EXPECT_EQ(slow.render(), "r.pdf (application/pdf, 9 bytes, 3 pages)\ntext\ntext\ntext\n");
  // Only the count is reset. The clock stays at 10.5 s, so the two reads expected below also show
  // that time is measured from the start of each walk.
  slow.read = 0;
  slow.per_page = 4s;
  EXPECT_EQ(slow.render(), "r.pdf (application/pdf, 9 bytes, 3 pages)\nno text layer");
  EXPECT_EQ(slow.read, 2u);
}

}  // namespace
}  // namespace nomvel::app::work_context
