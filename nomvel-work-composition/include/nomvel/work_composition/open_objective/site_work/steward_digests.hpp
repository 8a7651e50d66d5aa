#pragma once
// The two identities by which the site-work steward knows an act or a page again across fresh looks, where node refs
// change: the act digest, over the act and the stable description of its target, and the heading digest, over the
// page's identity, its title node and its first heading. They live only in the page task's memory and are compared,
// never stored.

#include <string_view>

#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::PageActionPayload;
using agentic::observation::SemanticFrame;
using agentic::observation::SemanticNode;
using core::work::Sha256Digest;

// The act digest's domain tag: 19 ASCII characters, then one zero byte.
inline constexpr std::string_view kActDigestTag{"nomvel-site-act-v01\0", 20};

// SHA-256 of the tag, then each length-framed (a big-endian u64 length before the bytes): the frame's address
// without its fragment, the operation ("click" .. "scroll"), the pressed key's number or 14 for no key, the fill
// text (empty for any other operation), the target's "role|activation|form facts", its control label, and for each
// ancestor up to the root, nearest first, "role|landmark" and its name. The target is a node of `frame`; the act's
// own ref is not part of it, so the same act on the same control of a fresh look gives the same digest.
Sha256Digest act_digest(const PageActionPayload& act, const SemanticNode& target, const SemanticFrame& frame);

// SHA-256 of the 32-byte page identity, then the control label of the first node named exactly "Page title" and
// one zero byte, then the control label of the first heading and one zero byte; a node that is absent adds nothing.
Sha256Digest heading_digest(const Sha256Digest& page_identity, const SemanticFrame& frame);

}  // namespace nomvel::work_composition::open_objective
