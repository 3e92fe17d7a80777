// `make demo` as a user meets it: the demo program brings the bed up and
// prints its page's link; Debian's headless Chromium on this machine (not in
// the bed's namespaces) opens that link, and the user connects, switches and
// disconnects there, while the demo's shell shows what the internet sees and
// runs every command its banner names.
//
//   JUX_DEMO=<jux_e2e_demo> JUX_CHROMIUM=/usr/bin/chromium node --test demo_page_test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

function needEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
}

// The page's own browser tests keep the pinned driver.
let chromium;
try {
  ({ chromium } = require(join(here, '../../cmd/juxd/ui/testing/node_modules/playwright-core')));
} catch (e) {
  throw new Error('playwright-core is not installed: run tools/install-test-peers');
}

const root = process.getuid && process.getuid() === 0;
const banner = 'Выход из оболочки останавливает juxd и снимает стенд.';

// Waits for a condition that the browser's events make true.
async function until(what, cond, limit = 30000) {
  const end = Date.now() + limit;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The demo program with its shell: standard input is the shell's, standard
// output the banner's and the commands' (the shell's prompts go to standard
// error).
class Demo {
  static start() {
    const d = new Demo();
    d.proc = spawn(needEnv('JUX_DEMO'), ['--page-port', '0'], { stdio: ['pipe', 'pipe', 'pipe'] });
    d.out = [];
    d.err = '';
    d.waiting = null;
    d.exit = new Promise((resolve) => d.proc.on('exit', (code) => resolve(code)));
    d.proc.stderr.on('data', (b) => { d.err += b; });
    createInterface({ input: d.proc.stdout }).on('line', (l) => {
      d.out.push(l);
      if (d.waiting && d.waiting.test(l)) {
        const w = d.waiting;
        d.waiting = null;
        w.resolve();
      }
    });
    return d;
  }

  // Resolves once a line of standard output passes test.
  line(test, limit, what) {
    if (this.out.some(test)) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting = null;
        reject(new Error(`timed out waiting for ${what}; standard error:\n${this.err}`));
      }, limit);
      this.waiting = {
        test,
        resolve: () => {
          clearTimeout(timer);
          resolve();
        },
      };
      this.exit.then((code) => {
        clearTimeout(timer);
        reject(new Error(`the demo ended (${code}) before ${what}; standard error:\n${this.err}`));
      });
    });
  }

  // Runs a command in the demo's shell; its exit code and standard output.
  async run(cmd, limit = 90000) {
    const mark = `@@end${this.out.length}-${Date.now()}`;
    const from = this.out.length;
    // The mark on a line of its own, whether the output ended its line or not.
    this.proc.stdin.write(`${cmd}\nprintf '\\n${mark} %s\\n' "$?"\n`);
    await this.line((l) => l.startsWith(`${mark} `), limit, `«${cmd}»`);
    const at = this.out.findIndex((l, i) => i >= from && l.startsWith(`${mark} `));
    const out = this.out.slice(from, at).join('\n').replace(/\n$/, '');
    return { code: Number(this.out[at].slice(mark.length + 1)), out };
  }

  // Leaves the shell, as the user does; the demo's exit code.
  async leave(limit = 120000) {
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), limit);
    const code = await this.exit;
    clearTimeout(timer);
    return code;
  }
}

let demo;
let browser;

