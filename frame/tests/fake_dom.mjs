// Just enough of the document for the surfaces the tests mount: elements with children, attributes and listeners,
// found again by the attribute that marks them.
export class FakeNode {
  constructor(tag) {
    Object.assign(this, {
      tag, textContent: '', hidden: false, disabled: false, checked: false, value: '', attributes: {}, children: [], dataset: {},
      style: {},
    });
    this.listeners = {};
  }
  setAttribute(name, value) { this.attributes[name] = value; }
  hasAttribute(name) { return name in this.attributes; }
  addEventListener(name, handler) { (this.listeners[name] ??= []).push(handler); }
  adopt(nodes) {
    for (const node of nodes) if (node instanceof FakeNode) node.parent = this;
    return nodes;
  }
  append(...nodes) { this.children.push(...this.adopt(nodes)); }
  prepend(...nodes) { this.children.unshift(...this.adopt(nodes)); }
  replaceChildren(...nodes) { this.children = this.adopt(nodes); }
  after() {}
  replaceWith(node) {
    const siblings = this.parent?.children ?? [];
    const at = siblings.indexOf(this);
    if (at >= 0) siblings[at] = this.parent.adopt([node])[0];
  }
  querySelector() { return null; }
  focus() {}
  contains(node) { return node === this || this.children.some((child) => child instanceof FakeNode && child.contains(node)); }
  fire(name, event = {}) { for (const handler of this.listeners[name] ?? []) handler({ type: name, ...event }); }
  click() { this.fire('click'); }
  all(mark) {
    const found = mark in this.attributes ? [this] : [];
    return found.concat(...this.children.filter((child) => child instanceof FakeNode).map((child) => child.all(mark)));
  }
}

// The fake document for the length of one test; the answer takes it away again.
export function fakeDocument() {
  globalThis.document = {
    createElement: (tag) => new FakeNode(tag),
    createTextNode: (text) => Object.assign(new FakeNode('#text'), { textContent: text }),
  };
  return () => delete globalThis.document;
}

export const settled = () => new Promise((done) => setImmediate(done));
