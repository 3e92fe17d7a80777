// The embedded page in a real browser: Debian's headless Chromium, driven
// over the DevTools protocol by playwright-core, against page_server (the
// local API's real routes and guard over stand-ins that each test steers).
//
//   JUX_PAGE_SERVER=<page_server> JUX_CHROMIUM=/usr/bin/chromium node --test page_test.mjs
import { after, afterEach, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

function needEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
}

let chromium;
try {
  ({ chromium } = require(join(here, 'node_modules', 'playwright-core')));
} catch (e) {
  throw new Error('playwright-core is not installed: run tools/install-test-peers');
}

// ---- the test server ----

class PageServer {
  static async start() {
    const s = new PageServer();
    s.token = randomBytes(24).toString('hex');
    s.proc = spawn(needEnv('JUX_PAGE_SERVER'), [s.token], { stdio: ['pipe', 'pipe', 'inherit'] });
    s.lines = [];
    s.waiting = [];
    s.exited = false;
    createInterface({ input: s.proc.stdout }).on('line', (l) => {
      if (s.waiting.length) s.waiting.shift().resolve(l);
      else s.lines.push(l);
    });
    s.proc.on('exit', (code) => {
      s.exited = true;
      for (const w of s.waiting.splice(0)) w.reject(new Error(`page_server exited (${code})`));
    });
    const first = await s.next();
    const m = /^listening (\S+)$/.exec(first);
    assert.ok(m, `page_server said: ${first}`);
    s.origin = `http://${m[1]}`;
    return s;
  }

  next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    if (this.exited) return Promise.reject(new Error('page_server exited'));
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }

  // One steering command (see page_server.cpp); its answer.
  async send(cmd) {
    this.proc.stdin.write(JSON.stringify(cmd) + '\n');
    const reply = JSON.parse(await this.next());
    assert.ok(reply.ok, JSON.stringify(reply));
    return reply;
  }

  calls() {
    return this.send({ calls: true });
  }

  async stop() {
    if (this.exited) return;
    const gone = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.stdin.end();
    await gone;
  }
}

// ---- the browser ----

let browser;
let srv;
let opened = [];

before(async () => {
  browser = await chromium.launch({
    executablePath: needEnv('JUX_CHROMIUM'),
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
});

beforeEach(async () => {
  srv = await PageServer.start();
  opened = [];
});

afterEach(async () => {
  try {
    // Every request any page made went to the test server's origin.
    for (const o of opened) {
      for (const r of o.requests) {
        assert.equal(new URL(r.url()).origin, srv.origin, `request to ${r.url()}`);
      }
      await o.context.close();
    }
  } finally {
    await srv.stop();
  }
});

const profiles = [
  { name: '🇳🇱 Амстердам', protocol: 'vless', transport: 'tcp', address: 'nl.example', port: 443, masked: false },
  { name: '🇩🇪 Франкфурт', protocol: 'vless', transport: 'xhttp', address: 'de.example', port: 8443, masked: true },
  { name: '🇫🇮 Хельсинки', protocol: 'trojan', transport: 'ws', address: 'fi.example', port: 443, masked: false },
];

// A page in a context of its own (a new tab with empty session storage),
// opened at path; with clock (the default), under the driver's paused clock
// from the start, so that only the test moves the page's time; prepare runs
// before the page is opened.
async function openPage(path, { clock = true, init, prepare } = {}) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  context.setDefaultTimeout(15000);
  if (clock) {
    // Paused: the page's timers fire only when the test runs the clock. Set
    // before the context has a page: a document present between the two
    // calls would run the installed clock in real time, and a slow machine
    // could take it past the moment to pause at.
    const t0 = new Date('2026-03-01T12:00:00Z');
    await context.clock.install({ time: t0 });
    await context.clock.pauseAt(new Date(t0.getTime() + 1000));
  }
  const page = await context.newPage();
  const o = { context, page, requests: [], responses: [] };
  context.on('request', (r) => o.requests.push(r));
  context.on('response', (r) => o.responses.push(r));
  opened.push(o);
  if (init) await page.addInitScript(init);
  if (prepare) await prepare(page);
  await page.goto(srv.origin + path);
  return o;
}

function signedIn(extra = {}) {
  return srv.send({
    status: { loggedIn: true, device: 'ноутбук', telemetry: true, ...extra },
    profiles,
  });
}

const pathOf = (r) => new URL(r.url()).pathname + new URL(r.url()).search;
const apiRequests = (o, path, method) =>
  o.requests.filter((r) => pathOf(r) === path && (!method || r.method() === method));

// Waits for a condition that the browser's events make true.
async function until(what, cond, limit = 15000) {
  const end = Date.now() + limit;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const text = (page, sel) => page.locator(sel).textContent();

// ---- pixels ----

// An 8-bit RGB(A), non-interlaced PNG as Chromium writes its screenshots.
function decodePNG(buf) {
  let pos = 8;
  let width;
  let height;
  let depth;
  let colour;
  let interlace;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('ascii', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      [depth, colour] = [data[8], data[9]];
      interlace = data[12];
    } else if (type === 'IDAT') {
      idat.push(data);
    } else if (type === 'IEND') {
      break;
    }
    pos += 12 + len;
  }
  assert.ok(depth === 8 && (colour === 6 || colour === 2) && interlace === 0, 'unexpected PNG form');
  const bpp = colour === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = y * (stride + 1) + 1;
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? px[y * stride + x - bpp] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? px[(y - 1) * stride + x - bpp] : 0;
      let v = raw[row + x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[y * stride + x] = v & 255;
    }
  }
  return {
    width,
    height,
    at(x, y) {
      const i = y * stride + x * bpp;
      return [px[i], px[i + 1], px[i + 2]];
    },
  };
}

