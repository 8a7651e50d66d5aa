// The elements the surfaces build, made one way: a control always has a type, and a name for assistive tools and
// the pointer's tooltip alike.
import { resultSource } from './text.js';

export function element(tag, className, text) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text !== undefined) made.textContent = text;
  return made;
}

// A button showing `text`, named `label` (its text when none), marked with the attribute `mark` when given.
export function button(text, label, mark) {
  const made = element('button', '', text);
  made.type = 'button';
  if (label) {
    made.setAttribute('aria-label', label);
    made.title = label;
  }
  if (mark) made.setAttribute(mark, '');
  return made;
}

// A page of the window's surfaces over the page area, hidden until shown, marked with `mark`: its header holds the
// heading `title` and the button that closes it, which calls `close()`.
export function surfacePage(className, mark, title, close, closeMark) {
  const page = element('section', className);
  page.hidden = true;
  page.setAttribute(mark, '');
  page.setAttribute('aria-label', title);
  page.tabIndex = -1;
  const header = element('header');
  const closeButton = button('\u00d7', `Close ${title.toLowerCase()}`, closeMark);
  closeButton.addEventListener('click', () => close());
  header.append(element('h1', '', title), closeButton);
  page.append(header);
  return { page, header, closeButton };
}

// A form of one field and the button that sends it (Enter in the field sends it too), marked with `mark`.
export function fieldForm(className, field, text, mark) {
  const form = element('form', className);
  const submit = element('button', '', text);
  submit.type = 'submit';
  if (mark) submit.setAttribute(mark, '');
  form.append(field, submit);
  return { form, submit };
}

// A field of `type` named and hinted by `label`.
export function input(type, label, mark) {
  const made = document.createElement('input');
  made.type = type;
  made.setAttribute('aria-label', label);
  made.placeholder = label;
  if (mark) made.setAttribute(mark, '');
  return made;
}

// A row of search results, the launcher's and the new-tab page's alike: the title, its detail, and where it comes
// from (an open tab, a bookmark, the history), which `choose` takes on a click.
export function resultRow(result, choose) {
  const row = element('li', '', result.detail ? `${result.title} (${result.detail})` : result.title);
  row.dataset.nomvelResultKind = result.kind ?? '';
  const word = resultSource(result.kind);
  if (word) row.append(element('span', 'result-kind', ` \u2014 ${word}`));
  row.addEventListener('click', () => choose(result));
  return row;
}
