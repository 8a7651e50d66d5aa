#pragma once
// A virtual X server (Xvfb, 1600×1000×24, no TCP) for the benchmarks that need one: started on the first call unless
// DISPLAY names a server already, ended with this process. False when none could be started.

namespace nomvel::platform {

bool start_virtual_display();

}  // namespace nomvel::platform
