// Group and share actions with their toasts and Undo, shared by the map's drops, the
// table's menus and the chat panel.
import { t } from '../state.js';
import { act, toast } from '../ui/toast.js';
import { groupOfProject, joinRefusal, join, undoJoin, leave, shareToast } from './ops.js';

const undoGroup = (done) => ({
  action: { label: t('common.undo'), run: () => act((call) => undoJoin(call, done), { ok: t('share.undone') }) },
});

// Joins project a to b's group; answers the refusal's text key, or null.
export function joinProjects({ byId, groups, nameOf }, a, b) {
  const why = joinRefusal(byId, groups, a, b);
  if (why) { toast(t(why), { error: true }); return why; }
  const targetGroup = groupOfProject(groups, b);
  const msg = targetGroup.length > 1
    ? t('map.joined', { name: byId.get(a).name, group: nameOf(targetGroup) })
    : t('map.linked', { a: byId.get(a).name, b: byId.get(b).name });
  act((call) => join(call, groups, a, b)).then((r) => { if (!r.failed) toast(msg, undoGroup(r.result)); });
  return null;
}

export function leaveGroup(byId, a) {
  return act((call) => leave(call, a)).then((r) => {
    if (!r.failed) toast(t('map.left', { name: byId.get(a).name }), undoGroup(r.result));
  });
}

// The toast's Undo of the shares just made, when there are any.
const undoShares = (shares) => (shares.length ? {
  action: { label: t('common.undo'), run: () => act((call) => call('unshare', { shares }), { ok: t('share.undone') }) },
} : {});

// Shares every accepted idea of a chat into the targets.
export function shareChat(id, targets, names) {
  return act((call) => call('share_chat', { id, targets })).then((r) => {
    if (r.failed) return;
    const answer = r.result || [];
    toast(shareToast(t, answer, names), undoShares(answer));
  });
}

// Shares `ideas` into the projects `targets` with the share toast and its Undo; a single
// dragged idea is named in the toast.
export function shareIdeas(ideas, targets, names, dragged = null) {
  return act((call) => call('share_ideas', { ids: ideas.map((m) => m.id), targets })).then(({ result }) => {
    if (!result) return;
    toast(shareToast(t, result, names, dragged), undoShares(result));
  });
}
