#pragma once
// Texts brought over from the web view, read within two bounds: a count of UTF-16 units (as the page and WebView2
// count them) and a count of UTF-8 bytes (what the text costs once converted). A text over either bound is refused
// whole, never cut: a cut address or message would be a different one.
//
// Two shapes of the one reader: a task-memory wide string as WebView2 hands it (zero-terminated UTF-16, always freed
// by the reader), and a text the web-view layer already handed over as UTF-8, measured as the same UTF-16 units
// would be.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/webview_host/host_error.hpp"

namespace nomvel::webview_host {

struct TextBound {
  std::size_t units = 0;
  std::size_t bytes = 0;
};

inline constexpr TextBound kWebViewUrlBound{8'192, 8'192};
inline constexpr TextBound kDocumentTitleBound{1'024, 4'096};
inline constexpr TextBound kRuntimeVersionBound{256, 256};
inline constexpr TextBound kRequestUriBound{8'192, 8'192};
inline constexpr TextBound kRequestMethodBound{64, 64};
inline constexpr TextBound kHeaderNameBound{1'024, 1'024};
inline constexpr TextBound kHeaderValueBound{16'384, 16'384};
inline constexpr TextBound kBridgeSourceBound{8'192, 8'192};
inline constexpr TextBound kBridgeMessageBound{65'536, 65'536};
inline constexpr TextBound kNavigationUriBound{8'192, 8'192};

// The size of a text in both measures; `bytes` counts every unpaired surrogate (or malformed UTF-8 byte) as the
// three bytes of U+FFFD that replaces it.
struct TextMeasure {
  std::size_t units = 0;
  std::size_t bytes = 0;
  bool replaced = false;  // something was read as U+FFFD
};

// One pass, no allocation; stops as soon as either bound is crossed (the measure is then past the bound, not exact).
TextMeasure measure_utf16(std::u16string_view text, TextBound bound);
TextMeasure measure_utf8_as_utf16(std::string_view text, TextBound bound);
constexpr bool within(const TextMeasure& measure, TextBound bound) {
  return measure.units <= bound.units && measure.bytes <= bound.bytes;
}

// A wide string in task memory. Freed through CoTaskMemFree, the stand-in of which counts what it freed on the
// calling thread.
struct CoTaskMemFreeDeleter {
  void operator()(char16_t* text) const;
};
using TaskMemWideString = std::unique_ptr<char16_t[], CoTaskMemFreeDeleter>;
TaskMemWideString co_task_mem_wide_string(std::u16string_view text);
std::uint64_t co_task_mem_frees();

// The text in UTF-8 (unpaired surrogates as U+FFFD); a null string reads as empty. Refused (nothing) over either
// bound. The string is freed on every path.
std::optional<std::string> read_bounded_webview_text(TaskMemWideString text, TextBound bound);
// The same bounds for a text the layer hands as UTF-8; malformed bytes read as U+FFFD.
std::optional<std::string> read_bounded_webview_text(std::string_view text, TextBound bound);

// The view's Source; a refused address is E_INVALIDARG with kWebViewUrlTooLargeText.
inline constexpr std::string_view kWebViewUrlTooLargeText =
    "WebView2 URL exceeded the allocation limit for texts read from the native side";
std::expected<std::string, WebViewHostError> bounded_webview_url(wv::WebView& view);
// The view's DocumentTitle; a refused title is no title.
std::expected<std::optional<std::string>, wv::Hr> bounded_document_title(wv::WebView& view);
// The installed runtime's version; a refused text is E_INVALIDARG.
std::expected<std::string, wv::Hr> bounded_runtime_version(wv::Loader& loader);

}  // namespace nomvel::webview_host
