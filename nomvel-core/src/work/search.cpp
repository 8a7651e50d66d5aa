#include "nomvel/core/work/search.hpp"

#include <algorithm>

namespace nomvel::core::work::search {

namespace {
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view text) {
  return std::find(names.begin(), names.end(), text) != names.end();
}
}  // namespace

bool is_search_provider_id(WorkSearchProvider provider, std::string_view model) {
  switch (provider) {
    case WorkSearchProvider::OpenAi:
      return one_of(kOpenAiSearchModels, model);
    case WorkSearchProvider::Browser:
      return one_of(kBrowserSearchEngines, model);
    case WorkSearchProvider::Native:
      return !model.empty() && model.size() <= kNativeModelIdBytes &&
             std::all_of(model.begin(), model.end(),
                         [](char c) { return c >= 0x21 && c <= 0x7E && c != '"' && c != '\\'; });
  }
  return false;
}

WorkCheck check_search_request_text(const WorkPublicSearchScope& scope) {
  if (!is_search_provider_id(scope.provider, scope.model)) return kInvalid;
  return check_bounded_text(scope.query) ? kAccepted : kInvalid;
}

}  // namespace nomvel::core::work::search
