#pragma once
// The content-blocker service as the shell uses it.

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::app {

class ContentPolicyService : public CompositionPort {};

}  // namespace nomvel::app
