#pragma once
// The moments between a check and a use where the tests make a swap happen, and the switch that makes a folder
// refuse unnamed pins as some file systems do. They act on the calling thread only.

#include <functional>

namespace nomvel::app::work_files::detail {

struct NativeAccessHooks {
  std::function<void()> after_parent_chain;  // a file's parent chain is held; the file is not open yet
  std::function<void()> after_first_chunk;   // a read has taken its first chunk
  std::function<void()> before_move;         // a replacement has checked the target and not yet moved
  std::function<void()> before_second_open;  // a Git metadata read has its bytes and has not yet opened the file again
  bool refuse_unnamed_pin = false;
};

const NativeAccessHooks* native_access_hooks();

class ScopedNativeAccessHooks {
 public:
  explicit ScopedNativeAccessHooks(NativeAccessHooks hooks);
  ScopedNativeAccessHooks(const ScopedNativeAccessHooks&) = delete;
  ScopedNativeAccessHooks& operator=(const ScopedNativeAccessHooks&) = delete;
  ~ScopedNativeAccessHooks();

 private:
  NativeAccessHooks hooks_;
  const NativeAccessHooks* previous_;
};

}  // namespace nomvel::app::work_files::detail
