#pragma once
// Landlock through its system calls, shared by the program (which probes the ABI) and the helper (which applies the
// rules to itself). The system headers stop at ABI 2: the later constants are this file's own, and the ruleset
// attribute is sized for the ABI the kernel reports.

#include <string>
#include <vector>

namespace nomvel::platform::sandbox::landlock_rules {

// The ABI version; 0 without Landlock.
int probe_abi();

// Restricts the calling process for good: the read-only paths may be read and executed, the writable ones changed
// in every way, /dev's files read and written; with ABI 4 TCP binds and connects are refused, with ABI 6 abstract
// Unix sockets and signals outside the sandbox too (unless `network` leaves the network alone, for the tests'
// control sandbox). The caller has no_new_privs. False when a step was refused.
bool restrict_self(int abi, const std::vector<std::string>& read_only, const std::vector<std::string>& writable,
                   bool network = true);

}  // namespace nomvel::platform::sandbox::landlock_rules
