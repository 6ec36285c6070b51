// The chat picker: past chats without ideas, for Claude Code to propose ideas from in the
// next session. A list for the onboarding wizard and a dialog for the map.
import { useEffect, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { state, t } from '../state.js';
import { relativeTime } from '../i18n/index.js';
import { Spinner, ErrorBox } from './data.js';
import { Dialog } from './dialog.js';
import { act, toast } from './toast.js';

export const PICK_LIMIT = 12;

// The chats already asked are picked; else the first `first` of the list.
export function preselectChats(list, first = 0) {
  const asked = list.filter((c) => c.asked).map((c) => c.id);
  return asked.length ? asked : list.slice(0, first).map((c) => c.id);
}

export function useRecentChats(first, setPicked) {
  const [chats, setChats] = useState(null);
  useEffect(() => {
    invoke('recent_chats', { limit: PICK_LIMIT }).then((list) => {
      setChats(list);
      setPicked(preselectChats(list, first));
    }, (err) => setChats({ error: String(err) }));
  }, []);
  return chats;
}

export function ChatPickList({ chats, picked, setPicked }) {
  if (!chats) return html`<${Spinner} />`;
  if (chats.error) return html`<${ErrorBox} error=${chats.error} />`;
  if (!chats.length) return html`<p class="empty">${t('pick.empty')}</p>`;
  const toggle = (id) => setPicked(picked.includes(id) ? picked.filter((x) => x !== id) : [...picked, id]);
  return html`<ul class="plain pick-list" aria-label=${t('pick.title')}>
    ${chats.map((c) => html`<li key=${c.id}><label class="pick-row" data-pick-chat=${c.id}>
      <input type="checkbox" checked=${picked.includes(c.id)} onChange=${() => toggle(c.id)} />
      <span class="grow">${c.title}</span>
      <small class="hint pick-project">${c.private ? html`<span role="img" aria-label=${t('table.private')}>🔒 </span>` : ''}${c.project}</small>
      <small class="hint pick-when">${c.last_active_at ? relativeTime(state.lang, c.last_active_at) : ''}</small>
      ${c.asked && html`<small class="pill">${t('pick.queued')}</small>`}
    </label></li>`)}
  </ul>`;
}

export function confirmText(n) {
  if (n === 0) return t('pick.confirmNone');
  return n === 1 ? t('pick.confirmOne') : t('pick.confirm', { n });
}

export function ChatPickerDialog({ onClose }) {
  const [picked, setPicked] = useState([]);
  const chats = useRecentChats(0, setPicked);
  const list = Array.isArray(chats) ? chats : [];
  const queued = list.some((c) => c.asked);
  const confirm = () => act((call) => call('ask_chat_ideas', { ids: picked })).then(({ result }) => {
    if (result == null) return;
    toast(result > 0 ? t('pick.done', { n: result }) : t('pick.cleared'));
    onClose();
  });
  return html`
    <${Dialog} title=${t('pick.title')} onClose=${onClose} wide=${true}>
      <p>${t('pick.body')}</p>
      <${ChatPickList} chats=${chats} picked=${picked} setPicked=${setPicked} />
      <div class="row end">
        <button type="button" onClick=${onClose}>${t('common.cancel')}</button>
        <button type="button" class="primary" disabled=${!picked.length && !queued} onClick=${confirm}>${confirmText(picked.length)}</button>
      </div>
    </${Dialog}>`;
}
