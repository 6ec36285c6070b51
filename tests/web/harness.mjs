// A test's own app: noverra-devhost on a fresh data folder under the build folder (the
// import skips /tmp), a scripted fake `claude`, and Debian's chromium driven by
// playwright-core on the page the devhost serves.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync, chmodSync, readFileSync, existsSync, copyFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const DEVHOST = process.env.NOVERRA_DEVHOST_BIN;
export const NOVERRA = process.env.NOVERRA_BIN;
const ROOT = process.env.NOVERRA_WEB_TEST_ROOT;

function sh(s) {
  return "'" + String(s).replace(/'/g, "'\\''") + "'";
}

const PLUGIN_AFTER = '[{"id":"noverra@noverra","version":"0.6.10","scope":"user","enabled":true}]';

// A fake `claude` that keeps Claude Code's plugin list in a file, like the integration tests'.
function writeFakeClaude(home, fake) {
  mkdirSync(fake, { recursive: true });
  writeFileSync(path.join(fake, 'list.json'), '[]');
  writeFileSync(path.join(fake, 'list-after.json'), PLUGIN_AFTER);
  const advance = `cp ${sh(path.join(fake, 'list-after.json'))} ${sh(path.join(fake, 'list.json'))}`;
  const bin = path.join(home, '.local/bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(path.join(bin, 'claude'), `#!/bin/sh
printf '%s\\n' "$*" >> ${sh(path.join(fake, 'calls.log'))}
case "$*" in
  "--version") echo "2.1.348 (Claude Code)" ;;
  "plugin list --json") cat ${sh(path.join(fake, 'list.json'))} ;;
  "plugin install noverra@noverra"*|"plugin update noverra@noverra"*|"plugin enable noverra@noverra"*) ${advance} ;;
esac
exit 0
`);
  chmodSync(path.join(bin, 'claude'), 0o755);
  writeFileSync(path.join(fake, 'login-shell'), '#!/bin/sh\nexit 0\n');
  chmodSync(path.join(fake, 'login-shell'), 0o755);
}

export class App {
  static async start(name, { seed, lang = 'en-US', env = {} } = {}) {
    const app = new App();
    app.dir = path.join(ROOT, name + '-' + process.pid);
    rmSync(app.dir, { recursive: true, force: true });
    app.home = path.join(app.dir, 'home');
    app.data = path.join(app.dir, 'data');
    app.claudeDir = path.join(app.home, '.claude');
    for (const d of [app.home, app.data, app.claudeDir]) mkdirSync(d, { recursive: true });
    app.fake = path.join(app.dir, 'fake');
    writeFakeClaude(app.home, app.fake);
    app.env = {
      PATH: `${path.join(app.home, '.local/bin')}:/usr/bin:/bin`,
      HOME: app.home,
      NOVERRA_HOME: app.data,
      CLAUDE_CONFIG_DIR: app.claudeDir,
      SHELL: path.join(app.fake, 'login-shell'),
      TZ: process.env.TZ || 'UTC',
      ...env,
    };
    app.key = randomBytes(16).toString('hex');
    app.host = spawn(DEVHOST, [], { env: { ...app.env, NOVERRA_DEVHOST_KEY: app.key }, stdio: ['ignore', 'pipe', 'inherit'] });
    app.url = await new Promise((resolve, reject) => {
      let out = '';
      app.host.stdout.on('data', (b) => {
        out += b;
        const m = out.match(/http:\/\/127\.0\.0\.1:\d+\//);
        if (m) resolve(m[0]);
      });
      app.host.on('exit', (code) => reject(new Error('noverra-devhost ended with ' + code)));
    });
    if (seed) await seed(app);
    // A fresh profile per test (launchPersistentContext is playwright's form of --user-data-dir).
    app.context = await chromium.launchPersistentContext(path.join(app.dir, 'chromium'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      locale: lang,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    app.page = await app.context.newPage();
    app.errors = [];
    app.page.on('pageerror', (e) => app.errors.push(String(e)));
    return app;
  }

  async open() {
    await this.page.goto(this.url);
    return this.page;
  }

  // The command straight through the devhost, as another window would. A connection the
  // devhost closed as idle (its keep-alive ran out while a test seeded the store) fails
  // before the request reached it; that call goes again once on a new connection.
  async invoke(name, args = {}) {
    const call = () => fetch(this.url + 'invoke/' + name, {
      method: 'POST', headers: { 'X-Noverra-Key': this.key, 'Content-Type': 'application/json' }, body: JSON.stringify(args),
    });
    const res = await call().catch((e) => {
      if (e.cause && e.cause.code === 'UND_ERR_SOCKET') return call();
      throw e;
    });
    const body = await res.json();
    if (!res.ok) throw new Error(body.error);
    return body;
  }

  // SQL on the store, as another process would.
  sql(statement) {
    return execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(this.data, 'mnem.db'), statement], { encoding: 'utf8' }).trim();
  }

  calls() {
    const log = path.join(this.fake, 'calls.log');
    return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
  }

  claudeSettings() {
    const file = path.join(this.claudeDir, 'settings.json');
    return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
  }

  // Each app leaves a browser profile and a store of up to a hundred megabytes; a whole
  // run's worth filled the disk of a small machine, so the folder goes once the devhost is
  // gone.
  async stop() {
    if (this.context) await this.context.close().catch(() => {});
    if (this.host && this.host.exitCode === null && this.host.signalCode === null) {
      const gone = new Promise((resolve) => this.host.once('exit', resolve));
      this.host.kill('SIGTERM');
      await Promise.race([gone, new Promise((resolve) => setTimeout(resolve, 5000))]);
    }
    rmSync(this.dir, { recursive: true, force: true, maxRetries: 3 });
  }
}

// A store whose onboarding is done (and the tour too unless asked), for the screen tests.
export async function doneStore(app, { tour = true } = {}) {
  await app.invoke('finish_onboarding');
  if (tour) await app.invoke('finish_tour');
}

export { copyFileSync };
