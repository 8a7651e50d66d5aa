/*
 * Runs the desktop; if run_desktop returns, the exit status is 0.
 */
#include "nomvel/desktop/startup.hpp"

int main() { nomvel::desktop::run_desktop(); }
