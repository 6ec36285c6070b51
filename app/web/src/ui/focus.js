// Where the keyboard's focus goes when what held it goes away. A menu, dialog or panel
// gives it back to the element that opened it; when that element is gone too (its row
// was accepted, its screen left), the focus goes to the nearest place around it that
// can hold it: the list it was in, the panel, else the screen itself. Never to the
// page's body, where the next Tab would start again from the sidebar's top.

const TABBABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), '
  + 'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function shown(el) {
  return el.getClientRects().length > 0;
}

// The elements Tab stops at inside `root`, in the page's order.
export function tabbables(root) {
  return root ? [...root.querySelectorAll(TABBABLE)].filter(shown) : [];
}

function canHold(el) {
  return el.isConnected && !el.disabled && (el.tabIndex >= 0 || el.hasAttribute('tabindex')) && shown(el);
}

// `el` and its ancestors up to the body, taken now: a removed element keeps no link to
// the place it was taken from.
export function remember(el) {
  if (!el || el.nodeType !== 1 || el === document.body || !el.isConnected) return null;
  const chain = [];
  for (let n = el; n && n !== document.body; n = n.parentElement) chain.push(n);
  return chain;
}

// Focuses the remembered element, else its nearest ancestor still in the page that can
// hold the focus, else the screen.
export function giveBack(chain, { scroll = true } = {}) {
  for (const n of chain || []) {
    if (!canHold(n)) continue;
    n.focus({ preventScroll: !scroll });
    if (document.activeElement === n) return n;
  }
  const main = document.querySelector('main');
  if (main) main.focus({ preventScroll: true });
  return main;
}

// Whether the focus is inside `box` or nowhere: a closing part gives the focus back only
// then, not when the user (or a part closing with it) already put it elsewhere.
export function holds(box) {
  const a = document.activeElement;
  return !a || a === document.body || (!!box && box.contains(a));
}

// Keeps Tab inside `box` (a modal), the toast's button included: an Undo offered while the
// modal is open stays in reach. Inside, the browser moves the focus as usual (a group of
// radio buttons is one stop); only a step past either end, or from outside, comes round.
function trapTab(e, box) {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey || !box) return;
  const own = tabbables(box);
  const stops = [...own, ...tabbables(document.querySelector('.toast-slot'))];
  if (!stops.length) { e.preventDefault(); return; }
  const at = stops.indexOf(document.activeElement);
  const last = stops.length - 1;
  const past = at < 0 || (e.shiftKey ? at === 0 || at === own.length : at === own.length - 1 || at === last);
  if (!past) return;
  e.preventDefault();
  stops[e.shiftKey ? (at <= 0 ? last : at - 1) : (at < 0 || at === last ? 0 : at + 1)].focus();
}

// The open modals, the last on top: Tab keeps to the top one. Returns the release.
const traps = [];
export function trap(box) {
  traps.push(box);
  return () => {
    const i = traps.lastIndexOf(box);
    if (i >= 0) traps.splice(i, 1);
  };
}

// The watch behind the rule above for everything that just disappears: an accepted row,
// a removed topic, the clipboard bar once cleared. The focused element's ancestors are
// watched for removals; when it leaves the page and the focus fell to the body, the focus
// goes to the nearest place that remains, without scrolling.
let held = null;
function keep() {
  if (typeof document === 'undefined' || typeof MutationObserver === 'undefined') return;
  const watch = new MutationObserver(() => {
    if (!held || held[0].isConnected) return;
    const a = document.activeElement;
    if (a && a !== document.body) return;
    const chain = held;
    held = null;
    giveBack(chain.slice(1), { scroll: false });
  });
  document.addEventListener('keydown', (e) => { if (traps.length) trapTab(e, traps[traps.length - 1]); }, true);
  document.addEventListener('focusin', (e) => {
    watch.disconnect();
    held = remember(e.target);
    if (held) for (const n of held) if (n.parentNode) watch.observe(n.parentNode, { childList: true });
  });
  // A click on a part of the page that takes no focus leaves it on the body by choice.
  document.addEventListener('focusout', (e) => {
    const was = e.target;
    queueMicrotask(() => {
      if (held && held[0] === was && was.isConnected && document.activeElement === document.body) held = null;
    });
  });
}
keep();
