/*
 * Turns an Hr into readable text. hr_message looks the code up in a fixed table of wordings and
 * falls back to hr_text, which prints the number itself, so every code gives a non-empty string.
 */
#include "nomvel/platform/webview2/hr.hpp"

#include <cstdio>
#include <string_view>

namespace nomvel::platform::webview2 {

std::string hr_text(Hr hr) {
  // Room for "0x", eight hex digits and the terminator: 11 bytes for a 32-bit value.
  char code[16];
  // %X takes an unsigned argument, so a negative failure code prints as its bit pattern: E_FAIL
  // gives "0x80004005".
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr.value));
  return std::string("WebView2 error: ") + code;
}

std::string hr_message(Hr hr) {
  struct Message {
    Hr code;
    std::string_view text;
  };
  static constexpr Message kMessages[] = {
      {E_NOTIMPL, "Not implemented"},
      {E_NOINTERFACE, "No such interface supported"},
      {E_POINTER, "Invalid pointer"},
      {E_ABORT, "Operation aborted"},
      {E_FAIL, "Unspecified error"},
      {E_UNEXPECTED, "Catastrophic failure"},
      {E_ACCESSDENIED, "Access is denied."},
      {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
      {E_INVALIDARG, "The parameter is incorrect."},
      {STG_E_INVALIDFUNCTION, "Unable to perform requested operation."},
      {STG_E_INVALIDPOINTER, "Invalid pointer error."},
      {STG_E_MEDIUMFULL, "There is insufficient disk space to complete operation."},
      {HRESULT_FROM_WIN32(ERROR_INVALID_STATE),
       "The group or resource is not in the correct state to perform the requested operation."},
      {HRESULT_FROM_WIN32(ERROR_TIMEOUT), "This operation returned because the timeout period expired."},
      {HRESULT_FROM_WIN32(ERROR_BUSY), "The requested resource is in use."},
  };
  for (const Message& message : kMessages)
    if (message.code == hr) return std::string(message.text);
  // S_OK has no entry either, so it comes out as "WebView2 error: 0x00000000".
  return hr_text(hr);
}

}  // namespace nomvel::platform::webview2