const shotDir = process.env.JUX_PAGE_SHOTS;

// The page's screenshot and the boxes of the given selectors in it.
async function shoot(page, name, selectors) {
  const png = await page.screenshot();
  if (shotDir) {
    mkdirSync(shotDir, { recursive: true });
    writeFileSync(join(shotDir, `${name}.png`), png);
  }
  const img = decodePNG(png);
  assert.equal(img.width, 800);
  assert.equal(img.height, 600);
  const boxes = {};
  for (const s of selectors) {
    boxes[s] = await page.locator(s).boundingBox();
    assert.ok(boxes[s], `${s} has no box`);
  }
  return { img, boxes };
}

// How many pixels inside box pass test.
function count(img, box, test) {
  let n = 0;
  for (let y = Math.ceil(box.y); y < Math.floor(box.y + box.height); y++) {
    for (let x = Math.ceil(box.x); x < Math.floor(box.x + box.width); x++) {
      if (test(img.at(x, y))) n++;
    }
  }
  return n;
}

const near = (want, tol = 24) => ([r, g, b]) =>
  Math.abs(r - want[0]) <= tol && Math.abs(g - want[1]) <= tol && Math.abs(b - want[2]) <= tol;
const greenish = ([r, g, b]) => g > r + 60 && g > b + 40;
const reddish = ([r, g, b]) => r > g + 80 && r > b + 80;
const dark = ([r, g, b]) => r + g + b < 3 * 120;

const GREEN = [22, 163, 74];
const AMBER = [245, 158, 11];

function centre(img, box) {
  return img.at(Math.floor(box.x + box.width / 2), Math.floor(box.y + box.height / 2));
}

// ---- the tests ----

test('the token comes from the fragment, stays for the tab and leaves the address', async () => {
  await signedIn();
  // The history's length before the page's own script ran.
  const init = () => { window.__historyAtStart = history.length; };
  const o = await openPage(`/#token=${srv.token}`, { clock: false, init });
  const { page } = o;
  await page.locator('#stateCard').waitFor();

  assert.equal(await page.evaluate(() => sessionStorage.getItem('juxToken')), srv.token);
  assert.equal(page.url(), srv.origin + '/');
  assert.equal(await page.evaluate(() => history.length - window.__historyAtStart), 0);
  const status = apiRequests(o, '/api/status')[0];
  assert.equal(status.headers()['x-jux-token'], srv.token);
  assert.equal(status.headers()['content-type'], 'application/json');
  assert.equal(await text(page, '#version'), 'v0.4.49');

  // A reload has no fragment: the token comes from the tab's storage.
  const before = o.responses.length;
  await page.reload();
  await until('a status after the reload', () =>
    o.responses.slice(before).some((r) => pathOf(r) === '/api/status' && r.status() === 200));
  await page.locator('#stateCard').waitFor();
  assert.equal(page.url(), srv.origin + '/');

  // A new tab at the bare address has no token: every call is refused, and
  // in place of the cards the page says why.
  const bare = await openPage('/');
  await until('a refused status call', () =>
    bare.responses.filter((r) => pathOf(r) === '/api/status').length >= 1);
  for (const r of bare.responses.filter((r) => pathOf(r).startsWith('/api/'))) {
    assert.equal(r.status(), 401, pathOf(r));
  }
  for (const card of ['#loginCard', '#stateCard', '#serversCard']) {
    assert.equal(await bare.page.locator(card).isVisible(), false, card);
  }
  await bare.page.locator('#accessCard').waitFor();
  assert.equal(await bare.page.locator('header h1').textContent(), 'JUX');
  assert.equal(await bare.page.evaluate(() => sessionStorage.getItem('juxToken')), null);
});

