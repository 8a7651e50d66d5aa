#pragma once
// The program's registry of Work pages handed to the person, as the desktop installs it: the person's hand-over
// commands reach it through `HandOverPages`, the Work pane's hide through the Work host, and its changes reach the
// main window as "nomvel:work-human-changed".

#include <memory>
#include <vector>

#include "nomvel/app/work_resources_human/hand_over_registry.hpp"

namespace nomvel::platform::host {
class ManagedState;
}

namespace nomvel::desktop {

class HandOverPages;
struct WorkWaitingPage;

// The pages waiting for the person, as the attention announces them.
std::vector<WorkWaitingPage> waiting_work_pages(app::work_resources::HandOverRegistry& registry);

// The person's hand-over commands' view of `registry`: pages are keyed by the profile, the Work and the page's
// attempt and step. A page the registry refuses answers "invalid", a broken registry lock "unavailable".
std::shared_ptr<HandOverPages> registry_hand_over_pages(
    std::shared_ptr<app::work_resources::HandOverRegistry> registry);

// Tells the main window that a Work's hand-over pages changed, through the web views of `state`.
app::work_resources::HandOverNotifier hand_over_change_notifier(const platform::host::ManagedState& state);

// Makes the program's registry and keeps it, and the commands' view of it, in `state`, its changes told to the main
// window; the registry already kept there when there is one.
std::shared_ptr<app::work_resources::HandOverRegistry> install_hand_over_registry(
    platform::host::ManagedState& state, platform::Clock& clock = platform::real_clock());

}  // namespace nomvel::desktop
