'use strict';
// Loaded first by the extension's service worker. The engine creates native tabs for chrome.tabs.create but may
// leave the created tab out of its answer, and a toolbar click reaches the extension only through its host page:
// this relays both, and never throws into the extension's own code.
(() => {
  const api = globalThis.chrome;
  if (!api || !api.runtime) return;
  const kCreateTimeoutMs = 15000;
  const messageOf = (error) => String(error && error.message ? error.message : error);

  const tabs = api.tabs;
  if (tabs && typeof tabs.create === 'function' && tabs.onCreated) {
    const nativeCreate = tabs.create.bind(tabs);
    const root = api.runtime.getURL('/');
    const resolve = (url) => {
      if (typeof url !== 'string') return null;
      try {
        return new URL(url, root).href;
      } catch (e) {
        return null;
      }
    };
    const pending = [];
    let listening = false;
    // A tab the person opened meanwhile must not pass for the extension's: a known address that differs is never
    // taken, an unknown one only when no request's address matches.
    const onCreated = (tab) => {
      if (!tab || !Number.isInteger(tab.id)) return;
      const address = resolve(tab.pendingUrl) ?? resolve(tab.url);
      const open = pending.filter((request) => request.tab === null);
      const chosen = open.find((request) => request.url !== null && address !== null && request.url === address) ??
          open.find((request) => request.url === null || address === null);
      if (!chosen) return;
      chosen.tab = tab;
      chosen.settle();
    };
    const end = (request) => {
      const at = pending.indexOf(request);
      if (at >= 0) pending.splice(at, 1);
      clearTimeout(request.timer);
      if (listening && pending.length === 0) {
        listening = false;
        tabs.onCreated.removeListener(onCreated);
      }
    };
    const create = (properties) => new Promise((succeed, fail) => {
      const request = {url: resolve(properties && properties.url), tab: null, nativeDone: false, ended: false};
      request.settle = () => {
        if (request.ended || !request.nativeDone || request.tab === null) return;
        request.ended = true;
        end(request);
        succeed(request.tab);
      };
      request.fail = (message) => {
        if (request.ended) return;
        request.ended = true;
        end(request);
        fail(new Error(message));
      };
      pending.push(request);
      if (!listening) {
        listening = true;
        tabs.onCreated.addListener(onCreated);
      }
      request.timer = setTimeout(() => request.fail('Native tab creation timed out'), kCreateTimeoutMs);
      try {
        nativeCreate(properties, (tab) => {
          const error = api.runtime.lastError;
          if (error) return request.fail(messageOf(error));
          request.nativeDone = true;
          if (tab && Number.isInteger(tab.id)) request.tab = tab;
          request.settle();
        });
      } catch (e) {
        request.fail(messageOf(e));
      }
    });
    // The callback form reports a failure the platform's way: no argument, the error in chrome.runtime.lastError
    // for the callback's duration only.
    const withLastError = (message, callback) => {
      const previous = Object.getOwnPropertyDescriptor(api.runtime, 'lastError');
      let set = false;
      try {
        Object.defineProperty(api.runtime, 'lastError', {value: {message}, configurable: true, writable: true});
        set = true;
      } catch (e) {
      }
      try {
        callback();
      } finally {
        if (set) {
          try {
            if (previous)
              Object.defineProperty(api.runtime, 'lastError', previous);
            else
              delete api.runtime.lastError;
          } catch (e) {
          }
        }
      }
    };
    tabs.create = function(properties, callback) {
      const promise = create(properties);
      if (typeof callback !== 'function') return promise;
      promise.then(
          (tab) => callback(tab),
          (error) => withLastError(messageOf(error), callback),
      );
    };
  }

  const action = api.action;
  if (action && action.onClicked && typeof action.onClicked.addListener === 'function') {
    const clicked = action.onClicked;
    const listeners = new Set();
    const addListener = clicked.addListener.bind(clicked);
    const removeListener = clicked.removeListener.bind(clicked);
    clicked.addListener = function(listener) {
      if (typeof listener === 'function') listeners.add(listener);
      return addListener(listener);
    };
    clicked.removeListener = function(listener) {
      listeners.delete(listener);
      return removeListener(listener);
    };
    const hostPage = api.runtime.getURL('/nomvel-windows-host/host.html');
    api.runtime.onMessage.addListener((message, sender, reply) => {
      if (!message || message.__nomvelActionClick !== true || !Number.isInteger(message.tabId)) return;
      if (!sender || sender.id !== api.runtime.id || sender.url !== hostPage) return;
      (async () => {
        const tab = await api.tabs.get(message.tabId);
        const [enabled, popup] = await Promise.all([
          action.isEnabled(message.tabId),
          action.getPopup({tabId: message.tabId}),
        ]);
        // The action the person clicked was one that opens no popup: anything else is a state that moved on.
        if (!enabled || popup) throw new Error('Action changed before click');
        for (const listener of [...listeners]) {
          try {
            listener(tab);
          } catch (e) {
          }
        }
        return {dispatched: true};
      })().then(reply, (error) => reply({error: messageOf(error)}));
      return true;
    });
  }
})();
