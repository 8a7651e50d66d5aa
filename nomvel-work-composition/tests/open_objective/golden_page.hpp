#pragma once
// The top frame of a page captured from a real browser into tests/data/pages/*.wire, read through the one wire
// reader as the page model reads a reply to invocation 1, generation 1.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "nomvel/agentic/observation/semantic_wire_reader.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel_test_paths.hpp"

namespace golden {

inline nomvel::agentic::observation::SemanticFrame golden_page(std::string_view name,
                                                               std::string_view origin = "http://shop.example/") {
  namespace obs = nomvel::agentic::observation;
  std::ifstream file(std::string(NOMVEL_SOURCE_DIR) + "/tests/data/pages/" + std::string(name) + ".wire");
  std::stringstream text;
  text << file.rdbuf();
  obs::PageContextKey key{};
  key.kind = 1;
  const obs::SemanticWireRequest request{.identity = obs::PageContextIdentity{.key = key,
                                                                              .frame_number = obs::kTopFrameNumber,
                                                                              .origin = *nomvel::url::parse(origin)},
                                         .invocation = 1,
                                         .generation = 1,
                                         .link_queries = false};
  auto frame = obs::read_semantic_wire(request, text.str());
  EXPECT_TRUE(frame) << name << " refused: " << (frame ? 0 : static_cast<int>(frame.error()));
  if (!frame) return obs::SemanticFrame{.identity = request.identity};
  return *std::move(frame);
}

}  // namespace golden
