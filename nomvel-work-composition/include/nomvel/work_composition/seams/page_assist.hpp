#pragma once
// What site work reads of the page assistant's table of open requests: the two texts of one request, by its key.
// The page assistant implements it and hands it in.

#include <cstdint>
#include <optional>
#include <string>

namespace nomvel::work_composition::seams {

struct PageAssistRequestKey {
  std::string conversation;
  std::uint32_t request = 0;
  friend bool operator==(const PageAssistRequestKey&, const PageAssistRequestKey&) = default;
};

// The two texts the page assistant keeps of an open request and shows again when it ends.
struct PageAssistRequestTexts {
  std::string title;
  std::string detail;
  friend bool operator==(const PageAssistRequestTexts&, const PageAssistRequestTexts&) = default;
};

class PageAssistRequests {
 public:
  virtual ~PageAssistRequests() = default;
  // None for a key the table does not know.
  virtual std::optional<PageAssistRequestTexts> find(const PageAssistRequestKey& key) const = 0;
};

}  // namespace nomvel::work_composition::seams