const cards = ['#loginCard', '#stateCard', '#serversCard'];

async function shownCards(page) {
  const shown = [];
  for (const c of [...cards, '#accessCard']) if (await page.locator(c).isVisible()) shown.push(c);
  return shown;
}

const noToken = 'Страница открыта без токена доступа. Откройте ссылку с токеном, которую juxd ' +
  'напечатал при запуске.';
const badToken = 'Токен доступа не подошёл: juxd выдаёт новый при каждом запуске. ' +
  'Откройте ссылку, которую он напечатал при последнем запуске.';
// Not "the page will connect by itself": a juxd started again has a new token.
const noService = 'Запустите juxd снова и откройте ссылку, которую он напечатает: у каждого ' +
  'запуска свой токен, и со старым страница не подключится.';
const linkHint = 'Когда juxd работает службой, его ссылка без токена: допишите к ней #token= и ' +
  'содержимое файла ui-token, путь к которому он напечатал.';

test('a missing, wrong or stale token and a silent service: the page says why and what to do', async () => {
  await signedIn();

  // Missing and wrong: the reason where the user looks, drawn, and nothing else.
  for (const [path, want, shot] of [['/', noToken, 'no-token'], ['/#token=0123', badToken, 'wrong-token']]) {
    const { page } = await openPage(path);
    await page.locator('#accessCard').waitFor();
    assert.deepEqual(await shownCards(page), ['#accessCard'], path);
    assert.equal(await text(page, '#accessTitle'), 'Нет доступа к службе');
    assert.equal(await text(page, '#accessText'), want);
    assert.equal(await text(page, '#accessHint'), linkHint);
    const drawn = await shoot(page, shot, ['#accessTitle', '#accessText']);
    assert.ok(count(drawn.img, drawn.boxes['#accessTitle'], dark) > 20, 'the title is not drawn');
    assert.ok(count(drawn.img, drawn.boxes['#accessText'], dark) > 20, 'the reason is not drawn');
    assert.ok(drawn.boxes['#accessText'].y + drawn.boxes['#accessText'].height < 600, 'below the fold');
  }

  // Stale: the service starts again with a new token under an open tab.
  const o = await openPage(`/#token=${srv.token}`);
  const { page } = o;
  await page.locator('#list .row').first().waitFor();
  const fresh = randomBytes(24).toString('hex');
  await srv.send({ token: fresh });
  await page.clock.runFor(3000);
  await page.locator('#accessCard').waitFor();
  assert.deepEqual(await shownCards(page), ['#accessCard']);
  assert.equal(await text(page, '#accessText'), badToken);
  // A reload keeps the tab's old token, and the reason.
  await page.reload();
  await page.locator('#accessCard').waitFor();
  assert.equal(await text(page, '#accessText'), badToken);

  // The new link opened in this very tab changes only the fragment: no new
  // load, yet the page takes the token and works again.
  await page.evaluate(() => { window.__sameDocument = true; });
  await page.goto(`${srv.origin}/#token=${fresh}`);
  await page.locator('#stateCard').waitFor();
  assert.deepEqual(await shownCards(page), ['#stateCard', '#serversCard']);
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was loaded again');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('juxToken')), fresh);
  assert.equal(page.url(), srv.origin + '/');
  const last = apiRequests(o, '/api/status').at(-1);
  assert.equal(last.headers()['x-jux-token'], fresh);

  // No service: said so, with what to do; a service that answers again on
  // the same token (it never stopped) is taken up again.
  const down = await openPage(`/#token=${fresh}`, {
    prepare: (p) => p.route('**/api/status', (r) => r.abort('connectionrefused')),
  });
  await down.page.locator('#accessCard').waitFor();
  assert.equal(await text(down.page, '#accessTitle'), 'Служба JUX не отвечает');
  assert.equal(await text(down.page, '#accessText'), noService);
  assert.equal(await text(down.page, '#accessHint'), linkHint);
  assert.deepEqual(await shownCards(down.page), ['#accessCard']);
  const drawn = await shoot(down.page, 'no-service', ['#accessText']);
  assert.ok(count(drawn.img, drawn.boxes['#accessText'], dark) > 20, 'the advice is not drawn');
  await down.page.unroute('**/api/status');
  await down.page.clock.runFor(3000);
  await down.page.locator('#stateCard').waitFor();
  assert.deepEqual(await shownCards(down.page), ['#stateCard', '#serversCard']);
});

