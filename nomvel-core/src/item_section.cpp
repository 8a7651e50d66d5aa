#include "nomvel/core/item_section.hpp"

#include "nomvel/json/declare.hpp"

namespace nomvel::core {

NOMVEL_JSON_TYPE(ItemSection) {
  static const auto& decl = json::enumeration<ItemSection>("nomvel_core::session", "ItemSection")
                                .value(ItemSection::Pinned, "Pinned")
                                .value(ItemSection::Today, "Today")
                                .build();
  return decl;
}

}  // namespace nomvel::core
