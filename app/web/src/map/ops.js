// Group, share, copy and move operations of the map and the table. Each takes `call`
// (name, args) -> Promise and answers what the screen needs for its toast and its Undo,
// so the rules can be checked in Node with a recorded `call`.

export const GROUP_NAME_MAX = 60;

const pairOf = (p) => (Array.isArray(p) ? { a: p[0], b: p[1] } : { a: p.a, b: p.b });

// The group (list of project ids) that holds `id`.
export function groupOfProject(groups, id) {
  return groups.find((g) => g.includes(id)) || [id];
}

// The group's name: its stored row matched by any member, else the default with its number.
export function groupName(stored, members, t) {
  const row = (stored || []).find((g) => (g.projects || []).some((p) => members.includes(p)));
  if (row && row.name) return row.name;
  return t('map.group.default', { n: row ? row.number : 1 });
}

// Why a join of a into b is refused, or null.
export function joinRefusal(byId, groups, a, b) {
  const pa = byId.get(a), pb = byId.get(b);
  if (a === b || !pa || !pb || pa.private || pb.private) return 'map.cannotLink';
  if (groupOfProject(groups, a).includes(b)) return 'map.alreadyLinked';
  return null;
}

// Join: a leaves a group of several first, then is linked to b. Answers the undo steps.
export async function join(call, groups, a, b) {
  let left = { added: [], removed: [] };
  if (groupOfProject(groups, a).length > 1) left = (await call('leave_group', { id: a })) || left;
  await call('link_projects', { a, b });
  return { a, b, added: (left.added || []).map(pairOf), removed: (left.removed || []).map(pairOf) };
}

export async function undoJoin(call, done) {
  if (done.b != null) await call('unlink_projects', { a: done.a, b: done.b });
  for (const p of done.added) await call('unlink_projects', p);
  for (const p of done.removed) await call('link_projects', p);
}

export async function leave(call, a) {
  const left = (await call('leave_group', { id: a })) || {};
  return { a, b: null, added: (left.added || []).map(pairOf), removed: (left.removed || []).map(pairOf) };
}

// A rename is sent only when the trimmed text differs from the current name.
export function renameText(text, current) {
  const name = String(text || '').trim().slice(0, GROUP_NAME_MAX);
  return name && name !== current ? name : null;
}

// The share toast for an answer of share_ideas / share_chat.
export function shareToast(t, answer, names, draggedIdea) {
  if (!answer || answer.length === 0) return t('share.already');
  const ideas = new Set(answer.map((s) => s.memory_id)).size;
  if (ideas > 1) return t('share.doneMany', { n: ideas, names: names.join(', ') });
  if (draggedIdea && draggedIdea.name) return t('share.done', { name: draggedIdea.name });
  return t('share.doneOne');
}

const nameKey = (m) => String((m && m.name) || '').trim().toLowerCase();

// Copy the ideas into a project; answers the copies.
export async function copyTo(call, ideas, project) {
  return (await call('copy_ideas', { ids: ideas.map((m) => m.id), project })) || [];
}

export async function undoCopy(call, copies) {
  for (const c of copies) {
    await call('archive', { id: c.id });
    await call('delete_idea', { id: c.id });
  }
}

// Move: copy, then discard one source per copy made, matched by trimmed lower-cased name.
// A source whose copy was not made (the copy keeps only the first of two same-named
// ideas) stays live, so nothing is discarded without a live copy.
export async function moveTo(call, ideas, project) {
  const copies = await copyTo(call, ideas, project);
  const left = [...ideas];
  const discarded = [];
  for (const c of copies) {
    const k = left.findIndex((m) => nameKey(m) === nameKey(c));
    if (k < 0) continue;
    discarded.push(left[k]);
    left.splice(k, 1);
  }
  for (const m of discarded) await call('archive', { id: m.id });
  return { copies, discarded };
}

// Puts discarded ideas back by their earlier status, then deletes the copies.
export async function undoMove(call, done) {
  for (const m of done.discarded) {
    if (m.status === 'new') await call('propose', { id: m.id });
    else if (m.status === 'pinned') await call('set_pinned', { id: m.id, pinned: true });
    else await call('restore', { id: m.id });
  }
  await undoCopy(call, done.copies);
}
