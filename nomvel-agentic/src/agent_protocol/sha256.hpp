#pragma once
// Incremental SHA-256 for the identity digests: fields are fed one by one in their fixed order.

#include <cstdint>
#include <string_view>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"

struct evp_md_ctx_st;

namespace nomvel::agentic::agent_protocol {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void bytes(std::string_view data);
  void byte(std::uint8_t value);
  void big_endian(std::uint64_t value);
  // A domain tag and the zero byte that ends it.
  void tag(std::string_view text);
  Digest finish();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace nomvel::agentic::agent_protocol
