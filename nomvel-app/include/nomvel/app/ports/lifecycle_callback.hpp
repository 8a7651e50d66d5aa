#pragma once
// How the application core tells the desktop about its own lifecycle.

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::app {

class LifecycleCallback : public CompositionPort {};

}  // namespace nomvel::app