test('a service that stops under an open page: said in place of the sign-in form, or in the state card', async () => {
  const silent = async (page) => {
    await page.locator('#accessCard').waitFor();
    assert.deepEqual(await shownCards(page), ['#accessCard']);
    assert.equal(await text(page, '#accessTitle'), 'Служба JUX не отвечает');
    assert.equal(await text(page, '#accessText'), noService);
  };

  // Before sign-in, unreachable for a while: the form goes, and comes back
  // with the service.
  await srv.send({ status: { loggedIn: false }, profiles });
  const out = (await openPage(`/#token=${srv.token}`)).page;
  await out.locator('#loginCard').waitFor();
  await out.route('**/api/status', (r) => r.abort('connectionrefused'));
  await out.clock.runFor(3000);
  await silent(out);
  await out.unroute('**/api/status');
  await out.clock.runFor(3000);
  await out.locator('#loginCard').waitFor();
  assert.deepEqual(await shownCards(out), ['#loginCard']);

  // Stopped, under that page and under one signed in since; each page runs
  // its own clock, so the first has not seen the sign-in.
  await signedIn();
  const signed = (await openPage(`/#token=${srv.token}`)).page;
  await signed.locator('#list .row').first().waitFor();
  await srv.stop();
  await out.clock.runFor(3000);
  await silent(out);
  await signed.clock.runFor(3000);
  await until('«служба JUX не отвечает»', async () => (await text(signed, '#stateErr')) === 'служба JUX не отвечает');
  assert.deepEqual(await shownCards(signed), ['#stateCard', '#serversCard']);
});

test('signed out: only the sign-in card; a refused sign-in says why; success loads fresh', async () => {
  await srv.send({ status: { loggedIn: false }, profiles, loginError: 'Ключ не найден — проверьте 12 слов' });
  const o = await openPage(`/#token=${srv.token}`);
  const { page } = o;
  await page.locator('#loginCard').waitFor();
  assert.equal(await page.locator('#stateCard').isVisible(), false);
  assert.equal(await page.locator('#serversCard').isVisible(), false);
  assert.equal(await page.locator('#loginErr').isVisible(), false);
  assert.equal(await page.locator('#key').getAttribute('autocomplete'), 'off');

  const shot = await shoot(page, 'signed-out', ['#loginCard h2']);
  assert.ok(count(shot.img, shot.boxes['#loginCard h2'], dark) > 20, 'no text drawn in «Вход»');

  await page.fill('#key', 'один два три');
  await page.fill('#email', 'user@example.org');
  await page.fill('#password', 'секрет');
  await page.click('#loginBtn');
  await page.locator('#loginErr').waitFor();
  assert.equal(await text(page, '#loginErr'), 'Ключ не найден — проверьте 12 слов');
  assert.equal(await page.locator('#loginBtn').isEnabled(), true);
  const login = apiRequests(o, '/api/login', 'POST')[0];
  assert.deepEqual(login.postDataJSON(), { key: 'один два три', email: 'user@example.org', password: 'секрет' });
  assert.equal(login.headers()['x-jux-token'], srv.token);

  await srv.send({ loginError: '' });
  const fresh = page.waitForRequest((r) => pathOf(r) === '/api/profiles?refresh=1');
  await page.click('#loginBtn');
  await fresh;
  await page.locator('#stateCard').waitFor();
  await page.locator('#list .row').first().waitFor();
  assert.equal(await page.inputValue('#key'), '');
  assert.equal(await page.inputValue('#password'), '');
  assert.equal(await page.locator('#loginErr').isVisible(), false);
  assert.equal(await page.locator('#loginCard').isVisible(), false);
  const calls = await srv.calls();
  assert.equal(calls.logins.length, 2);
  assert.ok(calls.profileLoads.includes(true));
});

