// The keep dialog of a guarded interface change when the change cuts the page
// off, in headless Chromium against a real qiro-webapi serve. The page
// reaches the server through a TCP relay that stands in for the machine's
// firewall: once the change has taken effect it lets the connections it has
// let in go on, both ways, and turns every new one away, as a stateful
// firewall does when an interface stops being allowed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const binaryDir = process.env.QIRO_BINARY_DIR;
const sourceDir = process.env.QIRO_SOURCE_DIR;

let dir, server, serverPort, baseUrl, token, browser;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium']).toString().trim();
}

// A relay to the server on 127.0.0.1. cut('reset') turns new connections
// away at once (a firewall's reject), cut('silent') accepts them and never
// answers (a firewall that drops). Connections opened before the cut go on.
class Firewall {
  constructor() {
    this.mode = null;
    this.sockets = new Set();
    this.passedAfterCut = 0;  // bytes the established connections carried after the cut
    this.turnedAway = 0;
    this.listener = net.createServer((client) => this.accept(client));
  }

  listen() {
    return new Promise((resolve) => this.listener.listen(0, '127.0.0.1', () => resolve(this.listener.address().port)));
  }

  accept(client) {
    this.sockets.add(client);
    client.on('close', () => this.sockets.delete(client));
    client.on('error', () => {});
    if (this.mode !== null) {
      this.turnedAway += 1;
      if (this.mode === 'reset') client.resetAndDestroy();
      return;  // silent: held until the end, never read
    }
    const upstream = net.connect(serverPort, '127.0.0.1');
    this.sockets.add(upstream);
    upstream.on('close', () => this.sockets.delete(upstream));
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
    const count = (chunk) => { if (this.mode !== null) this.passedAfterCut += chunk.length; };
    client.on('data', count);
    upstream.on('data', count);
    client.pipe(upstream);
    upstream.pipe(client);
  }

  cut(mode) { this.mode = mode; }

  close() {
    for (const socket of this.sockets) socket.destroy();
    return new Promise((resolve) => this.listener.close(resolve));
  }
}

const conf = async () => {
  const response = await fetch(`${baseUrl}webapi`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify({ api: 'QIRO.Core.Service.Conf', version: 1, method: 'get', params: {} }),
  });
  return (await response.json()).data.service_fw_target_interface;
};

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'qiro-browser-reach-'));
  const root = join(dir, 'root');
  cpSync(join(sourceDir, 'examples/appliance'), root, { recursive: true });
  writeFileSync(join(root, 'etc/interfaces.json'),
    JSON.stringify([{ id: 'eth0', status: 'connected', ipv4: ['127.0.0.1'] }, { id: 'eth1', status: 'connected' }]));
  server = spawn(join(binaryDir, 'bin/qiro-webapi'),
    ['serve', '--root', root, '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
  const match = first.match(/on (http:\/\/127\.0\.0\.1:(\d+)\/)#code=/);
  assert.ok(match, first);
  baseUrl = match[1];
  serverPort = Number(match[2]);
  token = readFileSync(join(root, 'etc/webapi.token'), 'utf8').trim();
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server && server.exitCode === null && server.signalCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await exited;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Opens the page through `firewall`, and makes the change to eth1 from its
// interface tab, cutting with `mode` (null: no cut) once the server has made
// it and before the page hears of it. Records whether Keep was ever offered
// and every message the page showed.
async function changeThrough(t, firewall, mode, keepSeconds) {
  const port = await firewall.listen();
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  page.on('pageerror', (error) => assert.fail(`page error: ${error.message}`));
  await page.addInitScript((s) => {
    sessionStorage.setItem('qiro-keep-seconds', String(s));
    window.keepOffered = false;
    window.messages = [];
    document.addEventListener('DOMContentLoaded', () => {
      const dialog = document.getElementById('keep-dialog');
      const keep = document.getElementById('keep-ok');
      new MutationObserver(() => { if (dialog.open && !keep.hidden) window.keepOffered = true; })
        .observe(dialog, { attributes: true, subtree: true });
      const box = document.getElementById('message');
      new MutationObserver(() => window.messages.push(box.textContent))
        .observe(box, { childList: true, characterData: true, subtree: true });
    });
  }, keepSeconds);
  await page.route('**/webapi/interface-change', async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    const made = await route.fetch();
    if (mode) firewall.cut(mode);
    return route.fulfill({ response: made });
  });
  await page.goto(`http://127.0.0.1:${port}/#token=${token}`);
  await page.click('#tab-interface');
  await page.locator('#current-interface', { hasText: 'All interfaces' }).waitFor();
  // The event stream is open before the change: an established connection.
  await page.locator('#updated', { hasText: /updated/ }).waitFor();
  await page.selectOption('#interface-choice', 'eth1');
  await page.click('#interface-save');
  await page.locator('#keep-dialog').waitFor();
  return page;
}

test('a change that leaves the page reachable on new connections is offered to keep', async (t) => {
  const firewall = new Firewall();
  t.after(() => firewall.close());
  const page = await changeThrough(t, firewall, null, 30);
  await page.locator('#keep-reach', { hasText: 'reached the server on a new connection' }).waitFor();
  await page.click('#keep-ok');
  await page.locator('#keep-dialog').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => window.keepOffered), true);
  assert.equal(await conf(), 'eth1');
  await fetch(`${baseUrl}webapi`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify({ api: 'QIRO.Core.Service.Conf', version: 1, method: 'set',
      params: { service_fw_target_interface: 'all' } }),
  });
});

// Turned away at once, or dropped in silence (each probe then waits for its
// time-out, so the window is longer).
for (const { mode, keepSeconds } of [{ mode: 'reset', keepSeconds: 8 }, { mode: 'silent', keepSeconds: 11 }]) {
  test(`a change that cuts the page off (new connections ${mode}) offers only Set back, and is set back`, async (t) => {
    const firewall = new Firewall();
    t.after(() => firewall.close());
    const page = await changeThrough(t, firewall, mode, keepSeconds);
    assert.equal(await conf(), 'eth1');
    await page.locator('#keep-reach', { hasText: 'No new connection from this browser reaches the server' }).waitFor();
    assert.equal(await page.locator('#keep-ok').isHidden(), true);
    assert.equal(await page.locator('#keep-revert').isVisible(), true);
    // The server sets it back at the deadline; the page learns of it over
    // its event stream, a connection from before the cut, which still passes.
    await page.waitForFunction(() => window.messages.some((m) => m.startsWith('The server set the firewall interface back to All interfaces')),
      null, { timeout: (keepSeconds + 6) * 1000 });
    assert.equal(await conf(), 'all');
    assert.ok(firewall.passedAfterCut > 0, 'no established connection carried anything after the cut');
    assert.ok(firewall.turnedAway >= 2, `only ${firewall.turnedAway} new connections were tried`);
    assert.equal(await page.evaluate(() => window.keepOffered), false, 'Keep was offered');
  });
}
