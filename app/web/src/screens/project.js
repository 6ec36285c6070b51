// The project page: head with topics, the private switch, New idea and Remove; tabs for
// review, ideas by type, shared, chats and the briefing.
import { useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { go, state, t } from '../state.js';
import { useData, View } from '../ui/data.js';
import { act } from '../ui/toast.js';
import { Switch } from '../ui/controls.js';
import { useTabs } from '../ui/tabs.js';
import { ReviewList } from '../ui/review.js';
import { IdeaList, newIdea, openIdea, ideaName, nameClass } from '../ui/idea.js';
import { RemovalDialog } from './removed.js';
import { formatDateTime, relativeTime, formatNumber } from '../i18n/index.js';

const TYPE_ORDER = ['feedback', 'user', 'project', 'reference'];

function Topics({ p }) {
  const [text, setText] = useState('');
  const save = (topics) => act((call) => call('set_project_topics', { id: p.id, topics }));
  const add = () => {
    const v = text.trim();
    setText('');
    if (v && !p.topics.includes(v)) save([...p.topics, v]);
  };
  return html`
    <div class="chips" role="group" aria-label=${t('project.topics')}>
      ${p.topics.map((x) => html`<span class="chip">${'# ' + x}
        <button type="button" class="icon" aria-label=${t('common.close') + ' # ' + x} onClick=${() => save(p.topics.filter((y) => y !== x))}>×</button></span>`)}
      <input class="topic-add" aria-label=${t('project.addTopic')} placeholder=${'+ ' + t('project.addTopic')} value=${text}
        onInput=${(e) => setText(e.target.value)} onKeyDown=${(e) => { if (e.key === 'Enter') { e.preventDefault(); add(); } }} onBlur=${add} />
    </div>`;
}

function Shared({ d }) {
  const p = d.project;
  const others = ((state.overview && state.overview.projects) || [])
    .filter((x) => x.id !== p.id && !x.private && !d.connected.some((c) => c.id === x.id));
  return html`
    <section aria-label=${t('project.card.shares')}><h3>${t('project.card.shares')}</h3>
      ${p.private ? html`<p class="muted">${t('project.card.private')}</p>` : html`
        ${d.connected.length ? html`<ul class="plain">${d.connected.map((c) => html`<li>${c.name}</li>`)}</ul>
          <button type="button" class="small" onClick=${() => act((call) => call('leave_group', { id: p.id }), { ok: t('project.card.unlinked') })}>${t('project.card.unlink')}</button>`
          : html`<p class="muted">${t('project.card.none')}</p>`}
        ${others.length > 0 && html`<select aria-label=${t('project.card.connect')}
          onChange=${(e) => { const v = Number(e.target.value); e.target.value = ''; if (v) act((call) => call('link_projects', { a: p.id, b: v }), { ok: t('project.connected') }); }}>
          <option value="">${t('project.card.connect')}</option>${others.map((x) => html`<option value=${String(x.id)}>${x.name}</option>`)}</select>`}`}
    </section>
    <section aria-label=${t('project.card.sharedIn')}><h3>${t('project.card.sharedIn')} <span class="count">${d.shared_with.length}</span></h3>
      ${d.shared_with.length ? html`<ul class="plain">${d.shared_with.map((m) => html`
        <li class="row"><button type="button" class=${nameClass(m, 'link grow')} onClick=${() => openIdea(m.id)}>${ideaName(m)}</button><span class="muted">${m.project_name}</span>
          <button type="button" class="small" onClick=${() => act((call) => call('unshare', { shares: [{ memory_id: m.id, project_id: p.id }] }), { ok: t('share.undone') })}>${t('idea.unshare')}</button></li>`)}</ul>`
        : html`<p class="empty">${t('project.sharedWithEmpty')}</p>`}
    </section>
    <section aria-label=${t('project.shared')}><h3>${t('project.shared')} <span class="count">${d.shared_in.length}</span></h3>
      ${d.shared_in.length ? html`<${IdeaList} ideas=${d.shared_in} />`
        : html`<p class="empty">${t('project.sharedEmpty')}</p>`}
    </section>`;
}

function Sessions({ d }) {
  const [removing, setRemoving] = useState(null);
  if (!d.sessions.length) return html`<p class="empty">${t('project.sessionsEmpty')}</p>`;
  return html`
    <table class="sessions"><tbody>${d.sessions.map((c) => html`
      <tr data-session=${c.id}><td><strong>${c.title}</strong><br /><small class="muted">${formatDateTime(state.lang, new Date(c.started_at))} · ${relativeTime(state.lang, c.started_at)}</small>
        ${!c.ended_at && html` <span class="pill">${t('project.session.open')}</span>`}</td>
      <td>${c.saved} ${t('project.session.saved')}</td><td>${c.used} ${t('project.session.used')}</td>
      <td><button type="button" class="small" aria-label=${t('remove.chat.hint') + ': ' + c.title}
        onClick=${() => setRemoving(c)}>${t('remove.action')}</button></td></tr>`)}</tbody></table>
    ${removing && html`<${RemovalDialog} kind="chat" id=${removing.id} title=${removing.title} onClose=${() => setRemoving(null)} />`}`;
}

function Briefing({ b }) {
  const width = Math.min(100, (b.chars / 10000) * 100);
  return html`
    <p class="muted">${t('project.briefing.hint')}</p>
    <p class="brief-stats">${t('project.briefing.stats', { chars: formatNumber(state.lang, b.chars), tokens: formatNumber(state.lang, b.tokens), included: b.included })}
      ${b.omitted > 0 && html` · ${t('project.briefing.omitted', { n: b.omitted })}`}</p>
    <div class="brief-bar" role="img" aria-label=${Math.round(width) + '%'}><span style=${`width:${width}%`}></span></div>
    <pre class="briefing-text">${b.text}</pre>`;
}

function Page({ d }) {
  const p = d.project;
  const [tab, setTab] = useState(d.proposed.length ? 'review' : 'memories');
  const tablist = useTabs(tab, setTab);
  const [removing, setRemoving] = useState(false);
  const byType = TYPE_ORDER.map((ty) => [ty, d.memories.filter((m) => m.type === ty)]).filter(([, l]) => l.length);
  const tabs = [
    ['review', t('project.review'), d.proposed.length],
    ['memories', t('project.memories'), d.memories.length],
    ['shared', t('project.sharedTab'), d.connected.length + d.shared_with.length + d.shared_in.length],
    ['sessions', t('project.sessions'), d.sessions.length],
    ['briefing', t('project.briefing'), null],
  ];
  return html`
    <header class="screen-head stack">
      <div class="row"><h1 class="grow">${p.private ? '🔒 ' : ''}${p.name}</h1>
        <button type="button" class="primary" onClick=${() => newIdea(p.id)}>${t('project.newMemory')}</button>
        <button type="button" title=${t('remove.project.hint')} onClick=${() => setRemoving(true)}>${t('remove.action')}</button></div>
      <p class="muted small"><code>${p.root}</code></p>
      <${Topics} p=${p} />
      <${Switch} label=${t('project.private')} hint=${t('project.privateHint')} checked=${p.private}
        onChange=${(v) => act((call) => call('set_project_private', { id: p.id, private: v }))} />
    </header>
    <div class="tabs" ...${tablist.list}>${tabs.map(([k, label, n]) => html`
      <button class=${'tab' + (tab === k ? ' on' : '')} ...${tablist.tab(k)}>${label}${n != null ? html` <span class="count">${n}</span>` : ''}</button>`)}</div>
    <div ...${tablist.panel}>
      ${tab === 'review' && (d.proposed.length ? html`<${ReviewList} ideas=${d.proposed} titles=${d.chat_titles} allProjects=${false} />`
        : html`<p class="empty">${t('project.reviewEmpty')}</p>`)}
      ${tab === 'memories' && (byType.length ? byType.map(([ty, l]) => html`
        <section aria-label=${t('type.' + ty)}><h3>${t('type.' + ty)} <span class="count">${l.length}</span></h3>
          <${IdeaList} ideas=${l} hideScope=${true} /></section>`)
        : html`<p class="empty">${t('project.empty')}</p>`)}
      ${tab === 'shared' && html`<${Shared} d=${d} />`}
      ${tab === 'sessions' && html`<${Sessions} d=${d} />`}
      ${tab === 'briefing' && html`<${Briefing} b=${d.briefing} />`}
    </div>
    ${removing && html`<${RemovalDialog} kind="project" id=${p.id} title=${p.name} onClose=${() => setRemoving(false)} />`}`;
}

export function ProjectScreen({ id }) {
  const res = useData('project_detail', { id });
  return html`
    <div class="screen">
      <${View} result=${res}>${(d) => html`<${Page} d=${d} />`}</${View}>
      ${res.error && html`<button type="button" class="link" onClick=${() => go('map')}>${t('project.backToMap')}</button>`}
    </div>`;
}