test('a profile name with markup shows as text', async () => {
  const evil = '<img src=x onerror="window.__x=1">';
  await srv.send({
    status: { loggedIn: true, telemetry: false },
    profiles: [{ name: evil, protocol: 'vless', transport: "t'cp", address: '&host', port: 1, masked: false }],
  });
  const { page } = await openPage(`/#token=${srv.token}`);
  await page.locator('#list .row').waitFor();
  assert.equal(await text(page, '#list .name'), evil);
  assert.equal(await text(page, '#list .sub'), "vless/t'cp · &host:1");
  assert.equal(await page.locator('#list img').count(), 0);
  assert.equal(await page.evaluate(() => window.__x), undefined);
});

test('the server list: rows, masking tag, selection by click', async () => {
  await signedIn();
  const { page } = await openPage(`/#token=${srv.token}`);
  await page.locator('#list .row').nth(2).waitFor();
  assert.deepEqual(await page.locator('#list .name').allTextContents(), profiles.map((p) => p.name));
  assert.deepEqual(await page.locator('#list .sub').allTextContents(), [
    'vless/tcp · nl.example:443',
    'vless/xhttp · de.example:8443 маскировка',
    'trojan/ws · fi.example:443',
  ]);
  assert.equal(await page.locator('#list .sel').count(), 0);
  await page.locator('#list .row').nth(1).click();
  assert.equal(await page.locator('#list .sel .name').textContent(), profiles[1].name);
  await page.locator('#list .row').nth(2).click();
  assert.equal(await page.locator('#list .sel').count(), 1);
  assert.equal(await page.locator('#list .sel .name').textContent(), profiles[2].name);
});

test('connect sends the choice and the kill-switch box, and shows each state', async () => {
  await signedIn();
  await srv.send({ holdConnect: true });
  const o = await openPage(`/#token=${srv.token}`);
  const { page } = o;
  await page.locator('#list .row').first().waitFor();
  assert.equal(await text(page, '#stateText'), 'Отключено');
  assert.equal(await text(page, '#stateLine'), 'Устройство: ноутбук');
  assert.equal(await page.locator('#disconnectBtn').isVisible(), false);
  assert.equal(await page.locator('#killSwitch').isChecked(), true);
  assert.equal(await page.locator('#telemetry').isChecked(), true);

  // Nothing selected: automatic choice.
  const sent = page.waitForRequest((r) => pathOf(r) === '/api/connect');
  await page.click('#connectBtn');
  const connect = await sent;
  assert.deepEqual(connect.postDataJSON(), { name: '', auto: true, killSwitch: true });
  assert.equal(connect.headers()['content-type'], 'application/json');
  await until('«Подключаюсь…»', async () => (await text(page, '#stateText')) === 'Подключаюсь…');
  const connecting = await shoot(page, 'connecting', ['#dot']);
  assert.ok(near(AMBER)(centre(connecting.img, connecting.boxes['#dot'])),
    `dot is ${centre(connecting.img, connecting.boxes['#dot'])}`);

  await srv.send({ release: true });
  await until('«Подключено»', async () => (await text(page, '#stateText')) === 'Подключено');
  assert.equal(await text(page, '#stateLine'), `${profiles[0].name} · vless/tcp · защита включена`);
  assert.equal(await page.locator('#probeBtn').isDisabled(), true);
  assert.equal(await page.locator('#connectBtn').isVisible(), false);
  assert.equal(await page.locator('#disconnectBtn').isVisible(), true);
  // The connected profile becomes the selection.
  assert.equal(await page.locator('#list .sel .name').textContent(), profiles[0].name);
  const connected = await shoot(page, 'connected', ['#dot']);
  assert.ok(near(GREEN)(centre(connected.img, connected.boxes['#dot'])));

  await page.click('#disconnectBtn');
  await until('«Отключено»', async () => (await text(page, '#stateText')) === 'Отключено');
  assert.equal(await page.locator('#probeBtn').isEnabled(), true);

  // A row clicked and the box unticked.
  await page.locator('#list .row').nth(2).click();
  await page.uncheck('#killSwitch');
  await page.click('#connectBtn');
  await until('«Подключено»', async () => (await text(page, '#stateText')) === 'Подключено');
  assert.equal(await text(page, '#stateLine'), `${profiles[2].name} · trojan/ws`);
  const calls = await srv.calls();
  assert.deepEqual(calls.connects, [
    { name: '', auto: true, killSwitch: true },
    { name: profiles[2].name, auto: false, killSwitch: false },
  ]);
});

