#pragma once
// A digest sink that keeps the bytes it is given, so a test can lay a digest's canonical text beside bytes written
// out by hand or a golden file.

#include <string>
#include <string_view>

#include "observation/digest_writer.hpp"

namespace digest_recording {

class RecordingDigestSink final : public nomvel::agentic::observation::DigestSink {
 public:
  void bytes(std::string_view data) override {
    recorded.append(data);
    ++pieces;
  }
  std::string recorded;
  std::size_t pieces = 0;
};

// The bytes `write` writes through a writer of its own.
template <typename Write>
std::string recorded_bytes(Write&& write) {
  RecordingDigestSink sink;
  {
    nomvel::agentic::observation::DigestWriter writer(sink);
    write(writer);
  }
  return sink.recorded;
}

}  // namespace digest_recording
