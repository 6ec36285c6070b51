import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke, listen } from './bridge.js';
import './style.css';

const EVENTS = ['usage-updated', 'update-ready', 'plugin-updated'];

function show(value) {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function Console() {
  const [name, setName] = useState('app_info');
  const [args, setArgs] = useState('{}');
  const [answer, setAnswer] = useState(null);
  const [busy, setBusy] = useState(false);

  const run = async (e) => {
    e.preventDefault();
    let parsed;
    try {
      parsed = JSON.parse(args || '{}');
    } catch (err) {
      setAnswer({ ok: false, text: 'Arguments are not JSON: ' + err.message });
      return;
    }
    setBusy(true);
    try {
      setAnswer({ ok: true, text: show(await invoke(name.trim(), parsed)) });
    } catch (err) {
      setAnswer({ ok: false, text: show(err) });
    } finally {
      setBusy(false);
    }
  };

  return html`
    <form class="card" onSubmit=${run}>
      <label>Command <input id="command" aria-label="Command" value=${name}
        onInput=${(e) => setName(e.currentTarget.value)} /></label>
      <label>Arguments <textarea id="args" aria-label="Arguments" rows="3"
        value=${args} onInput=${(e) => setArgs(e.currentTarget.value)}></textarea></label>
      <button id="invoke" type="submit" disabled=${busy}>Invoke</button>
      <output id="answer" aria-label="Answer" data-state=${answer ? (answer.ok ? 'ok' : 'error') : 'none'}
        class=${answer && !answer.ok ? 'error' : ''}>${answer ? answer.text : ''}</output>
    </form>`;
}

function EventLog() {
  const [lines, setLines] = useState([]);
  useEffect(() => {
    const stops = EVENTS.map((event) =>
      listen(event, (payload) => setLines((old) => [...old.slice(-49), event + ' ' + show(payload)])));
    return () => stops.forEach((stop) => stop());
  }, []);
  return html`
    <section class="card">
      <h2>Events</h2>
      <ol id="events" aria-label="Events">${lines.map((line) => html`<li>${line}</li>`)}</ol>
    </section>`;
}

function App() {
  const [marker, setMarker] = useState('…');
  useEffect(() => {
    invoke('change_marker').then((v) => setMarker(show(v)), (err) => setMarker(show(err)));
  }, []);
  return html`
    <main>
      <h1>Noverra</h1>
      <p>Change marker: <span id="marker">${marker}</span></p>
      <${Console} />
      <${EventLog} />
    </main>`;
}

render(html`<${App} />`, document.getElementById('app'));
