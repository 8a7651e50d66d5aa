#pragma once
// Who may call each asynchronous command of the media, password, page-assist, extension, Work and system pages, and
// the name its admission and refusal line go under. Most commands admit under their own name; the hand-over, site
// list, screenshot list and memories commands share one name per group, so a page that keeps calling one group from
// the wrong window spends one name's lines, not six. The admission of a command's future reads this table, so a body
// cannot name a set or a name of its own for a command listed here.

#include <span>
#include <string_view>

#include "nomvel/desktop/caller_admission.hpp"

namespace nomvel::desktop {

struct AsyncCommandRow {
  std::string_view name;
  InvokeCallerSet callers = InvokeCallerSet::BrowserWindows;
  std::string_view admission;
};

// The 58 rows, in the order the pages list them.
std::span<const AsyncCommandRow> async_command_rows();
// The command's row; null for a command outside the table.
const AsyncCommandRow* async_command_row(std::string_view command);
// The row's admission name, else the command's own.
std::string_view command_admission_name(std::string_view command);

}  // namespace nomvel::desktop
