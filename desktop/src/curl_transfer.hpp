#pragma once
// The transfer library's handle and a response body kept within a limit, for the program's few plain requests.

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace nomvel::desktop {

struct CurlEasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

// A response body, kept while it stays within `limit` bytes.
struct BoundedBody {
  explicit BoundedBody(std::size_t most) : limit(most) {}
  std::size_t limit;
  std::string body;
  bool too_long = false;
};

// The write callback over a BoundedBody: a body that would pass its limit ends the transfer with a write error.
inline std::size_t keep_bounded_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto& kept = *static_cast<BoundedBody*>(target);
  const std::size_t bytes = size * count;
  if (kept.body.size() + bytes > kept.limit) {
    kept.too_long = true;
    return 0;
  }
  kept.body.append(data, bytes);
  return bytes;
}

}  // namespace nomvel::desktop
