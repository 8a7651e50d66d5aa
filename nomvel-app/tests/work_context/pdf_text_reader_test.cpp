// A document's text read by the helper process: documents drawn here with cairo's PDF surface (or written by hand,
// for encryption) go through the real reader, and helpers that crash, hang, spin or answer nonsense stand in for a
// hostile document, which must only ever read as one that cannot be read.

#include "nomvel/app/work_context/pdf_text_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/drawn_pdf.hpp"

namespace nomvel::app::work_context {
namespace {

using namespace std::chrono_literals;

const AttachedFile kDocument{"r.pdf", "application/pdf", 9, AttachedFileKind::Pdf};

using drawn_pdf_support::drawn_pdf;

// A one-page document with text in a standard font, written object by object; with `encrypted` its trailer names a
// security handler whose empty user password does not open it.
std::string written_pdf(bool encrypted) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length 37 >>\nstream\nBT /F1 12 Tf 20 200 Td (secret) Tj ET\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  if (encrypted) {
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /P -4 /O <" + std::string(64, 'a') + "> /U <" +
                      std::string(64, 'b') + "> >>");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto offset : offsets) {
    const std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
  if (encrypted) pdf += " /Encrypt 6 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]";
  pdf += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::chrono::steady_clock::time_point real_now() { return std::chrono::steady_clock::now(); }

std::string page_of(char letter, std::size_t size) { return std::string(size, letter); }

TEST(PdfTextReader, ReadsDrawnAndWrittenDocumentsThroughTheHelper) {
  const auto header = [](int pages) {
    return "r.pdf (application/pdf, 9 bytes, " + std::to_string(pages) + " pages)\n";
  };
  std::vector<std::string> sparse;
  for (int i = 0; i < 100; ++i) sparse.push_back("p" + std::to_string(i));
  std::string sparse_body;
  for (int i = 0; i < 64; ++i) sparse_body += "p" + std::to_string(i) + "\n\f\n";

  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"pages of text", drawn_pdf({"Hello pages", "Second one"}), header(2) + "Hello pages\n\f\nSecond one\n\f\n"},
      {"100 pages of little text stop at 64 with the note", drawn_pdf(sparse),
       header(100) + sparse_body + std::string(kPdfPageLimitNote)},
      {"scanned pages have no text layer", drawn_pdf({"", ""}), header(2) + "no text layer"},
      {"a written document opens", written_pdf(false), header(1) + "secret\n\f\n"},
      {"an encrypted one does not", written_pdf(true), "r.pdf (application/pdf, 9 bytes)\nno text layer"},
      {"bytes that are no document", "%PDF-1.7 and nothing", "r.pdf (application/pdf, 9 bytes)\nno text layer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_attached_file_text(kDocument, c.bytes), c.expected) << c.what;
  }
}

TEST(PdfTextReader, FullPagesAreCutAtTheLimitAndALateStartReadsNoPage) {
  std::vector<std::string> full;
  for (int i = 0; i < 100; ++i) full.push_back(page_of(static_cast<char>('a' + i % 26), 400));
  const std::string bytes = drawn_pdf(full);
  const auto text = render_attached_file_text(kDocument, bytes);
  EXPECT_EQ(text.size(), kAttachedFileTextLimit);
  EXPECT_TRUE(text.starts_with("r.pdf (application/pdf, 9 bytes, 100 pages)\n" + page_of('a', 60)));
  EXPECT_EQ(text.find("[Text extraction limited"), std::string::npos);

  // Eight seconds gone before the first page, by the injected clock.
  auto now = std::chrono::steady_clock::time_point{};
  const auto late = render_attached_file_text(kDocument, bytes, [&now] { return now += 8s; });
  EXPECT_EQ(late, "r.pdf (application/pdf, 9 bytes, 100 pages)\nno text layer");
}

// Helpers that behave as a hostile document might make the real one behave.
class HostileHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folder = (std::filesystem::temp_directory_path() / "pdf-helper-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    folder_ = folder;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  PdfTextHelper script(const std::string& name, const std::string& body, std::chrono::milliseconds deadline = 2s) {
    const auto path = folder_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return PdfTextHelper{.path = path.string(), .deadline = deadline, .cpu_seconds = 1, .address_space = 64 << 20};
  }

  std::filesystem::path folder_;
};

// Reads the document's size first, so every limit is in place before the script does anything.
constexpr const char* kTakeSize = "/usr/bin/head -c 8 >/dev/null\n";
// Opened, one page (status 0, then the count in host order: this test machine is little-endian).
constexpr const char* kOpenedOnePage = "printf '\\000\\001\\000\\000\\000'\n";

TEST_F(HostileHelper, ADyingStarvingOrLyingHelperIsADocumentThatCannotBeRead) {
  const std::string unopened = "r.pdf (application/pdf, 9 bytes)\nno text layer";
  const std::string unread = "r.pdf (application/pdf, 9 bytes, 1 pages)\nno text layer";
  struct Case {
    const char* what;
    PdfTextHelper helper;
    std::string expected;
  } cases[] = {
      {"crashes at once", script("crash", "kill -SEGV $$"), unopened},
      {"crashes after opening", script("late-crash", std::string(kTakeSize) + kOpenedOnePage + "kill -SEGV $$"),
       unread},
      {"hangs before answering", script("hang", "exec /bin/sleep 60"), unopened},
      {"hangs on a page", script("page-hang", std::string(kTakeSize) + kOpenedOnePage + "exec /bin/sleep 60"), unread},
      {"spins past its processor time", script("spin", std::string(kTakeSize) + "while :; do :; done", 30s), unopened},
      {"runs out of memory",
       script("greedy",
              std::string(kTakeSize) + "x=$(/usr/bin/head -c 200000000 /dev/zero | /usr/bin/tr '\\000' a)\n" +
                  kOpenedOnePage + "printf '\\001\\004\\000\\000\\000fat!'; sleep 5",
              30s),
       unopened},
      {"claims a page over the limit",
       script("huge", std::string(kTakeSize) + kOpenedOnePage + "printf '\\001\\377\\377\\377\\377'; sleep 5"), unread},
      {"answers a page that is not UTF-8",
       script("bytes",
              std::string(kTakeSize) + kOpenedOnePage + "printf '\\001\\002\\000\\000\\000\\377\\376'; sleep 5"),
       unread},
      {"answers an unknown status", script("status", std::string(kTakeSize) + "printf '\\007'; sleep 5"), unopened},
      {"is not there", PdfTextHelper{.path = (folder_ / "missing").string()}, unopened},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(render_pdf_file_text(kDocument, "%PDF-1.7", real_now, c.helper), c.expected) << c.what;
    // The deadline (2 s) bounds each case; the spinning and the greedy ones have 30 s, so only their processor
    // (1 s) and memory (64 MiB) limits end them in time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.what;
  }

  // The same well-behaved script answers its page, so the cases above fail for the reasons they name.
  const auto fine =
      script("fine", std::string(kTakeSize) + kOpenedOnePage +
                         "/usr/bin/head -c 4 >/dev/null; printf '\\001\\004\\000\\000\\000fine'; sleep 5");
  EXPECT_EQ(render_pdf_file_text(kDocument, "%PDF-1.7", real_now, fine),
            "r.pdf (application/pdf, 9 bytes, 1 pages)\nfine\n");
}

}  // namespace
}  // namespace nomvel::app::work_context
