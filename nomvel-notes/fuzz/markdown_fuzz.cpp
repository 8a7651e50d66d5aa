// libFuzzer target over the reading of a note's Markdown: the input is the note's file as the library reads it. Any
// input must end in one reading, the same each time, never a crash, a sanitizer report or a hang. The reading keeps
// its bounds: a title of at most 256 characters and a preview of at most 180 (each with its "…"), at most 262,144
// bytes of text, at most 128 distinct non-empty link keys; the text and preview hold no doubled, leading or trailing
// space, and what reads from UTF-8 stays UTF-8.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_notes_markdown
//   build/fuzz/nomvel-notes/fuzz_notes_markdown -dict=nomvel-notes/fuzz/fuzz_notes_markdown.dict \
//         nomvel-notes/fuzz/corpus/fuzz_notes_markdown

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nomvel/core/utf8.hpp"
#include "nomvel/notes/markdown.hpp"

namespace {

using namespace nomvel::notes;
namespace utf8 = nomvel::core::utf8;

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// One line with every run of white space as one space, none at either end.
bool collapsed(std::string_view text) {
  if (text.empty()) return true;
  return text.front() != ' ' && text.back() != ' ' && !text.contains("  ") && !text.contains('\n') &&
         !text.contains('\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markdown(reinterpret_cast<const char*>(data), size);
  const NoteMarkdown read = read_note_markdown(markdown);
  if (read_note_markdown(markdown) != read) std::abort();

  if (read.title && (read.title->empty() || char_count(*read.title) > kNoteTitleMaxChars + 1)) std::abort();
  if (char_count(read.preview) > kNotePreviewMaxChars + 1) std::abort();
  if (read.text.size() > kNoteTextMaxBytes || !collapsed(read.text) || !collapsed(read.preview)) std::abort();
  if (read.links.size() > kNoteLinksMax) std::abort();
  for (auto link = read.links.begin(); link != read.links.end(); ++link) {
    if (link->empty() || std::find(read.links.begin(), link, *link) != link) std::abort();
  }
  if (utf8::is_valid(markdown)) {
    if (!utf8::is_valid(read.text) || !utf8::is_valid(read.preview)) std::abort();
    if (read.title && !utf8::is_valid(*read.title)) std::abort();
    for (const auto& link : read.links) {
      if (!utf8::is_valid(link)) std::abort();
    }
  }
  return 0;
}