test('a failed connect shows its message until the next status, which shows its own error', async () => {
  await signedIn();
  await srv.send({ connectError: 'ни одно подключение не ответило' });
  // Every text the error line has shown, in order.
  const init = () => {
    window.__errs = [];
    document.addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('stateErr');
      new MutationObserver(() => window.__errs.push(el.hidden ? '<hidden>' : el.textContent))
        .observe(el, { childList: true, attributes: true, attributeFilter: ['hidden'] });
    });
  };
  const o = await openPage(`/#token=${srv.token}`, { init });
  const { page } = o;
  await page.locator('#list .row').first().waitFor();
  const before = apiRequests(o, '/api/status').length;
  await page.click('#connectBtn');
  // The refresh after the failure clears «Подключаюсь…» and draws the
  // status, which has no error: the line goes.
  await until('the refresh after the connect', () => apiRequests(o, '/api/status').length >= before + 2);
  await until('«Отключено»', async () => (await text(page, '#stateText')) === 'Отключено');
  await until('the line hidden', async () => page.locator('#stateErr').isHidden());
  const errs = await page.evaluate(() => window.__errs);
  assert.ok(errs.includes('ни одно подключение не ответило'), `${errs}`);

  // The status's own error shows on the next refresh, and goes with it.
  await srv.send({ status: { error: 'узел не отвечает' } });
  await page.clock.runFor(3000);
  await until('«узел не отвечает»', async () => (await text(page, '#stateErr')) === 'узел не отвечает');
  await srv.send({ status: { error: '' } });
  await page.clock.runFor(3000);
  await until('the line hidden again', async () => page.locator('#stateErr').isHidden());
});

test('the speed probe orders the servers and colours the figures', async () => {
  await signedIn({ telemetry: false });
  await srv.send({
    profiles: [...profiles, { name: 'без ответа', protocol: 'vless', transport: 'tcp', address: 'x.example', port: 1 }],
    probe: [
      { name: profiles[0].name, ttfb: 120, status: 204 },
      { name: profiles[1].name, ttfb: 0, status: 0, error: 'i/o timeout' },
      { name: profiles[2].name, ttfb: 650, status: 204 },
    ],
  });
  const o = await openPage(`/#token=${srv.token}`);
  const { page } = o;
  await page.locator('#list .row').nth(3).waitFor();
  await page.click('#probeBtn');
  await until('the probe drawn', async () => (await page.locator('#list .ms').count()) === 3);
  assert.deepEqual(await page.locator('#list .name').allTextContents(),
    [profiles[0].name, profiles[2].name, profiles[1].name, 'без ответа']);
  assert.deepEqual(await page.locator('#list .ms').allTextContents(), ['120 мс', '650 мс', 'нет связи']);
  assert.equal(await text(page, '#probeBtn'), 'Проверить скорость');
  assert.equal(await page.locator('#probeBtn').isEnabled(), true);
  assert.equal(apiRequests(o, '/api/probe').length, 1);

  const shot = await shoot(page, 'probed', ['#list .ms.good', '#list .ms.bad', '#list .row:nth-child(2) .ms']);
  assert.ok(count(shot.img, shot.boxes['#list .ms.good'], greenish) > 10, '«120 мс» is not green');
  assert.ok(count(shot.img, shot.boxes['#list .ms.bad'], reddish) > 10, '«нет связи» is not red');
  const slow = shot.boxes['#list .row:nth-child(2) .ms'];
  assert.equal(count(shot.img, slow, greenish), 0, '«650 мс» is green');
  assert.ok(count(shot.img, slow, dark) > 10);
});

