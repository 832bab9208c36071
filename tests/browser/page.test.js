// The service screens in headless Chromium, against a real qiro-webapi serve
// on a temporary copy of the sample appliance.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const binaryDir = process.env.QIRO_BINARY_DIR;
const sourceDir = process.env.QIRO_SOURCE_DIR;
const shots = join(binaryDir, 'browser-screenshots');

let dir, root, server, pageUrl, baseUrl, token, browser;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error('no chromium on PATH; set CHROMIUM');
}

async function api(apiName, method, params = {}, lang) {
  const response = await fetch(`${baseUrl}webapi`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify({ api: apiName, version: 1, method, lang, params }),
  });
  return response.json();
}

async function openPage(t, url = pageUrl) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.on('pageerror', (error) => assert.fail(`page error: ${error.message}`));
  await page.goto(url);
  t.after(async () => {
    await page.screenshot({ path: join(shots, `${t.name.replace(/[^A-Za-z0-9]+/g, '-')}.png`), fullPage: true });
    await context.close();
  });
  return page;
}

const row = (page, id) => page.locator(`#services tr[data-service="${id}"]`);

before(async () => {
  mkdirSync(shots, { recursive: true });
  dir = mkdtempSync(join(tmpdir(), 'qiro-browser-'));
  root = join(dir, 'root');
  cpSync(join(sourceDir, 'examples/appliance'), root, { recursive: true });
  writeFileSync(join(root, 'etc/interfaces.json'),
    JSON.stringify([{ id: 'eth0', status: 'connected' }, { id: 'eth1', status: 'disconnected' }]));
  server = spawn(join(binaryDir, 'bin/qiro-webapi'),
    ['serve', '--root', root, '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: server.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    server.once('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
  // The address carries a one-time sign-in code; the token is in the token file.
  const match = first.match(/on (http:\/\/127\.0\.0\.1:\d+\/)#code=([0-9a-f]+)$/);
  assert.ok(match, first);
  baseUrl = match[1];
  token = readFileSync(join(root, 'etc/webapi.token'), 'utf8').trim();
  pageUrl = `${baseUrl}#token=${token}`;
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-quic'];
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    await api('QIRO.Core.Service', 'control',
      { service: [{ service_id: 'rsyncd', action: 'stop' }] }).catch(() => {});
    server.kill('SIGTERM');
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('signs in with the token from the fragment and removes it from the address', async (t) => {
  const page = await openPage(t);
  await row(page, 'samba').waitFor();
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(await page.locator('#signin').isHidden(), true);
});

test('asks for the token when it is missing, then signs in', async (t) => {
  const page = await openPage(t, baseUrl);
  await page.locator('#signin').waitFor();
  assert.equal(await page.locator('#token').evaluate((el) => el === document.activeElement), true);
  await page.fill('#token', 'wrong-token-0000000000');
  await page.keyboard.press('Enter');
  await page.locator('#signin').waitFor();
  await page.fill('#token', token);
  await page.click('#signin button');
  await row(page, 'samba').waitFor();
});

test('the services table matches the listing of the API', async (t) => {
  const page = await openPage(t);
  await row(page, 'samba').waitFor();
  const answer = await api('QIRO.Core.Service', 'get', { additional: ['status', 'allow_control', 'port_info'] }, 'en');
  const expected = answer.data.service.map((s) => s.display_name);
  const shown = await page.locator('#services tbody .name').allTextContents();
  assert.deepEqual(shown, expected);
  const samba = answer.data.service.find((s) => s.service_id === 'samba');
  assert.match(await row(page, 'samba').locator('.ports').textContent(), new RegExp(samba.additional.port_info[0].name));
  assert.equal(await row(page, 'samba').locator('.badge').textContent(), 'Running');
});

test('a batch stop and start changes the badges', async (t) => {
  const page = await openPage(t);
  await row(page, 'ftpd').waitFor();
  await row(page, 'ftpd').locator('input').check();
  await row(page, 'ssh-shell').locator('input').check();
  await page.click('#btn-stop');
  await row(page, 'ftpd').locator('.badge', { hasText: 'Stopped' }).waitFor();
  await row(page, 'ssh-shell').locator('.badge', { hasText: 'Stopped' }).waitFor();
  await row(page, 'ftpd').locator('input').check();
  await row(page, 'ssh-shell').locator('input').check();
  await row(page, 'rsyncd').locator('input').check();
  await page.click('#btn-start');
  for (const id of ['ftpd', 'ssh-shell', 'rsyncd']) {
    await row(page, id).locator('.badge', { hasText: 'Running' }).waitFor();
  }
  const answer = await api('QIRO.Core.Service', 'get', { service_id: ['rsyncd'], additional: ['status'] });
  assert.equal(answer.data.service[0].additional.status, 'enable');
});

test('a failed start shows the display name of the service', async (t) => {
  writeFileSync(join(root, 'faults'), 'QLIBServiceStart sftp\n');
  t.after(() => rmSync(join(root, 'faults'), { force: true }));
  const page = await openPage(t);
  await row(page, 'sftp').waitFor();
  await row(page, 'sftp').locator('input').check();
  await page.click('#btn-start');
  await page.locator('#failures', { hasText: 'SFTP' }).waitFor();
  await page.locator('#busy').waitFor({ state: 'hidden' });
  assert.match(await page.locator('#failures').textContent(), /Could not start or restart: SFTP/);
  assert.match(await page.locator('#message').textContent(), /2505/);
});

test('port definitions follow the target choice and the filter', async (t) => {
  const page = await openPage(t);
  await page.click('#tab-ports');
  await page.locator('#ports tbody tr').first().waitFor();
  const all = await api('QIRO.Core.Service.PortInfo', 'load', {});
  assert.equal(await page.locator('#ports tbody tr').count(), all.data.port_info.length);

  await page.selectOption('#port-target', 'port_forward');
  const forward = await api('QIRO.Core.Service.PortInfo', 'load', { target: ['port_forward'] });
  await page.waitForFunction((n) => document.querySelectorAll('#ports tbody tr').length === n,
    forward.data.port_info.length);

  await page.selectOption('#port-target', 'traffic_control');
  await page.waitForFunction(() => !document.querySelector('#ports tr[data-port="vpn_server_pptp"]')
    && document.querySelector('#ports tr[data-port="samba_smb"]'));

  await page.fill('#port-filter', 'udp');
  const protocols = await page.locator('#ports tbody td:nth-child(3)').allTextContents();
  assert.ok(protocols.length > 0);
  for (const p of protocols) assert.equal(p, 'UDP');
  await page.fill('#port-filter', '8873');
  assert.deepEqual(await page.locator('#ports tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.port)), ['rsync']);
});

test('the firewall interface is set and read back', async (t) => {
  const page = await openPage(t);
  await page.click('#tab-interface');
  await page.locator('#current-interface', { hasText: 'All interfaces' }).waitFor();
  await page.selectOption('#interface-choice', 'eth1');
  await page.click('#interface-form button');
  await page.locator('#current-interface', { hasText: 'eth1' }).waitFor();
  const answer = await api('QIRO.Core.Service.Conf', 'get');
  assert.equal(answer.data.service_fw_target_interface, 'eth1');
});

test('switching to German changes the page and the module texts', async (t) => {
  const page = await openPage(t);
  await row(page, 'samba').waitFor();
  await page.selectOption('#lang', 'de');
  await row(page, 'samba').locator('.name', { hasText: 'Microsoft-Netzwerk (SMB)' }).waitFor();
  assert.equal(await page.locator('#btn-stop').textContent(), 'Stoppen');
  assert.equal(await page.locator('html').getAttribute('lang'), 'de');
  await page.setViewportSize({ width: 420, height: 800 });
  assert.equal(await page.locator('#btn-start').isVisible(), true);
});
