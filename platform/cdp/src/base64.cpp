/*
 * Converts between raw bytes and padded base64 text with OpenSSL's block coder, sizing each buffer
 * up front and trimming it to what was really produced.
 */
#include "nomvel/platform/cdp/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace nomvel::platform::cdp {

std::string base64_of(std::string_view bytes) {
  // Four characters for each group of three bytes, an incomplete last group counted as whole: 4
  // bytes give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

std::optional<std::string> bytes_of_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // The decoder counts the padding as bytes.
  std::size_t size = static_cast<std::size_t>(written);
  // "TQ==" decodes to 3 bytes, of which 2 stand for padding, so 1 remains.
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with('=')) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

}  // namespace nomvel::platform::cdp
