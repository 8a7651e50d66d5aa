// The bounded reader of web-view texts and the reads built on it.

#include "nomvel/webview_host/bounded_text.hpp"

#include <cstring>

#include "nomvel/core/utf8.hpp"

namespace nomvel::webview_host {

namespace {

thread_local std::uint64_t task_mem_frees = 0;

constexpr std::size_t kReplacementBytes = 3;  // U+FFFD in UTF-8
constexpr char32_t kReplacement = 0xFFFD;

constexpr bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

constexpr std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The scalar value at `at` (advanced past it); an unpaired surrogate reads as U+FFFD.
char32_t next_scalar(std::u16string_view text, std::size_t& at) {
  const char16_t unit = text[at++];
  if (is_high_surrogate(unit) && at < text.size() && is_low_surrogate(text[at])) {
    const char16_t low = text[at++];
    return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
  }
  if (is_high_surrogate(unit) || is_low_surrogate(unit)) return kReplacement;
  return unit;
}

}  // namespace

TextMeasure measure_utf16(std::u16string_view text, TextBound bound) {
  TextMeasure measure;
  std::size_t at = 0;
  while (at < text.size() && within(measure, bound)) {
    const std::size_t start = at;
    const char32_t c = next_scalar(text, at);
    measure.units += at - start;
    measure.bytes += utf8_length(c);
    if (c == kReplacement && text[start] != kReplacement) measure.replaced = true;
  }
  return measure;
}

TextMeasure measure_utf8_as_utf16(std::string_view text, TextBound bound) {
  TextMeasure measure;
  std::size_t at = 0;
  while (at < text.size() && within(measure, bound)) {
    std::size_t next = at;
    if (const auto c = core::utf8::next(text, next)) {
      measure.units += *c > 0xFFFF ? 2 : 1;
      measure.bytes += next - at;
      at = next;
    } else {
      // A byte that begins no well-formed sequence is one U+FFFD, as the lossy conversion reads it.
      measure.units += 1;
      measure.bytes += kReplacementBytes;
      measure.replaced = true;
      at += 1;
    }
  }
  return measure;
}

void CoTaskMemFreeDeleter::operator()(char16_t* text) const {
  ++task_mem_frees;
  delete[] text;
}

TaskMemWideString co_task_mem_wide_string(std::u16string_view text) {
  TaskMemWideString copy(new char16_t[text.size() + 1]);
  std::memcpy(copy.get(), text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = u'\0';
  return copy;
}

std::uint64_t co_task_mem_frees() { return task_mem_frees; }

std::optional<std::string> read_bounded_webview_text(TaskMemWideString text, TextBound bound) {
  if (!text) return std::string();
  // Counting stops one unit past the bound, so a string of any length costs at most that much to refuse.
  std::size_t units = 0;
  while (text[units] != u'\0') {
    if (units == bound.units) return std::nullopt;
    ++units;
  }
  const std::u16string_view view(text.get(), units);
  if (!within(measure_utf16(view, bound), bound)) return std::nullopt;
  std::string out;
  out.reserve(units * 3 < bound.bytes ? units * 3 : bound.bytes);
  for (std::size_t at = 0; at < view.size();) core::utf8::append(out, next_scalar(view, at));
  return out;
}

std::optional<std::string> read_bounded_webview_text(std::string_view text, TextBound bound) {
  // More bytes than the byte bound can only grow under replacement: refused before any decoding.
  if (text.size() > bound.bytes) return std::nullopt;
  const TextMeasure measure = measure_utf8_as_utf16(text, bound);
  if (!within(measure, bound)) return std::nullopt;
  return measure.replaced ? core::utf8::to_valid_lossy(text) : std::string(text);
}

std::expected<std::string, WebViewHostError> bounded_webview_url(wv::WebView& view) {
  auto source = view.get_Source();
  if (!source) return std::unexpected(WebViewHostError::webview2(source.error()));
  auto text = read_bounded_webview_text(*source, kWebViewUrlBound);
  if (!text) return std::unexpected(WebViewHostError::webview2(wv::E_INVALIDARG, kWebViewUrlTooLargeText));
  return std::move(*text);
}

std::expected<std::optional<std::string>, wv::Hr> bounded_document_title(wv::WebView& view) {
  auto title = view.get_DocumentTitle();
  if (!title) return std::unexpected(title.error());
  return read_bounded_webview_text(*title, kDocumentTitleBound);
}

std::expected<std::string, wv::Hr> bounded_runtime_version(wv::Loader& loader) {
  auto version = loader.GetAvailableCoreWebView2BrowserVersionString({});
  if (!version) return std::unexpected(version.error());
  auto text = read_bounded_webview_text(*version, kRuntimeVersionBound);
  if (!text) return std::unexpected(wv::E_INVALIDARG);
  return std::move(*text);
}

}  // namespace nomvel::webview_host
