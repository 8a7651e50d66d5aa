'use strict';
// The host page, in the hidden view the engine keeps for the extension: reports the toolbar action of the browser
// window the engine bound it to, and passes the engine's clicks to the service worker.
(() => {
  const post = (message) => {
    try {
      window.chrome.webview.postMessage(JSON.stringify(message));
    } catch (e) {
    }
  };
  const api = window.chrome;
  const kSide = 32;
  const kMaxIconFileBytes = 1048576;
  const kMaxIconSide = 128;
  const root = api.runtime.getURL('/');
  const origin = new URL(root).origin;
  let manifest = {};
  try {
    manifest = api.runtime.getManifest() || {};
  } catch (e) {
  }

  let bound = null;
  let running = false;
  let queued = false;
  let decodedPath = null;
  let decodedPixels = null;
  let iconDirty = true;
  let lastIconTab = null;
  let perTabIcons = false;
  let lastPixels = null;
  let failedReads = 0;

  // Cut by code points, so that no half of a surrogate pair is sent.
  const cut = (value, limit) => {
    const text = typeof value === 'string' ? value : String(value ?? '');
    return text.length <= limit ? text : Array.from(text).slice(0, limit).join('');
  };
  const messageOf = (error) => String(error && error.message ? error.message : error);
  const pathOf = (value) => {
    if (typeof value === 'string') return value;
    if (value && typeof value === 'object') {
      for (const size of ['32', '48', '16'])
        if (typeof value[size] === 'string') return value[size];
    }
    return null;
  };
  const manifestIconPath = () => pathOf(manifest.action && manifest.action.default_icon) ?? pathOf(manifest.icons);

  const canvas = new OffscreenCanvas(kSide, kSide);
  const context = canvas.getContext('2d', {willReadFrequently: true});
  const pixelsOf = (source) => {
    context.clearRect(0, 0, kSide, kSide);
    context.drawImage(source, 0, 0, kSide, kSide);
    return Array.from(context.getImageData(0, 0, kSide, kSide).data);
  };
  const decodePath = async (path) => {
    const address = new URL(path, root);
    // Only the extension's own files: an icon path must not make this page fetch from anywhere else.
    if (address.origin !== origin) throw new Error('The icon is not the extension\'s own');
    if (address.href === decodedPath) return decodedPixels;
    const response = await fetch(address.href);
    if (!response.ok) throw new Error('The icon could not be read');
    const length = Number(response.headers.get('content-length'));
    if (length > kMaxIconFileBytes) throw new Error('The icon is too large');
    const blob = await response.blob();
    if (blob.size > kMaxIconFileBytes) throw new Error('The icon is too large');
    const pixels = pixelsOf(await createImageBitmap(blob));
    decodedPath = address.href;
    decodedPixels = pixels;
    return pixels;
  };
  const rasterise = async (icon) => {
    if (icon && Number.isInteger(icon.width) && Number.isInteger(icon.height) && icon.width >= 1 &&
        icon.width <= kMaxIconSide && icon.height >= 1 && icon.height <= kMaxIconSide && Array.isArray(icon.data) &&
        icon.data.length === icon.width * icon.height * 4) {
      const image = new ImageData(new Uint8ClampedArray(icon.data), icon.width, icon.height);
      return pixelsOf(await createImageBitmap(image));
    }
    const path = (icon && typeof icon.path === 'string' ? icon.path : null) ?? manifestIconPath();
    return path === null ? null : decodePath(path);
  };
  // A failed snapshot still sends the manifest's icon, and counts as a failed read.
  const readIcon = async (tabId) => {
    let failed = false;
    let snapshot = null;
    try {
      const answer = await api.runtime.sendMessage({__nomvelActionSnapshot: true, tabId});
      if (!answer || typeof answer !== 'object') throw new Error('No icon snapshot');
      snapshot = answer;
      perTabIcons = answer.perTabIcons === true;
    } catch (e) {
      failed = true;
    }
    lastIconTab = tabId;
    let pixels = null;
    try {
      pixels = await rasterise(snapshot ? snapshot.icon : null);
    } catch (e) {
      failed = true;
    }
    return {pixels, failed};
  };
  // A broken icon is retried once, not on every refresh.
  const countRead = (failed) => {
    if (!failed) {
      failedReads = 0;
      return;
    }
    failedReads += 1;
    if (failedReads < 2) iconDirty = true;
  };

  const refreshOnce = async () => {
    // Sent back with the result, so that the engine can tell a result for a window it no longer binds.
    const windowId = bound;
    try {
      const tabs = await api.tabs.query({windowId});
      if (tabs.length !== 1 || !Number.isInteger(tabs[0].id)) throw new Error('Human controller identity unavailable');
      const tabId = tabs[0].id;
      const wanted = iconDirty || (perTabIcons && tabId !== lastIconTab);
      iconDirty = false;
      const [title, badge, popup, enabled, icon] = await Promise.all([
        api.action.getTitle({tabId}),
        api.action.getBadgeText({tabId}),
        api.action.getPopup({tabId}),
        api.action.isEnabled(tabId),
        wanted ? readIcon(tabId) : null,
      ]);
      if (icon) {
        countRead(icon.failed);
        lastPixels = icon.pixels;
      }
      post({
        kind: 'action',
        windowId,
        tabId,
        title: cut(title || manifest.name || '', 256),
        badge: cut(badge, 32),
        popup: cut(popup, 2048),
        enabled: enabled === true,
        icon: lastPixels,
      });
    } catch (error) {
      countRead(true);
      post({kind: 'action-error', windowId, error: cut(messageOf(error), 256)});
    }
  };
  const refresh = async () => {
    if (!api.action || bound === null) return;
    if (running) {
      queued = true;
      return;
    }
    running = true;
    try {
      do {
        queued = false;
        await refreshOnce();
      } while (queued);
    } finally {
      running = false;
    }
  };

  post({kind: 'ready'});
  window.__nomvelRefresh = (windowId) => {
    if (!Number.isInteger(windowId)) return;
    bound = windowId;
    refresh();
  };
  window.__nomvelClick = (tabId) => {
    if (!Number.isInteger(tabId)) return;
    Promise.resolve()
        .then(() => api.runtime.sendMessage({__nomvelActionClick: true, tabId}))
        .catch(() => {})
        .finally(() => refresh());
  };
  api.runtime.onMessage.addListener((message, sender) => {
    if (!message || message.__nomvelActionChanged !== true || !sender || sender.id !== api.runtime.id) return;
    iconDirty = true;
    refresh();
  });
})();