test('telemetry off: the line says so and nothing is fetched', async () => {
  await signedIn({ telemetry: false });
  const o = await openPage(`/#token=${srv.token}`);
  const { page } = o;
  await until('«статистика выключена»', async () => (await text(page, '#telLine')) === 'статистика выключена');
  assert.equal(await page.locator('#telemetry').isChecked(), false);
  const seen = o.responses.filter((r) => pathOf(r) === '/api/status').length;
  await page.clock.runFor(33000);
  await until('more status answers', () =>
    o.responses.filter((r) => pathOf(r) === '/api/status').length >= seen + 11);
  assert.equal(apiRequests(o, '/api/telemetry').length, 0);
});

test('the telemetry line names the network and the hints; the box posts and reloads it', async () => {
  await signedIn();
  await srv.send({
    telemetry: { network: 'mobile', asn: 12389, country: 'RU', hints: { order: ['xhttp', 'reality'], avoid: [], basedOn: 0 } },
  });
  const o = await openPage(`/#token=${srv.token}`);
  const { page } = o;
  const line = () => text(page, '#telLine');
  await until('the line', async () => (await line()) !== '');
  assert.equal(await line(), 'мобильная сеть · AS12389 RU · порядок: xhttp, reality (по умолчанию)');

  const cases = [
    [{ network: 'wifi', asn: 8359, country: '', hints: { order: ['reality'], avoid: [], basedOn: 42 } },
      'Wi-Fi · AS8359 · порядок: reality'],
    [{ network: 'ethernet', asn: 0, country: 'RU', hints: { order: [], avoid: ['ws'], basedOn: 3 } }, 'провод'],
    [{ network: 'satellite', asn: 3216, country: 'RU' }, 'satellite · AS3216 RU'],
    [{ network: 'constructor', asn: 0, country: '' }, 'constructor'],
  ];
  for (const [telemetry, want] of cases) {
    await srv.send({ telemetry });
    // Off, then on again: each change posts and reloads the line at once.
    await page.uncheck('#telemetry');
    await until('«статистика выключена»', async () => (await line()) === 'статистика выключена');
    await page.check('#telemetry');
    await until(want, async () => (await line()) === want);
  }
  const calls = await srv.calls();
  assert.deepEqual(calls.telemetryPosts, [false, true, false, true, false, true, false, true]);
  for (const r of apiRequests(o, '/api/telemetry', 'POST')) {
    assert.equal(r.headers()['content-type'], 'application/json');
  }
  assert.deepEqual(apiRequests(o, '/api/telemetry', 'POST').slice(0, 2).map((r) => r.postDataJSON()),
    [{ enabled: false }, { enabled: true }]);
});

test('refreshes every 3 s without waiting for the last; telemetry at most once in 30 s', async () => {
  await signedIn();
  await srv.send({ telemetry: { network: 'wifi', asn: 1, country: 'RU' } });
  // When the page decides to fetch the line, in the page's (driven) time.
  const init = () => {
    const fetch = window.fetch;
    window.__telAt = [];
    window.fetch = function (url, opts) {
      if (String(url) === '/api/telemetry' && !(opts && opts.method === 'POST')) window.__telAt.push(Date.now());
      return fetch.apply(this, arguments);
    };
  };
  const o = await openPage(`/#token=${srv.token}`, { init });
  const { page } = o;
  const statusAnswers = () => o.responses.filter((r) => pathOf(r) === '/api/status');

  await until('the first line', async () => (await text(page, '#telLine')) === 'Wi-Fi · AS1 RU');
  for (let i = 1; i <= 21; i++) {
    await page.clock.runFor(3000);
    await until(`status answer ${i + 1}`, () => statusAnswers().length >= i + 1);
    await statusAnswers()[i].finished();
  }
  const telAt = await page.evaluate(() => window.__telAt);
  assert.ok(telAt.length >= 2, `telemetry loaded at ${telAt}`);
  for (let i = 1; i < telAt.length; i++) assert.ok(telAt[i] - telAt[i - 1] >= 30000, `loads at ${telAt}`);
  assert.equal(apiRequests(o, '/api/telemetry').length, telAt.length);

  // A status that hangs does not hold the next ones back.
  await srv.send({ hangStatus: true });
  const seen = apiRequests(o, '/api/status').length;
  await page.clock.runFor(9000);
  await until('three more status requests', () => apiRequests(o, '/api/status').length >= seen + 3);
  await page.evaluate(() => 0);
  assert.equal(apiRequests(o, '/api/status').length, seen + 3);
  await srv.send({ release: true });
});

