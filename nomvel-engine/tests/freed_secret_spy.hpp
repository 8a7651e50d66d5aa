#pragma once
// The allocator spy lives with the platform's test doubles, so that the web-view layer's tests use it too.
#include "nomvel/platform/freed_secret_spy.hpp"
