#pragma once
// The shell's way to the page engine.

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::app {

class EnginePort : public CompositionPort {};

}  // namespace nomvel::app