test('a failed probe says why in the state card and gives the button back', async () => {
  await signedIn({ telemetry: false });
  const { page } = await openPage(`/#token=${srv.token}`);
  await page.locator('#list .row').first().waitFor();
  const cases = [
    // A reply that is not JSON reads as {}: the status is all there is.
    [{ status: 502, body: 'Bad Gateway' }, 'ошибка 502'],
    [{ status: 409, body: '{"error":"сначала отключитесь"}' }, 'сначала отключитесь'],
    [{ status: 500, body: '{"error":""}' }, 'ошибка 500'],
  ];
  for (const [probeReply, want] of cases) {
    await srv.send({ probeReply });
    await page.click('#probeBtn');
    await until(want, async () => (await text(page, '#stateErr')) === want);
    await until('the button back', async () => (await text(page, '#probeBtn')) === 'Проверить скорость');
    assert.equal(await page.locator('#probeBtn').isEnabled(), true);
    // Nothing else changed: no figures, the order as loaded.
    assert.equal(await page.locator('#list .ms').count(), 0);
    assert.deepEqual(await page.locator('#list .name').allTextContents(), profiles.map((p) => p.name));
  }
});

test('a status answer overtaken by a newer one is not drawn', async () => {
  await signedIn({ connected: true, profile: profiles[0].name, protocol: 'vless', transport: 'tcp' });
  // Every text the state has shown, in order.
  const init = () => {
    window.__states = [];
    document.addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('stateText');
      new MutationObserver(() => window.__states.push(el.textContent)).observe(el, { childList: true });
    });
  };
  const o = await openPage(`/#token=${srv.token}`, { init });
  const { page } = o;
  await until('«Подключено»', async () => (await text(page, '#stateText')) === 'Подключено');

  await srv.send({ hangNext: 1 });
  const sent = apiRequests(o, '/api/status').length;
  await page.clock.runFor(3000);
  await until('the held status call', async () => (await srv.calls()).statusHeld === 1);
  await until('the held request seen', () => apiRequests(o, '/api/status').length > sent);
  const held = apiRequests(o, '/api/status')[sent];

  await page.click('#disconnectBtn');
  await until('«Отключено»', async () => (await text(page, '#stateText')) === 'Отключено');
  await srv.send({ release: true });
  await (await held.response()).finished();
  // One more refresh, drawn once its new device shows.
  await srv.send({ status: { device: 'планшет' } });
  await page.clock.runFor(3000);
  await until('a refresh drawn', async () => (await text(page, '#stateLine')) === 'Устройство: планшет');
  const states = await page.evaluate(() => window.__states);
  const off = states.indexOf('Отключено');
  assert.ok(off > 0, `${states}`);
  assert.equal(states.indexOf('Подключено', off), -1, `${states}`);
});

test('a status asked before the telemetry box changed does not undo the change', async () => {
  await signedIn({ device: 'первое', telemetry: true });
  const o = await openPage(`/#token=${srv.token}`);
  const { page } = o;
  await until('the device', async () => (await text(page, '#stateLine')) === 'Устройство: первое');

  // The held answer carries telemetry on and the device «старое».
  await srv.send({ hangNext: 1, status: { device: 'старое' } });
  await page.clock.runFor(3000);
  await until('the held status call', async () => (await srv.calls()).statusHeld === 1);
  await srv.send({ status: { device: 'новое' } });

  await page.uncheck('#telemetry');
  await until('«статистика выключена»', async () => (await text(page, '#telLine')) === 'статистика выключена');
  await srv.send({ release: true });
  await until('the held answer drawn', async () => (await text(page, '#stateLine')) === 'Устройство: старое');
  assert.equal(await page.locator('#telemetry').isChecked(), false);
  assert.deepEqual((await srv.calls()).telemetryPosts, [false]);

  // A status asked after the post carries the new value.
  await page.clock.runFor(3000);
  await until('a newer status', async () => (await text(page, '#stateLine')) === 'Устройство: новое');
  assert.equal(await page.locator('#telemetry').isChecked(), false);
});
