// The sidebar's tab list beyond its rows: which tabs are the space's essentials (kept in the tree's first section),
// what the native tab menu may offer for a row, when a tab the window just opened should take the caret, and the
// new-tab button beside the address field. The rows themselves are drawn where the list's events arrive.
import { button } from './dom.js';

// The ids of the tabs kept as essentials: the tab nodes of the tree's first section.
export function essentialIds(nodes) {
  const kept = new Set();
  for (const node of nodes ?? []) {
    if (String(node?.section ?? '').toLowerCase() !== 'favorites') continue;
    if (node.kind?.type?.toLowerCase?.() === 'tab' && typeof node.kind.tab_id === 'string') kept.add(node.kind.tab_id);
  }
  return kept;
}

// The tabs in the order a person sees them: the essentials first, then the others, each keeping the tree's order.
export function orderedTabs(items) {
  const tabs = Array.isArray(items?.tabs) ? items.tabs : [];
  const kept = essentialIds(items?.nodes);
  return [...tabs.filter((tab) => kept.has(tab.id)), ...tabs.filter((tab) => !kept.has(tab.id))];
}

const capturing = (state) => state === 'active' || state === 'muted';

const isPage = (tab) => Boolean(tab?.url) && (tab.content ?? 'web') === 'web';

// What the native tab menu may offer for `tab` among `tabs` (in the order shown); the shell checks each choice again.
// `beside` is the tab in front, which a tab opened in a split view goes beside: not itself, and only a page.
export function tabMenuContext(tab, tabs, { essential = false, split = false, beside } = {}) {
  const at = tabs.findIndex((shown) => shown.id === tab.id);
  const page = isPage(tab);
  const capture = capturing(tab.capture?.camera) || capturing(tab.capture?.microphone) ? tab.capture.navigation_id : null;
  const besideOk = beside === undefined || (beside !== null && beside.id !== tab.id && isPage(beside));
  return {
    page,
    can_split: page && tabs.length > 1 && !split && besideOk,
    essential,
    others: tabs.length > 1,
    below: at >= 0 && at < tabs.length - 1,
    muted: Boolean(tab.audio?.muted),
    capture,
    media_only: false,
    can_sleep: false,
  };
}

// What the browser's own menu offers for the tab in front (none: an empty window): the page's entries while it shows
// a web page, split view while the tab could be shown beside another.
export function chromeMenuArguments(tab, tabs, { split = false } = {}) {
  if (!tab) return { page: false, canSplit: false };
  const context = tabMenuContext(tab, tabs, { split });
  return { page: context.page, canSplit: context.can_split };
}

// Follows the list's snapshots to tell when the person should find the caret in the address field: when the tab in
// front is one the window opened empty since the first snapshot, the first time it is in front and still empty. A
// new tab may be listed before it is made active, so each empty newcomer waits for its turn in front.
export function caretForNewTabs() {
  const seen = new Set();
  const waiting = new Set();
  let first = true;
  return (active, tabs) => {
    const present = new Set(tabs.map((tab) => tab.id));
    for (const id of [...seen]) if (!present.has(id)) seen.delete(id);
    for (const id of [...waiting]) if (!present.has(id)) waiting.delete(id);
    for (const tab of tabs) {
      if (!seen.has(tab.id) && !first && !tab.url) waiting.add(tab.id);
      seen.add(tab.id);
      if (tab.url) waiting.delete(tab.id);
    }
    first = false;
    if (!waiting.has(active)) return false;
    waiting.delete(active);
    return true;
  };
}

// What dropping the dragged tab `dragged` does, as the command to call and its arguments, or none: onto an essential
// it joins the essentials before that one; an essential dropped onto another tab leaves the essentials; onto a space
// of the row the tab moves to that space. The other tabs keep the order the shell gives them.
export const TAB_DRAG_TYPE = 'application/x-nomvel-tab';
export function tabDropCommand(dragged, target, kept) {
  if (!dragged || !target || dragged === target.tab) return null;
  if (target.space) return ['spaces_move_tab', { tab: dragged, space: target.space }];
  if (!target.tab) return null;
  if (kept.has(target.tab)) return ['tabs_set_essential', { id: dragged, essential: true, before: target.tab }];
  if (kept.has(dragged)) return ['tabs_set_essential', { id: dragged, essential: false, before: null }];
  return null;
}

// A row's drag as the shell hears of it. While the pointer is over the tab list, the shell is told where
// (`tab_drag_over` with the point, once per new point); once it leaves the list, that it left (no point). A row let go
// where nothing in the chrome took it and outside the list is a tab dropped at that point, in window coordinates
// (`tab_drop`): on a pane of the page it splits the window; where no pane is, the shell leaves it be. What a
// row, an essential or a space took stays theirs; a drag that ends inside the list drops nothing. Whether a page
// accepted the drag is not asked: a page's pane is a place the shell drops a tab on. `tell(name, args)` sends a
// command nobody waits for, `drop(args)` sends the drop.
export function tabRowDrag({ tell, drop }) {
  let drag = null;
  const finite = (point) => Number.isFinite(point?.x) && Number.isFinite(point?.y);
  const leave = () => {
    if (!drag?.over) return;
    drag.over = false;
    drag.told = null;
    tell('tab_drag_over', { x: null, y: null });
  };
  return {
    start(id) {
      drag = id ? { id, over: false, told: null, taken: false } : null;
    },
    // The pointer at `point` in the chrome, over the list or not.
    move(point, overList) {
      if (!drag || !finite(point)) return;
      if (!overList) return leave();
      drag.over = true;
      if (drag.told && drag.told.x === point.x && drag.told.y === point.y) return;
      drag.told = { x: point.x, y: point.y };
      tell('tab_drag_over', { x: point.x, y: point.y });
    },
    // The pointer left the chrome, for a page or another window.
    leave,
    // Something in the chrome took the row where it was let go.
    taken() {
      if (drag) drag.taken = true;
    },
    // Let go at `point` (the drag's end comes after what took it).
    end(point, overList) {
      if (!drag) return;
      const { id, taken } = drag;
      leave();
      drag = null;
      if (taken || overList || !finite(point)) return;
      drop({ id, x: point.x, y: point.y });
    },
  };
}

// The new-tab button in the address field's row; `call` runs a command and answers its failure's text or none.
// `canSplit()` says whether the tab in front could be shown beside another, for the button's menu.
export function mountNewTabButton(shell, { call, say, canSplit = () => false }) {
  const made = button('+', 'New tab', 'data-nomvel-new-tab-button');
  made.className = 'new-tab-button';
  made.addEventListener('click', () => call('tabs_open', {}).then((failure) => say(failure ? `New tab: ${failure}` : '')));
  // A right click offers what the button can add: a new tab, or split view with the tab in front.
  made.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    call('add_menu_popup', { x: event.clientX, y: event.clientY, canSplit: canSplit() })
      .then((failure) => say(failure ? `Add: ${failure}` : ''));
  });
  shell.append(made);
  return made;
}
