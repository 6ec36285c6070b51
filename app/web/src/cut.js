// The first `n` UTF-16 units of `s`, one fewer when the last would be the first half of a
// character of two (an emoji, a rare letter): half a character shows as a box.
export function cutText(s, n) {
  if (s.length <= n) return s;
  const code = s.charCodeAt(n - 1);
  return s.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}
