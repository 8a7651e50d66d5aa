#pragma once
// The window operations that the desktop offers to the application core.

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::app {

class DesktopHostPort : public CompositionPort {};

}  // namespace nomvel::app
