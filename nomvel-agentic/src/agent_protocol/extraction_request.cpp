#include "nomvel/agentic/agent_protocol/extraction_request.hpp"

#include <string_view>

#include "nomvel/agentic/observation/digest_tags.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

std::string_view as_bytes(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

Digest extraction_request_digest(const Digest& schema_digest, const Digest& evidence_digest,
                                 const Digest& observation_digest) {
  observation::Sha256DigestSink sink;
  {
    observation::DigestWriter writer(sink);
    writer.domain_tag(observation::kExtractionRequestDigestTag);
    writer.raw(as_bytes(schema_digest));
    writer.raw(as_bytes(evidence_digest));
    writer.raw(as_bytes(observation_digest));
  }
  return sink.finish();
}

}  // namespace nomvel::agentic::agent_protocol
