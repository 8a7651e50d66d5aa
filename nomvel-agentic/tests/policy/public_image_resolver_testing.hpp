#pragma once
// A public image resolver whose lookup a test gives (and whose public-address test may let one stand-in address
// through): the program's resolvers always ask the system's resolver and exempt nothing.

#include <optional>
#include <utility>

#include "nomvel/agentic/policy/public_image_resolver.hpp"

namespace nomvel::agentic {

struct PublicImageResolverTesting {
  static PublicImageResolver with_lookup(BlockingLookup lookup, std::optional<asio::ip::address> exempt = {}) {
    PublicImageResolver resolver = new_public_image_resolver();
    resolver.lookup_ = std::move(lookup);
    resolver.exempt_ = std::move(exempt);
    return resolver;
  }
};

}  // namespace nomvel::agentic
