// The cloud section of Settings in Chromium against the test host and the stand-in
// cloud service: signing in with a link, approving it, turning sync on, the status.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync, chmodSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { App } from './harness.mjs';

const STANDIN = process.env.NOVERRA_STANDIN_BIN;
const stops = [];
after(async () => { for (const stop of stops) await stop(); });

// The stand-in service as its own process; its control surface approves links.
async function startService() {
  const child = spawn(STANDIN, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (b) => { out += b; const m = out.match(/http:\/\/127\.0\.0\.1:\d+/); if (m) resolve(m[0]); });
    child.on('exit', (code) => reject(new Error('noverra-cloud-standin ended with ' + code)));
  });
  stops.push(async () => { child.kill('SIGTERM'); });
  const control = async (what, body) => {
    const r = await fetch(url + '/_control/' + what, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(r.status, 200, what + ': ' + await r.text());
  };
  return { url, control };
}

// An app on its own folder, talking to `service`, with a browser opener that
// notes the address instead of opening it.
async function startApp(name, service) {
  const app = await App.start(name, { env: { NOVERRA_CLOUD_URL: service.url, NOVERRA_SECRETS: 'db' } });
  stops.push(() => app.stop());
  const opener = path.join(app.home, '.local/bin/xdg-open');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${path.join(app.dir, 'opened')}'\n`);
  chmodSync(opener, 0o755);
  await app.invoke('finish_onboarding');
  await app.invoke('finish_tour');
  return app;
}

async function cloudSection(app) {
  const page = await app.open();
  await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
  return { page, section: page.getByRole('region', { name: 'Cloud sync' }) };
}

test('SignInLinkApprovedTurnsSyncOnAndShowsTheStatus', async () => {
  const service = await startService();
  const app = await startApp('cloud-sign-in', service);
  const { page, section } = await cloudSection(app);

  // Everything here is reached with the keyboard.
  await section.getByRole('button', { name: 'Sign in' }).focus();
  await page.keyboard.press('Enter');
  const waiting = section.getByText(/^Waiting for the browser\. Code: /);
  await waiting.waitFor();
  const code = (await waiting.textContent()).replace(/^.*Code: /, '');
  const status = await app.invoke('cloud_status', { refresh: false });
  assert.equal(status.sign_in.code, code);
  assert.equal(readFileSync(path.join(app.dir, 'opened'), 'utf8'), status.sign_in.url + '\n');
  await section.getByRole('button', { name: 'Open again' }).waitFor();
  await section.getByRole('button', { name: 'Cancel' }).waitFor();

  // The e-mail address comes from the service: shown as text, never as markup.
  const email = '<img src=x onerror="window.__hit=1">ada@example.com';
  await service.control('approve', { code, email });
  await section.getByText('Signed in as ' + email).waitFor({ timeout: 10000 });
  assert.equal(await section.locator('img').count(), 0);

  const turnOn = section.getByRole('button', { name: 'Turn on sync' });
  await turnOn.focus();
  await page.keyboard.press('Enter');
  await page.getByRole('status').filter({ hasText: 'Sync is on' }).waitFor();
  const sw = section.getByRole('switch', { name: 'Sync this computer' });
  await sw.waitFor();
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  await section.getByText(/^Synced just now\s*·\s*Up to date$/).waitFor();
  await section.getByText('Last run: 0 sent, 0 received').waitFor();

  await section.getByRole('button', { name: 'Show recovery key' }).click();
  const shown = section.locator('code');
  await shown.waitFor();
  assert.equal(await shown.textContent(), await app.invoke('cloud_recovery_code'));
  assert.match(await shown.textContent(), /^([A-Z2-7]{4}-){12}[A-Z2-7]{4}$/);
  await section.getByRole('button', { name: 'Hide' }).click();
  assert.equal(await shown.count(), 0);

  const after = await app.invoke('cloud_status', { refresh: false });
  assert.equal(after.enabled, true);
  assert.equal(after.email, email);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(app.errors, []);
});

// A signed-in app through its commands alone, as another computer of the account.
async function signInByCommands(app, service, email) {
  const { code } = await app.invoke('cloud_sign_in');
  await service.control('approve', { code, email });
  assert.equal(await app.invoke('cloud_sign_in_poll'), true);
}

test('ASecondComputerJoinsWithTheRecoveryKeyTypedLoosely', async () => {
  const service = await startService();
  const first = await startApp('cloud-first', service);
  await signInByCommands(first, service, 'ada@example.com');
  await first.invoke('cloud_enable', { code: null });
  const recovery = await first.invoke('cloud_recovery_code');

  const second = await startApp('cloud-second', service);
  await signInByCommands(second, service, 'ada@example.com');
  const { page, section } = await cloudSection(second);
  const field = section.getByRole('textbox', { name: 'Recovery key' });
  await field.fill('not a key');
  await page.keyboard.press('Enter');
  await page.getByRole('alert').filter({ hasText: "The key doesn't look right (13 groups of 4)." }).waitFor();
  await field.fill('  ' + recovery.toLowerCase().replaceAll('-', ' ') + '  ');
  await page.keyboard.press('Enter');
  await page.getByRole('status').filter({ hasText: 'Sync is on' }).waitFor();
  await section.getByRole('switch', { name: 'Sync this computer' }).waitFor();
  assert.equal(await second.invoke('cloud_recovery_code'), recovery);
  assert.deepEqual(second.errors, []);
});

test('ACloudFailureShowsItsOwnWordsAndAnExpiredSignInEndsTheWaiting', async () => {
  const service = await startService();
  const app = await startApp('cloud-expired', service);
  const { page, section } = await cloudSection(app);
  await section.getByRole('button', { name: 'Sign in' }).click();
  await section.getByText(/^Waiting for the browser\. Code: /).waitFor();
  await service.control('expire', {});
  await page.getByRole('alert').filter({ hasText: 'The sign-in expired. Try again.' }).waitFor({ timeout: 10000 });
  await section.getByRole('button', { name: 'Sign in' }).waitFor();
  assert.ok(existsSync(path.join(app.dir, 'opened')));
  assert.deepEqual(app.errors, []);
});
