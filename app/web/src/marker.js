// The change marker, the store's highest event id: the page polls it and reloads its
// views when anyone changed the store. The page's own actions raise it too, and an
// action reloads the views itself once it ends: it first takes the marker as its writes
// left it, so that the next poll reloads for changes made by others only, not for the
// same writes a second time. Answers to polls that arrive while an action runs
// are dropped: the action's own reload comes after them and shows what they saw.
import { invoke } from './bridge.js';
import { bump } from './state.js';

let last = null;   // the marker as last taken; the first answer is only taken
let sent = 0;      // the calls sent so far: each answer knows its call's number
let taken = 0;     // the number of the call whose answer was taken last
let acting = 0;    // actions running

function poll() {
  const mine = ++sent;
  return invoke('change_marker').then((marker) => {
    if (acting || mine < taken) return;
    taken = mine;
    if (last !== null && marker !== last) bump();
    last = marker;
  }, () => {});
}

// Polls every `ms` from now on; returns the stop.
export function watchChanges(ms) {
  const timer = setInterval(poll, ms);
  poll();
  return () => clearInterval(timer);
}

export function actionStarts() {
  acting += 1;
}

// `wrote`: the action succeeded and reloads the views once the returned promise settles.
// The reload waits for the marker: a change another process makes before the marker is
// read then shows in the reload, and one made after it at the next poll. A reload that
// read the store before the marker was taken could miss a change the marker already
// counts, until the next one. A failed action may have made part of its writes: the
// next poll finds them.
export function actionEnds(wrote) {
  if (!wrote) {
    acting -= 1;
    return Promise.resolve();
  }
  const mine = ++sent;
  return invoke('change_marker').then((marker) => {
    if (mine < taken) return;
    taken = mine;
    last = marker;
  }, () => {}).finally(() => { acting -= 1; });
}
