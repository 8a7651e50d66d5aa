#pragma once
// Giving a finished file its final name without ever taking one from somebody else. The name is chosen when the
// file is moved, not before: whatever appeared at a name meanwhile (another download of the same name, a file the
// person wrote, a link, even one that points nowhere) keeps it, and the file takes the next numbered name instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nomvel::platform {

// The longest name given, in bytes; a numbered name shortens its stem to stay within it.
inline constexpr std::size_t kMaxFreeFileNameBytes = 240;
// An extension longer than this (without its dot), or one that is not UTF-8, is not kept by numbered names.
inline constexpr std::size_t kMaxNumberedExtensionBytes = 32;
// Attempt 0 is the name itself, attempts 1 to 9,999 the numbered names.
inline constexpr std::uint32_t kFreeNameAttempts = 10'000;

// The name to try on attempt `attempt`: the name itself for 0, else "stem (attempt).ext", the stem cut at a
// character boundary so that the whole stays within 240 bytes.
std::string numbered_file_name(std::string_view name, std::uint64_t attempt);

// Why no final name was taken: every attempt's name was held, or the system error `error` stopped the move.
struct FreeNameFailure {
  bool no_free_name = false;
  int error = 0;
  friend bool operator==(const FreeNameFailure&, const FreeNameFailure&) = default;
};

// What a move between two file systems does: fail with EXDEV, or copy the bytes into a file made new under the
// free name (never opened through a link, never one that existed) and remove the source once the copy is on disk.
enum class AcrossFileSystems : std::uint8_t { fail, copy };

// Moves `from_name` of the open folder `from_folder` into the open folder `to_folder` under the first free name of
// `numbered_file_name(name, …)`; a held name moves on to the next attempt and nothing is ever replaced. The name
// taken. On failure the source is left where it was and nothing made here is left behind.
std::expected<std::string, FreeNameFailure> move_to_free_name(int from_folder, std::string_view from_name,
                                                              int to_folder, std::string_view name,
                                                              AcrossFileSystems across);

}  // namespace nomvel::platform