before(async () => {
  if (!root) return;
  browser = await chromium.launch({
    executablePath: needEnv('JUX_CHROMIUM'),
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (demo && demo.proc.exitCode === null) await demo.leave();
});

// The commands of the banner's list: each on its line after two blanks, its
// description after two blanks more; a line ending in "\" goes on in the
// next.
function bannerCommands(lines) {
  const start = lines.indexOf('Команды:');
  const end = lines.indexOf(banner);
  const cmds = [];
  let open = false;
  for (const l of lines.slice(start + 1, end)) {
    const cmd = l.trim().split(/\s{2,}/)[0];
    if (open) cmds[cmds.length - 1] += ' ' + cmd;
    else if (/^ {2}\S/.test(l)) cmds.push(cmd);
    open = cmd.endsWith('\\');
    if (open) cmds[cmds.length - 1] = cmds[cmds.length - 1].slice(0, -1).trimEnd();
  }
  return cmds;
}

test('the demo shows its page to this machine\'s browser: connect, switch, disconnect', { skip: !root && 'the bed needs root' }, async () => {
  demo = Demo.start();
  await demo.line((l) => l === banner, 240000, 'the banner');
  const text = demo.out.join('\n');
  const m = /^ {2}http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{48})$/m.exec(text);
  assert.ok(m, `no page link in the banner:\n${text}`);
  const link = m[0].trim();
  const ns = /клиента (\S+);/.exec(text)[1];

  const context = await browser.newContext({ viewport: { width: 1000, height: 900 } });
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  await page.goto(link);
  // Signed in already: the state and the subscription's servers, every kind.
  await page.locator('#stateCard').waitFor();
  await until('the servers', async () => (await page.locator('#list .row').count()) === 8);
  const names = await page.locator('#list .name').allTextContents();
  assert.ok(names.includes('Норвегия Hysteria2'), `${names}`);
  assert.equal(await page.locator('#stateText').textContent(), 'Отключено');
  assert.equal(page.url(), link.replace(/#.*/, ''), 'the token leaves the address bar');

  const state = () => page.locator('#stateText').textContent();
  const line = () => page.locator('#stateLine').textContent();
  const connectTo = async (name) => {
    await page.locator('#list .row').filter({ has: page.getByText(name, { exact: true }) }).click();
    await page.click('#connectBtn');
    await until(`«Подключено» to ${name}`, async () => (await state()) === 'Подключено', 120000);
    assert.ok((await line()).startsWith(`${name} · `), await line());
  };
  const seen = async () => {
    const r = await demo.run('curl -s --max-time 20 http://198.51.100.10/ip');
    assert.equal(r.code, 0, r.out);
    return r.out.trim();
  };

  assert.equal(await seen(), '10.77.0.2', 'off the tunnel the internet sees the client');
  await connectTo('Германия VLESS');
  assert.equal(await seen(), '10.77.0.1', 'through the tunnel it sees the node');

  // The page switches by disconnecting and connecting to the other row.
  await page.click('#disconnectBtn');
  await until('«Отключено»', async () => (await state()) === 'Отключено');
  await connectTo('Норвегия Hysteria2');
  assert.match(await line(), /^Норвегия Hysteria2 · hysteria\//);
  assert.equal(await seen(), '10.77.0.1');

  await page.click('#disconnectBtn');
  await until('«Отключено»', async () => (await state()) === 'Отключено');
  assert.equal(await seen(), '10.77.0.2');

  // Every command of the banner works in the demo's shell; the connect it
  // names shows on the page, which then disconnects.
  const cmds = bannerCommands(demo.out);
  assert.ok(cmds.length >= 8, `${cmds}`);
  for (const cmd of cmds) {
    const r = await demo.run(cmd);
    assert.equal(r.code, 0, `«${cmd}» failed:\n${r.out}\n${demo.err.slice(-2000)}`);
    assert.doesNotMatch(r.out, /ошибка:|не найдено|"error"/, `«${cmd}»:\n${r.out}`);
    if (cmd.includes('/api/connect')) assert.match(r.out, /"connected":true/);
  }
  await until('the connect made in the shell', async () => (await state()) === 'Подключено');
  await page.click('#disconnectBtn');
  await until('«Отключено»', async () => (await state()) === 'Отключено');
  await context.close();

  assert.equal(await demo.leave(), 0, demo.err.slice(-4000));
  const left = spawnSync('ip', ['netns', 'list'], { encoding: 'utf8' }).stdout;
  assert.ok(!left.split('\n').some((l) => l.split(' ')[0] === ns), `${ns} is left:\n${left}`);
});
