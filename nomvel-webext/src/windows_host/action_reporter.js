'use strict';
// In the extension's service worker: tells the host page each time the extension changes its toolbar action, and
// keeps the icons it set, which the action API cannot read back.
(() => {
  const api = globalThis.chrome;
  const action = api && api.action;
  if (!action || !api.runtime) return;
  const kMaxIconKeys = 128;
  const kMaxIconSide = 128;
  const kMaxIconValues = 65536;
  const kMaxIconPathLength = 2048;
  const kAllTabs = -1;
  const icons = new Map();

  const sized = (value, sizes) => {
    if (!value || typeof value !== 'object') return undefined;
    for (const size of sizes)
      if (value[size] !== undefined) return value[size];
    return undefined;
  };
  const iconOf = (details) => {
    const data = details.imageData;
    const image = data && typeof data === 'object' && data.data ? data : sized(data, [32, 16]);
    if (image && image.data && Number.isInteger(image.width) && Number.isInteger(image.height) &&
        image.width <= kMaxIconSide && image.height <= kMaxIconSide && image.data.length <= kMaxIconValues) {
      return {width: image.width, height: image.height, data: Array.from(image.data)};
    }
    const path = typeof details.path === 'string' ? details.path : sized(details.path, [32, 16]);
    if (typeof path === 'string' && path.length < kMaxIconPathLength) return {path};
    return null;
  };
  const recordIcon = (details) => {
    if (!details || typeof details !== 'object') return;
    const icon = iconOf(details);
    if (icon === null) return;
    const key = Number.isInteger(details.tabId) ? details.tabId : kAllTabs;
    if (!icons.has(key) && icons.size >= kMaxIconKeys) icons.delete(icons.keys().next().value);
    icons.set(key, icon);
  };
  const notify = () => {
    try {
      const sent = api.runtime.sendMessage({__nomvelActionChanged: true});
      if (sent && typeof sent.catch === 'function') sent.catch(() => {});
    } catch (e) {
    }
  };

  for (const name of ['setTitle', 'setBadgeText', 'setIcon', 'setPopup', 'enable', 'disable']) {
    const wrapped = action[name];
    if (typeof wrapped !== 'function') continue;
    action[name] = function(...args) {
      const report = () => {
        if (name === 'setIcon') recordIcon(args[0]);
        notify();
      };
      const result = wrapped.apply(action, args);
      if (result && typeof result.then === 'function')
        result.then(report, () => {});
      else
        report();
      return result;
    };
  }

  api.runtime.onMessage.addListener((message, sender, reply) => {
    if (!message || message.__nomvelActionSnapshot !== true) return;
    if (!sender || sender.id !== api.runtime.id) return;
    const own = Number.isInteger(message.tabId) ? icons.get(message.tabId) : undefined;
    let perTabIcons = false;
    for (const key of icons.keys()) {
      if (key !== kAllTabs) {
        perTabIcons = true;
        break;
      }
    }
    reply({icon: own ?? icons.get(kAllTabs) ?? null, perTabIcons});
  });
})();
