// libFuzzer target over the stored page styles as a listing reads them back from the settings, which anyone with the
// profile's folder can change. The first byte chooses the text: a profile's site list, one site's rows, or one style
// sheet for the stored-sheet check. Any input must end in a value or one refusal, the same each time, never a crash,
// a sanitizer report or unbounded recursion. A list that reads writes back (as the saving writes it) to a text that
// reads to the same list; a sheet the check keeps is within its bound, holds nothing the check refuses and passes the
// check again unchanged.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_desktop_page_styles
//   build/fuzz/desktop/fuzz_desktop_page_styles -dict=desktop/fuzz/fuzz_desktop_page_styles.dict

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nomvel/desktop/page_style_store.hpp"

namespace {

using namespace nomvel::desktop;

template <class List, class Parse>
void read_list(std::string_view text, Parse&& parse) {
  const auto first = parse(text);
  const auto second = parse(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) {
    if (first.error() != second.error() || first.error().empty()) std::abort();
    return;
  }
  if (*first != *second) std::abort();
  const auto again = parse(nomvel::json::write(List{*first}));
  if (!again || *again != *first) std::abort();
}

void check_sheet(std::string_view css) {
  const auto kept = check_stored_site_stylesheet(css);
  if (kept != check_stored_site_stylesheet(css)) std::abort();
  if (!kept) return;
  if (kept->empty() || kept->size() > kCheckedStylesheetBytes || kept->find('\\') != std::string::npos) std::abort();
  if (check_stored_site_stylesheet(*kept) != kept) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      read_list<PageStyleSiteList>(text, parse_page_style_sites);
      break;
    case 1:
      read_list<PageStyleRowList>(text, parse_page_style_rows);
      break;
    default:
      check_sheet(text);
      break;
  }
  return 0;
}
