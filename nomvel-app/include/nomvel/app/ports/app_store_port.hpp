#pragma once
// The application core's way to storage; the store reader runs its read jobs against it.

#include "nomvel/app/ports/composition_port.hpp"

namespace nomvel::app {

class AppStorePort : public CompositionPort {};

}  // namespace nomvel::app
