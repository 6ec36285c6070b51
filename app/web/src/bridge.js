// The page's only way to the app: invoke(name, args) and listen(event, cb).
//
// Two transports, chosen once at start:
// - window: the app's window defines window.__NOVERRA__ before any page script runs;
// - devhost: the test host writes its key into <meta name="noverra-key"> and serves
//   POST /invoke/<name> (header X-Noverra-Key, body the JSON arguments or none for {}; 200 with the
//   JSON answer, any other status with {"error": text}) and GET /events?key=<key>
//   (server-sent events: the event's name, its JSON payload as data).
// The same bundle runs in both.

function windowTransport(host) {
  return { invoke: host.invoke, listen: host.listen };
}

function httpTransport(key) {
  let source = null;
  const listeners = new Map();
  const subscribe = (event) => {
    source = source || new EventSource('/events?key=' + encodeURIComponent(key));
    source.addEventListener(event, (e) => {
      let payload = null;
      try { payload = JSON.parse(e.data); } catch { return; }
      for (const cb of listeners.get(event) || []) cb(payload);
    });
  };
  return {
    async invoke(name, args) {
      // A call without arguments (the change-marker poll) sends no body: the host
      // reads that as {}, and the browser sets up no upload for it.
      const bare = args === undefined || (args !== null && typeof args === 'object' && !Array.isArray(args) && Object.keys(args).length === 0);
      let res;
      try {
        res = await fetch('/invoke/' + encodeURIComponent(name), bare
          ? { method: 'POST', headers: { 'X-Noverra-Key': key } }
          : {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Noverra-Key': key },
            body: JSON.stringify(args),
          });
      } catch (e) {
        throw String(e && e.message ? e.message : e);
      }
      const text = await res.text();
      if (res.ok) return JSON.parse(text);
      let error = text;
      try { error = JSON.parse(text).error ?? text; } catch { /* the text as it is */ }
      throw String(error);
    },
    listen(event, cb) {
      if (!listeners.has(event)) {
        listeners.set(event, new Set());
        subscribe(event);
      }
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
  };
}

function missingTransport() {
  const fail = () => Promise.reject('The app is not reachable from this page');
  return { invoke: fail, listen: () => () => {} };
}

function chooseTransport() {
  if (typeof window !== 'undefined' && window.__NOVERRA__) return windowTransport(window.__NOVERRA__);
  const meta = typeof document !== 'undefined' && document.querySelector('meta[name="noverra-key"]');
  if (meta && meta.content) return httpTransport(meta.content);
  return missingTransport();
}

const transport = chooseTransport();

// Resolves with the command's JSON answer; rejects with the error text.
export function invoke(name, args = {}) {
  return transport.invoke(name, args);
}

// Calls cb(payload) for each `event` from the app; returns a function that stops it.
export function listen(event, cb) {
  return transport.listen(event, cb);
}
