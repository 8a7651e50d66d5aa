#pragma once
// The result codes of the web-view layer: the HRESULT values that the engine compares, as one small value type.
// They keep their Windows numbers, so that a code written to a log or a report reads the same as it would there.

#include <cstdint>
#include <expected>
#include <string>

namespace nomvel::platform::webview2 {

struct Hr {
  std::uint32_t value = 0;

  // As SUCCEEDED/FAILED: the severity bit alone decides.
  constexpr bool succeeded() const { return (value & 0x8000'0000u) == 0; }
  constexpr bool failed() const { return !succeeded(); }
  friend constexpr bool operator==(Hr, Hr) = default;
};

// The text of a code as logs show it: "WebView2 error: 0x80004003". There is no system message table to look the
// code up in, so the code is the text.
std::string hr_text(Hr hr);

// The message a failed operation's caller shows: the system's wording for each code this layer answers (a fixed
// table, as there is no system table to ask), `hr_text` for any other code.
std::string hr_message(Hr hr);

// A result that is a value or the failure code of the call.
template <class T>
using Result = std::expected<T, Hr>;

// NOLINTBEGIN(readability-identifier-naming): the Windows names, so that callers read as they are written there.
inline constexpr Hr S_OK{0x0000'0000u};
inline constexpr Hr S_FALSE{0x0000'0001u};
inline constexpr Hr E_NOTIMPL{0x8000'4001u};
inline constexpr Hr E_NOINTERFACE{0x8000'4002u};
inline constexpr Hr E_POINTER{0x8000'4003u};
inline constexpr Hr E_ABORT{0x8000'4004u};
inline constexpr Hr E_FAIL{0x8000'4005u};
inline constexpr Hr E_UNEXPECTED{0x8000'FFFFu};
inline constexpr Hr E_ACCESSDENIED{0x8007'0005u};
inline constexpr Hr E_OUTOFMEMORY{0x8007'000Eu};
inline constexpr Hr E_INVALIDARG{0x8007'0057u};
inline constexpr Hr STG_E_INVALIDFUNCTION{0x8003'0001u};
inline constexpr Hr STG_E_INVALIDPOINTER{0x8003'0009u};
inline constexpr Hr STG_E_MEDIUMFULL{0x8003'0070u};

// What a failed Win32 call reports when its last error is 0: a call that failed must never read as S_OK, so the host
// layer carries this fixed code ("S_OK" in ASCII) instead, and the cleanup records it as 0.
inline constexpr Hr WIN32_FAILURE_WITHOUT_ERROR{0x535F'4F4Bu};

// The HRESULT of a failed Win32 call's last error: errors above 0xFFFF or below 1 pass unchanged, others take
// FACILITY_WIN32 with the severity bit. A last error of 0 gives WIN32_FAILURE_WITHOUT_ERROR (see above).
constexpr Hr HRESULT_FROM_WIN32(std::uint32_t error) {
  if (error == 0) return WIN32_FAILURE_WITHOUT_ERROR;
  if (static_cast<std::int32_t>(error) <= 0) return Hr{error};
  return Hr{(error & 0xFFFFu) | 0x8007'0000u};
}

inline constexpr std::uint32_t ERROR_INVALID_STATE = 5023;
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;
inline constexpr std::uint32_t ERROR_BUSY = 170;
// NOLINTEND(readability-identifier-naming)

}  // namespace nomvel::platform::webview2
