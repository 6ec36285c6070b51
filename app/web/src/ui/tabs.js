// Tabs as the keyboard expects them: the list is one stop of the Tab key (its chosen tab),
// the arrows walk the tabs round in the page's reading direction, Home and End reach its
// ends, and the tab reached is chosen at once, as a click would choose it.
import { useId } from 'preact/hooks';

const STEP = { ArrowRight: 1, ArrowLeft: -1 };

// The keys of one tablist; on the list itself, so that every tab in it answers.
export function onTabKeys(e) {
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
  const list = e.currentTarget;
  const tabs = [...list.querySelectorAll('[role="tab"]')].filter((el) => !el.disabled && el.closest('[role="tablist"]') === list);
  const at = tabs.indexOf(e.target.closest('[role="tab"]'));
  if (at < 0) return;
  let to;
  if (e.key === 'Home') to = 0;
  else if (e.key === 'End') to = tabs.length - 1;
  else if (STEP[e.key]) {
    const rtl = getComputedStyle(list).direction === 'rtl';
    to = (at + STEP[e.key] * (rtl ? -1 : 1) + tabs.length) % tabs.length;
  } else return;
  e.preventDefault();
  const tab = tabs[to];
  tab.focus();
  if (tab.getAttribute('aria-selected') !== 'true') tab.click();
}

// The attributes of a tablist, its tabs and the one panel they fill: `choose(key)` is what a
// click on a tab does. The panel is there whichever tab is chosen, so each tab names it.
export function useTabs(current, choose) {
  const base = 'tabs' + useId();
  const tabId = (k) => base + '-' + k;
  return {
    list: { role: 'tablist', onKeyDown: onTabKeys },
    tab: (k) => ({
      type: 'button',
      role: 'tab',
      id: tabId(k),
      'aria-selected': current === k ? 'true' : 'false',
      'aria-controls': base + '-panel',
      tabIndex: current === k ? 0 : -1,
      onClick: () => choose(k),
    }),
    panel: { role: 'tabpanel', id: base + '-panel', 'aria-labelledby': tabId(current) },
  };
}
