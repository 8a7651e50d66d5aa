// The elements the surfaces build, made one way: a control always has a type, and a name for assistive tools and
// the pointer's tooltip alike.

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

// A field of `type` named and hinted by `label`.
export function input(type, label, mark) {
  const made = document.createElement('input');
  made.type = type;
  made.setAttribute('aria-label', label);
  made.placeholder = label;
  if (mark) made.setAttribute(mark, '');
  return made;
}
