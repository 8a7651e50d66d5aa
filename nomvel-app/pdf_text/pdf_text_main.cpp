// nomvel-pdf-text: reads one document's text for the program that started it, which caps this process's memory and
// processor time and kills it at its deadline, so a hostile document costs a dead helper, never the program.
//
// On standard input: the document's size (8 bytes, host order) and its bytes, then page numbers (4 bytes each).
// On standard output: one status byte (0 opened, 1 not a document we can read, 2 encrypted), the page count (4 bytes)
// when opened, then for each page number asked one byte (1 text, 0 unreadable) and the text's size (4 bytes) and its
// UTF-8 bytes, at most 1,048,576 of them.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kPageTextLimit = 1048576;

bool read_all(void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(STDIN_FILENO, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(STDOUT_FILENO, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool write_status(std::uint8_t status) { return write_all(&status, 1); }

// Never leaves half a character at the end.
std::size_t char_floor(const std::vector<char>& text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

bool answer_page(poppler::document& document, std::uint32_t index) {
  std::vector<char> text;
  bool readable = false;
  if (index < static_cast<std::uint32_t>(document.pages())) {
    const std::unique_ptr<poppler::page> page(document.create_page(static_cast<int>(index)));
    if (page) {
      text = page->text().to_utf8();
      readable = true;
    }
  }
  const std::uint32_t size = static_cast<std::uint32_t>(char_floor(text, kPageTextLimit));
  const std::uint8_t flag = readable ? 1 : 0;
  return write_all(&flag, 1) && write_all(&size, sizeof size) && write_all(text.data(), size);
}

void quiet(const std::string&, void*) {}

}  // namespace

int main() {
  poppler::set_debug_error_function(quiet, nullptr);
  std::uint64_t size = 0;
  if (!read_all(&size, sizeof size) || size > static_cast<std::uint64_t>(INT32_MAX)) return 1;
  std::vector<char> bytes(static_cast<std::size_t>(size));
  if (!read_all(bytes.data(), bytes.size())) return 1;
  const std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) return write_status(1) ? 0 : 1;
  if (document->is_encrypted() || document->is_locked()) return write_status(2) ? 0 : 1;
  const int pages = document->pages();
  const std::uint32_t count = pages > 0 ? static_cast<std::uint32_t>(pages) : 0;
  if (!write_status(0) || !write_all(&count, sizeof count)) return 1;
  std::uint32_t index = 0;
  while (read_all(&index, sizeof index)) {
    if (!answer_page(*document, index)) return 1;
  }
  return 0;
}
