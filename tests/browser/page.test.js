// The service screens in headless Chromium, against a real qiro-webapi serve
// on a temporary copy of the sample appliance.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const binaryDir = process.env.QIRO_BINARY_DIR;
const sourceDir = process.env.QIRO_SOURCE_DIR;
const shots = join(binaryDir, 'browser-screenshots');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let dir, root, server, pageUrl, baseUrl, token, browser, rsyncPort;

// A loopback port nothing listens on just now.
async function freePort() {
  const net = await import('node:net');
  const probe = net.createServer();
  await new Promise((resolve, reject) => probe.listen(0, '127.0.0.1', resolve).once('error', reject));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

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

// A fresh browser context on the page; `missing` collects every answer of
// 404 for the page's own files (the favicon included).
async function openPage(t, url = pageUrl, { width = 1280, keepSeconds, bypassCSP = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 800 }, bypassCSP });
  const page = await context.newPage();
  page.missing = [];
  page.on('pageerror', (error) => assert.fail(`page error: ${error.message}`));
  page.on('response', (response) => {
    if (response.status() === 404 && !new URL(response.url()).pathname.startsWith('/webapi')) {
      page.missing.push(response.url());
    }
  });
  if (keepSeconds) {
    await page.addInitScript((s) => sessionStorage.setItem('qiro-keep-seconds', String(s)), keepSeconds);
  }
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
  // The sample's rsyncd on a port of this run's own: another run of the
  // sample on this machine may hold its usual 8873.
  rsyncPort = await freePort();
  const registry = join(root, 'usr/qiro/services.json');
  const services = readFileSync(registry, 'utf8');
  assert.ok(services.includes('--port=8873'), 'the sample registry starts rsyncd on 8873');
  writeFileSync(registry, services.replace('--port=8873', `--port=${rsyncPort}`));
  // Its port definition holds that port too, so a stop counts its clients.
  const definitions = join(root, 'usr/qiro/firewall/services.json');
  const ports = readFileSync(definitions, 'utf8');
  assert.ok(ports.includes('"dst_ports": ["873", "8873"]'), 'the sample defines rsync on 873 and 8873');
  writeFileSync(definitions, ports.replace('"dst_ports": ["873", "8873"]', `"dst_ports": ["873", "8873", "${rsyncPort}"]`));
  writeFileSync(join(root, 'etc/interfaces.json'),
    JSON.stringify([{ id: 'eth0', status: 'connected', ipv4: ['127.0.0.1'] }, { id: 'eth1', status: 'disconnected' }, { id: 'bond0' }]));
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
    // A server that does not end within a few seconds of SIGTERM is killed
    // and fails the run, rather than holding it until the test timeout.
    const exited = server.exitCode !== null || server.signalCode !== null ? Promise.resolve()
      : new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    let timer;
    const inTime = await Promise.race([exited.then(() => true),
      new Promise((resolve) => { timer = setTimeout(() => resolve(false), 5000); })]);
    clearTimeout(timer);
    if (!inTime) server.kill('SIGKILL');
    if (dir) rmSync(dir, { recursive: true, force: true });
    assert.ok(inTime, 'the server did not stop within 5 s of SIGTERM');
    return;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});


const conf = async () => (await api('QIRO.Core.Service.Conf', 'get')).data.service_fw_target_interface;

const changeInterfaceBy = async (iface, keepSeconds) => (await fetch(`${baseUrl}webapi/interface-change`, {
  method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
  body: JSON.stringify({ interface: iface, keep_seconds: keepSeconds }),
})).json();

async function axeViolations(page) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test('signs in with the token from the fragment and removes it from the address', async (t) => {
  const page = await openPage(t);
  await row(page, 'samba').waitFor();
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(await page.locator('#signin').isHidden(), true);
  await page.locator('#updated', { hasText: /updated \d\d:\d\d:\d\d/ }).waitFor();
  assert.deepEqual(page.missing, []);
  assert.equal(await page.locator('link[rel=icon]').getAttribute('href'), 'favicon.svg');
});

test('a wrong token is refused with a message, tabs stay inactive, sign-out forgets the token', async (t) => {
  const page = await openPage(t, baseUrl);
  await page.locator('#signin').waitFor();
  // The account's form comes first and takes the focus.
  assert.equal(await page.locator('#user').evaluate((el) => el === document.activeElement), true);
  assert.equal(await page.locator('#tab-ports').isDisabled(), true);
  await page.fill('#token', 'wrong-token-0000000000');
  await page.keyboard.press('Enter');
  await page.locator('#signin-error', { hasText: 'This token was not accepted' }).waitFor();
  assert.equal(await page.locator('#tab-ports').isDisabled(), true);
  assert.equal(await page.locator('#screen-services').isHidden(), true);

  await page.fill('#token', token);
  await page.click('#signin-form button');
  await row(page, 'samba').waitFor();
  assert.equal(await page.locator('#signin-error').isHidden(), true);
  assert.equal(await page.locator('#tab-ports').isDisabled(), false);

  await page.click('#signout');
  await page.locator('#signin').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('qiro-token')), null);
  assert.equal(await page.locator('#tab-services').isDisabled(), true);
  await page.reload();
  await page.locator('#signin').waitFor();
});

test('a one-time code in the address signs in once, and sign-out ends its session', async (t) => {
  const printed = execFileSync(join(binaryDir, 'bin/qiro-webapi'),
    ['signin', '--root', root, '--listen', new URL(baseUrl).host]).toString();
  const address = printed.match(/http:\/\/\S+#code=[0-9a-f]+/);
  assert.ok(address, printed);
  const sessionOf = async (bearer) => (await fetch(`${baseUrl}webapi/session`,
    { headers: { Authorization: `Bearer ${bearer}` } })).status;

  const page = await openPage(t, address[0]);
  await row(page, 'samba').waitFor();
  assert.equal(new URL(page.url()).hash, '');
  const session = await page.evaluate(() => sessionStorage.getItem('qiro-token'));
  assert.ok(session && session !== token, 'the page holds a session token of its own');
  assert.equal(await sessionOf(session), 200);

  // The same address again: refused, saying why and how to get a fresh one.
  const again = await openPage(t, address[0]);
  await again.locator('#signin-error', { hasText: 'This sign-in address has been used already' }).waitFor();
  assert.match(await again.locator('#signin-error').textContent(), /qiro-webapi signin --root/);
  assert.equal(new URL(again.url()).hash, '');
  assert.equal(await again.locator('#tab-services').isDisabled(), true);

  await page.click('#signout');
  await page.locator('#signin').waitFor();
  assert.equal(await sessionOf(session), 401);
});

test('the services table matches the listing of the API', async (t) => {
  const page = await openPage(t);
  await row(page, 'samba').waitFor();
  const answer = await api('QIRO.Core.Service', 'get', { additional: ['status', 'allow_control', 'port_info'] }, 'en');
  const expected = answer.data.service.map((s) => s.display_name).sort((a, b) => a.localeCompare(b, 'en'));
  const shown = await page.locator('#services tbody .name').allTextContents();
  assert.deepEqual(shown, expected);
  const samba = answer.data.service.find((s) => s.service_id === 'samba');
  assert.match(await row(page, 'samba').locator('.ports').textContent(), new RegExp(samba.additional.port_info[0].name));
  assert.equal(await row(page, 'samba').locator('.badge').textContent(), 'Running');
  // A running service offers stop and restart, not start.
  assert.equal(await row(page, 'samba').locator('[data-action="start"]').isDisabled(), true);
  assert.equal(await row(page, 'samba').locator('[data-action="stop"]').isDisabled(), false);

  // Sorting by name, then the other way round, with aria-sort telling which.
  const header = page.locator('#services th[data-sort="name"]');
  assert.equal(await header.getAttribute('aria-sort'), 'ascending');
  await header.locator('button').click();
  assert.equal(await header.getAttribute('aria-sort'), 'descending');
  assert.deepEqual(await page.locator('#services tbody .name').allTextContents(), [...expected].reverse());
});

test('stop asks first, names the services, and cancel or Escape change nothing', async (t) => {
  const page = await openPage(t);
  await row(page, 'ftpd').waitFor();
  await row(page, 'ftpd').locator('input.select').check();
  await row(page, 'samba').locator('input.select').check();
  await page.click('#btn-stop');
  const dialog = page.locator('#confirm-dialog');
  await dialog.waitFor();
  const listed = await dialog.locator('#confirm-list li').allTextContents();
  const names = await Promise.all(['ftpd', 'samba'].map((id) => row(page, id).locator('.name').textContent()));
  assert.deepEqual(listed.map((l) => l.split(' — ')[0]).sort(), names.sort());
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-ok');
  await page.keyboard.press('Tab');  // the focus stays inside the dialog
  assert.equal(await page.evaluate(() => document.getElementById('confirm-dialog').contains(document.activeElement)), true);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });

  // Per row: a restart asks too; Cancel leaves the service alone.
  await row(page, 'samba').locator('[data-action="restart"]').click();
  await dialog.waitFor();
  assert.deepEqual(await dialog.locator('#confirm-list li').allTextContents(), [names[1]]);
  await page.click('#confirm-cancel');
  await dialog.waitFor({ state: 'hidden' });
  const after = await api('QIRO.Core.Service', 'get', { service_id: ['ftpd', 'samba'], additional: ['status'] });
  assert.deepEqual(after.data.service.map((s) => s.additional.status), ['enable', 'enable']);
  assert.equal(await row(page, 'ftpd').locator('input.select').isChecked(), true);  // a cancel keeps the selection
});

test('a batch stop and start shows results per service and clears the selection', async (t) => {
  const page = await openPage(t);
  await row(page, 'ftpd').waitFor();
  await row(page, 'ftpd').locator('input.select').check();
  await row(page, 'ssh-shell').locator('input.select').check();
  await page.click('#btn-stop');
  await page.click('#confirm-ok');
  await row(page, 'ftpd').locator('.badge', { hasText: 'Stopped' }).waitFor();
  await row(page, 'ssh-shell').locator('.badge', { hasText: 'Stopped' }).waitFor();
  assert.equal(await page.locator('#services tbody input.select:checked').count(), 0);
  assert.equal(await page.locator('#btn-stop').isDisabled(), true);
  assert.equal(await page.locator('#results li.done').count(), 2);

  await row(page, 'ftpd').locator('input.select').check();
  await row(page, 'ssh-shell').locator('input.select').check();
  await row(page, 'atalk').locator('input.select').check();
  t.after(() => api('QIRO.Core.Service', 'control', { service: [{ service_id: 'atalk', action: 'stop' }] }));
  await page.click('#btn-start');  // a start does not ask
  for (const id of ['ftpd', 'ssh-shell', 'atalk']) {
    await row(page, id).locator('.badge', { hasText: 'Running' }).waitFor();
  }
  assert.equal(await page.locator('#confirm-dialog').isHidden(), true);
  const answer = await api('QIRO.Core.Service', 'get', { service_id: ['atalk'], additional: ['status'] });
  assert.equal(answer.data.service[0].additional.status, 'enable');
});

test('a failed start is shown against the service that failed', async (t) => {
  writeFileSync(join(root, 'faults'), 'QLIBServiceStart sftp\n');
  t.after(() => rmSync(join(root, 'faults'), { force: true }));
  const page = await openPage(t);
  await row(page, 'sftp').waitFor();
  await row(page, 'sftp').locator('input.select').check();
  await row(page, 'nfsd').locator('input.select').check();
  await page.click('#btn-start');
  await page.locator('#results li.failed', { hasText: 'SFTP' }).waitFor();
  assert.match(await page.locator('#results li.failed').textContent(), /SFTP: failed — could not be started/);
  assert.equal(await page.locator('#results li.done').count(), 1);
  await api('QIRO.Core.Service', 'control', { service: [{ service_id: 'nfsd', action: 'stop' }] });
});

// The control names a failed entry by the service's display name, which
// for the database ("Database") is not its row's ("PgSQL"): the row still
// shows the failure, under its own name, never "done".
test('a failure named otherwise than its row is shown as failed under the row\'s name', async (t) => {
  const registry = join(root, 'usr/qiro/services.json');
  const kept = readFileSync(registry, 'utf8');
  const services = JSON.parse(kept);
  services.find((s) => s.id === 'pgsql').supported = true;
  writeFileSync(registry, JSON.stringify(services));
  writeFileSync(join(root, 'faults'), 'QLIBServiceStart pgsql\n');
  t.after(() => {
    rmSync(join(root, 'faults'), { force: true });
    writeFileSync(registry, kept);
  });
  const page = await openPage(t);
  await row(page, 'pgsql').locator('.badge', { hasText: 'Stopped' }).waitFor();
  await row(page, 'pgsql').locator('button[data-action="start"]').click();
  await page.locator('#results li.failed', { hasText: 'PgSQL' }).waitFor();
  assert.match(await page.locator('#results li.failed').textContent(), /^PgSQL: failed — .*Database/);
  assert.equal(await page.locator('#results li.done').count(), 0);
});

test('a refresh updates rows in place: focus, selection and the row survive, a change is marked', async (t) => {
  const page = await openPage(t);
  await row(page, 'bonjour').waitFor();
  await row(page, 'atalk').locator('input.select').check();
  await row(page, 'bonjour').evaluate((tr) => { tr.dataset.probe = 'same node'; });
  await row(page, 'samba').locator('.details').focus();
  const first = await page.locator('#updated').getAttribute('data-at');
  await api('QIRO.Core.Service', 'control', { service: [{ service_id: 'bonjour', action: 'stop' }] });
  t.after(() => api('QIRO.Core.Service', 'control', { service: [{ service_id: 'bonjour', action: 'start' }] }));
  await row(page, 'bonjour').locator('.badge', { hasText: 'Stopped' }).waitFor({ timeout: 8000 });
  assert.notEqual(await page.locator('#updated').getAttribute('data-at'), first);
  assert.match(await page.locator('#updated').textContent(), /^updated \d\d:\d\d:\d\d$/);
  assert.equal(await row(page, 'bonjour').getAttribute('data-probe'), 'same node');
  assert.match(await row(page, 'bonjour').getAttribute('class'), /changed/);
  assert.equal(await row(page, 'atalk').locator('input.select').isChecked(), true);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Details Microsoft Networking (SMB)');
});

test('the filter narrows services and port definitions', async (t) => {
  const page = await openPage(t);
  await row(page, 'samba').waitFor();
  await page.fill('#service-filter', '873');
  assert.deepEqual(await page.locator('#services tbody tr:visible').evaluateAll((rows) => rows.map((r) => r.dataset.service)), ['rsyncd']);
  await page.fill('#service-filter', 'ftp');
  const ids = await page.locator('#services tbody tr:visible').evaluateAll((rows) => rows.map((r) => r.dataset.service));
  assert.ok(ids.includes('ftpd') && ids.includes('sftp') && !ids.includes('samba'), ids.join());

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
  const protocols = await page.locator('#ports tbody tr:visible td.protocol').allTextContents();
  assert.ok(protocols.length > 0);
  for (const p of protocols) assert.equal(p, 'UDP');
  await page.fill('#port-filter', '8873');
  assert.deepEqual(await page.locator('#ports tbody tr:visible').evaluateAll((rows) => rows.map((r) => r.dataset.port)), ['rsync']);
});

test('221 port definitions filter and sort at once', async (t) => {
  const file = join(root, 'usr/qiro/firewall/services.json');
  const original = readFileSync(file, 'utf8');
  const many = Array.from({ length: 221 }, (_, i) => ({
    id: `def${i}`, name: { text: `Definition ${i}` }, desc: { text: `Service number ${i}` },
    dst_proto: [i % 3 ? 'tcp' : 'udp'], dst_ports: [String(10000 + i), `${20000 + i}-${20010 + i}`],
  }));
  writeFileSync(file, JSON.stringify(many));
  t.after(() => writeFileSync(file, original));
  const page = await openPage(t);
  await page.click('#tab-ports');
  await page.waitForFunction(() => document.querySelectorAll('#ports tbody tr').length === 221);
  // One keystroke's work, measured in the page (a figure, not a limit).
  const ms = await page.evaluate(() => {
    const input = document.getElementById('port-filter');
    input.value = '10012';
    const t0 = performance.now();
    input.dispatchEvent(new Event('input'));
    return performance.now() - t0;
  });
  console.log(`# filter of 221 definitions: ${ms.toFixed(2)} ms`);
  assert.deepEqual(await page.locator('#ports tbody tr:visible').evaluateAll((rows) => rows.map((r) => r.dataset.port)), ['def12']);
  assert.match(await page.locator('#port-count').textContent(), /^1 definitions$/);
  await page.fill('#port-filter', '');
  await page.locator('#ports th[data-sort="dst"] button').click();
  await page.locator('#ports th[data-sort="dst"] button').click();
  assert.equal(await page.locator('#ports th[data-sort="dst"]').getAttribute('aria-sort'), 'descending');
  assert.equal(await page.locator('#ports tbody tr').first().getAttribute('data-port'), 'def220');
});

test('on a 390-px phone every column is readable and nothing is clipped', async (t) => {
  const page = await openPage(t, pageUrl, { width: 390 });
  await row(page, 'samba').waitFor();
  const fits = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  assert.equal(await fits(), true);
  const startup = row(page, 'samba').locator('td[data-label="Start at boot"]');
  assert.equal(await startup.isVisible(), true);
  for (const button of await row(page, 'samba').locator('button:visible').all()) {
    const box = await button.boundingBox();
    assert.ok(box.height >= 40 && box.width >= 40, `touch target ${JSON.stringify(box)}`);
  }
  await page.click('#tab-ports');
  await page.locator('#ports tbody tr').first().waitFor();
  const protocol = page.locator('#ports tr[data-port="samba_smb"] td.protocol');
  assert.equal(await protocol.isVisible(), true);
  assert.equal(await protocol.evaluate((td) => getComputedStyle(td, '::before').content), '"Protocol"');
  for (const label of ['Description', 'Destination ports', 'Source ports']) {
    assert.equal(await page.locator(`#ports tr[data-port="samba_smb"] td[data-label="${label}"]`).isVisible(), true, label);
  }
  assert.equal(await fits(), true);
});

test('every tab at 1280 and 390 px: screenshots and no serious accessibility violations', async (t) => {
  for (const width of [1280, 390]) {
    // axe is injected as an inline script, which the server's CSP forbids.
    const page = await openPage(t, pageUrl, { width, bypassCSP: true });
    await row(page, 'samba').waitFor();
    for (const [tab, ready] of [['services', '#services tbody tr'], ['ports', '#ports tbody tr'],
      ['interface', '#interface-choice option']]) {
      await page.click(`#tab-${tab}`);
      await page.locator(ready).first().waitFor({ state: 'attached' });
      await page.screenshot({ path: join(shots, `tab-${tab}-${width}.png`), fullPage: true });
      assert.deepEqual(await axeViolations(page), [], `${tab} at ${width} px`);
    }
    await page.click('#tab-services');
    await row(page, 'samba').locator('[data-action="stop"]').click();
    await page.locator('#confirm-dialog').waitFor();
    await page.screenshot({ path: join(shots, `confirm-${width}.png`) });
    assert.deepEqual(await axeViolations(page), [], `confirm dialog at ${width} px`);
    await page.keyboard.press('Escape');
    // The log tools in Details, and the waiting change's banner.
    await row(page, 'samba').locator('.details').click();
    await page.locator('#log-search').waitFor();
    await page.screenshot({ path: join(shots, `details-${width}.png`) });
    assert.deepEqual(await axeViolations(page), [], `details at ${width} px`);
    await page.click('#details-close');
    await changeInterfaceBy('eth1', 300);
    await page.locator('#pending-change').waitFor();
    await page.screenshot({ path: join(shots, `pending-${width}.png`) });
    assert.deepEqual(await axeViolations(page), [], `waiting change at ${width} px`);
    await page.click('#pending-revert');
    await page.locator('#pending-change').waitFor({ state: 'hidden' });
  }
  const page = await openPage(t, baseUrl, { bypassCSP: true });
  await page.locator('#signin').waitFor();
  assert.deepEqual(await axeViolations(page), [], 'sign-in');
});

test('an interface change shows what changes and is kept with Keep', async (t) => {
  const page = await openPage(t);
  await page.click('#tab-interface');
  await page.locator('#current-interface', { hasText: 'All interfaces' }).waitFor();
  await page.selectOption('#interface-choice', 'eth1');
  assert.match(await page.locator('#interface-preview').textContent(),
    /will apply to eth1 instead of All interfaces/);
  // The page is opened on 127.0.0.1, which eth0 carries in this root.
  assert.match(await page.locator('#interface-preview').textContent(), /reached through eth0/);
  await page.click('#interface-save');
  await page.locator('#keep-dialog').waitFor();
  await page.locator('#keep-reach', { hasText: 'reached the server on a new connection' }).waitFor();
  await page.click('#keep-ok');
  await page.locator('#current-interface', { hasText: 'eth1' }).waitFor();
  await page.waitForTimeout(300);
  assert.equal(await conf(), 'eth1');
  await api('QIRO.Core.Service.Conf', 'set', { service_fw_target_interface: 'all' });
});

test('an interface change that is not kept is set back', async (t) => {
  const page = await openPage(t, pageUrl, { keepSeconds: 5 });
  await page.click('#tab-interface');
  await page.locator('#current-interface', { hasText: 'All interfaces' }).waitFor();
  await page.selectOption('#interface-choice', 'bond0');
  await page.click('#interface-save');
  await page.locator('#keep-dialog').waitFor();
  assert.equal(await conf(), 'bond0');
  await page.locator('#keep-dialog').waitFor({ state: 'hidden', timeout: 10000 });
  await page.locator('#message', { hasText: 'set back to All interfaces' }).waitFor();
  assert.equal(await conf(), 'all');
});

test('German: page words, module texts and number formats; the choice is remembered', async (t) => {
  const page = await openPage(t);
  await row(page, 'samba').waitFor();
  await page.selectOption('#lang', 'de');
  await row(page, 'samba').locator('.name', { hasText: 'Microsoft-Netzwerk (SMB)' }).waitFor();
  assert.equal(await page.locator('#btn-stop').textContent(), 'Stoppen (auch nicht beim Systemstart)');
  assert.equal(await page.locator('html').getAttribute('lang'), 'de');
  await page.locator('#updated', { hasText: /^aktualisiert \d\d:\d\d:\d\d$/ }).waitFor();
  await page.reload();
  await row(page, 'samba').locator('.name', { hasText: 'Microsoft-Netzwerk (SMB)' }).waitFor();
  assert.equal(await page.locator('#lang').inputValue(), 'de');
});

test('a pushed change shows in the page\'s own language', async (t) => {
  const page = await openPage(t);
  await row(page, 'samba').waitFor();
  await page.selectOption('#lang', 'de');
  const germanName = row(page, 'samba').locator('.name', { hasText: 'Microsoft-Netzwerk (SMB)' });
  await germanName.waitFor();
  // On the event stream; the wait below is shorter than a poll's period.
  await page.locator('#mode', { hasText: 'live' }).waitFor();
  const boot = row(page, 'samba').locator('.boot-switch');
  const before = await boot.isChecked();
  // Changed on the command line: the page learns of it from the event stream.
  const setBoot = (on) => execFileSync(join(binaryDir, 'bin/qiro-webapi'), ['call', '--root', root,
    'QIRO.Core.Service.StartSetting', '1', 'set', 'service_id=samba', `start_at_boot=${on}`],
  { stdio: 'ignore' });
  setBoot(!before);
  await page.waitForFunction((wanted) =>
    document.querySelector('#services tr[data-service="samba"] .boot-switch').checked === wanted,
  !before, { timeout: 10000 });
  assert.equal(await germanName.count(), 1, await row(page, 'samba').locator('.name').textContent());
  setBoot(before);
});

test('a waiting interface change is offered after a reload and in every page; the server\'s revert is announced', async (t) => {
  const first = await openPage(t);
  await row(first, 'samba').waitFor();
  const made = await changeInterfaceBy('eth1', 300);
  assert.equal(made.success, true, JSON.stringify(made));
  const second = await openPage(t);
  for (const page of [first, second]) {
    await page.locator('#pending-change').waitFor();
    assert.match(await page.locator('#pending-text').textContent(), /apply to eth1 instead of All interfaces\. .*set back in \d+ s\.$/);
  }
  await second.reload();
  await second.locator('#pending-text', { hasText: /set back in (29\d|300) s/ }).waitFor();
  await second.click('#pending-keep');
  await first.locator('#message', { hasText: 'The firewall interface eth1 was kept.' }).waitFor();
  // The message and the banner's hiding come from the same event, drawn in
  // turn: wait for the banner to go rather than look at it once.
  await first.locator('#pending-change').waitFor({ state: 'hidden' });
  assert.equal(await conf(), 'eth1');

  // Not kept: the server sets it back at the deadline, and every page says so.
  await changeInterfaceBy('bond0', 5);
  await first.locator('#pending-change').waitFor();
  await first.locator('#message', { hasText: 'The server set the firewall interface back to eth1' }).waitFor({ timeout: 10000 });
  await first.locator('#pending-change').waitFor({ state: 'hidden' });
  assert.equal(await conf(), 'eth1');
  await first.click('#tab-activity');
  const sentences = await first.locator('#activity tbody td.ports').allTextContents();
  assert.ok(sentences.includes('eth1 → bond0, set back by the server at the deadline'), sentences.join(' | '));
  assert.ok(sentences.includes('All interfaces → eth1, kept by admin from 127.0.0.1'), sentences.join(' | '));
  await api('QIRO.Core.Service.Conf', 'set', { service_fw_target_interface: 'all' });
});

test('start at boot changes alone; the row tells since when, why it failed and its restarts', async (t) => {
  const page = await openPage(t);
  await row(page, 'samba').waitFor();
  const boot = row(page, 'samba').locator('input.boot-switch');
  assert.equal(await boot.isChecked(), true);
  assert.match(await page.locator('#btn-stop').textContent(), /not at boot/);
  await boot.uncheck();
  await page.locator('#message', { hasText: 'no longer starts at boot' }).waitFor();
  const after = await api('QIRO.Core.Service', 'get', { service_id: 'samba', additional: ['status'] });
  assert.deepEqual([after.data.service[0].enable, after.data.service[0].additional.status], [false, 'enable']);
  await boot.check();
  await page.locator('#message', { hasText: 'now starts at boot' }).waitFor();
  // The NTP server's start follows its configuration: no switch to change.
  assert.equal(await row(page, 'ntpd-server').locator('input.boot-switch').isDisabled(), true);

  // A program that ends at once: in error, with how it ended (its log is
  // read only when its Details open).
  const file = join(root, 'usr/qiro/services.json');
  const original = readFileSync(file, 'utf8');
  t.after(() => writeFileSync(file, original));
  const list = JSON.parse(original);
  list.push({ id: 'crasher', display_name: 'Crasher', ports: [],
    exec: ['sh', '-c', 'echo $$ > {root}/var/run/crasher.pid; sleep 0.3; echo cannot bind; exit 3'] });
  writeFileSync(file, JSON.stringify(list));
  await api('QIRO.Core.Service', 'control', { service: [{ service_id: 'crasher', action: 'start' }] });
  await api('QIRO.Core.Service', 'control', { service: [{ service_id: 'rsyncd', action: 'start' }] });
  await api('QIRO.Core.Service', 'control', { service: [{ service_id: 'rsyncd', action: 'restart' }] });
  await page.reload();
  await row(page, 'crasher').locator('.badge', { hasText: 'Error' }).waitFor({ timeout: 8000 });
  await row(page, 'crasher').locator('.reason', { hasText: /^failed: exit status 3$/ }).waitFor();
  await row(page, 'rsyncd').locator('.restarts', { hasText: /^[1-9]\d* restarts? since the server started$/ }).waitFor();
  assert.match(await row(page, 'rsyncd').locator('.since').textContent(), /^since \d\d:\d\d:\d\d$/);
  // The filter knows status words.
  await page.fill('#service-filter', 'error');
  assert.deepEqual(await page.locator('#services tbody tr:visible').evaluateAll((rows) => rows.map((r) => r.dataset.service)), ['crasher']);
  await api('QIRO.Core.Service', 'control', { service: [{ service_id: 'crasher', action: 'stop' }] });
});

test('a stopped row whose last start a condition stopped names the condition', async (t) => {
  // The live backend's record of such a start (Log list's `condition`, from
  // the unit's mirror) stands in for the sample's rsyncd, which has no unit.
  await api('QIRO.Core.Service', 'control', { service: [{ service_id: 'rsyncd', action: 'stop' }] });
  const page = await openPage(t);
  await page.route(/\/webapi(\?|$)/, async (route) => {
    const asked = `${route.request().url()} ${route.request().postData() || ''}`;
    if (!asked.includes('list')) return route.continue();
    const response = await route.fetch();
    const answer = await response.json();
    for (const r of (answer.data && answer.data.services) || []) {
      if (r.service_id === 'rsyncd') r.condition = 'ConditionPathExists=/etc/rsyncd.conf';
    }
    return route.fulfill({ response, json: answer });
  });
  await page.reload();
  await row(page, 'rsyncd').locator('.reason', {
    hasText: 'failed: a start condition was not met: ConditionPathExists=/etc/rsyncd.conf' }).waitFor();
  // Without a condition a stopped service gives no reason. A list the page
  // asked for meanwhile (after a pushed change) may still be in the handler;
  // the reload below cancels it, which is no fault of the page.
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.reload();
  await row(page, 'rsyncd').waitFor();
  await page.waitForTimeout(300);
  assert.equal(await row(page, 'rsyncd').locator('.reason').textContent(), '');
});

test('a stop names its clients; Details follows, searches and downloads the log', async (t) => {
  await api('QIRO.Core.Service', 'control', { service: [{ service_id: 'rsyncd', action: 'start' }] });
  const net = await import('node:net');
  const client = net.connect(rsyncPort, '127.0.0.1');
  await new Promise((resolve) => client.once('connect', resolve));
  t.after(() => client.destroy());
  const page = await openPage(t);
  await row(page, 'rsyncd').waitFor();
  await row(page, 'rsyncd').locator('[data-action="stop"]').click();
  await page.locator('#confirm-list li', { hasText: /1 client is connected to .*: 127\.0\.0\.1$/ }).waitFor();
  await page.click('#confirm-cancel');

  await row(page, 'rsyncd').locator('.details').click();
  await page.locator('#details-body dd', { hasText: '127.0.0.1' }).waitFor();
  await page.locator('#log-follow').check();
  const logFile = join(root, 'var/log/services/rsyncd.log');
  const { appendFileSync } = await import('node:fs');
  appendFileSync(logFile, 'a line written just now\n');
  await page.locator('pre.log', { hasText: 'a line written just now' }).waitFor({ timeout: 8000 });
  await page.fill('#log-search', 'written just now');
  assert.equal(await page.locator('pre.log').textContent(), 'a line written just now');
  assert.match(await page.locator('#log-count').textContent(), /^1 of \d+ lines$/);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#log-download')]);
  const saved = readFileSync(await download.path(), 'utf8');
  assert.equal(download.suggestedFilename(), 'rsyncd.log');
  assert.ok(saved.endsWith('a line written just now\n') && saved.split('\n').length > 2, saved);
  await page.click('#details-close');
});

test('messages: a lost session says what happened and how to sign in; German server texts; the viewer only looks', async (t) => {
  const page = await openPage(t);
  await row(page, 'samba').waitFor();
  // As after a server restart: the page's token is no longer known.
  await page.evaluate(() => sessionStorage.setItem('qiro-token', 'a-token-from-before-the-restart'));
  await page.reload();
  const text = await page.locator('#signin-error').textContent();
  assert.match(text, /no longer accepts this page's session: it was restarted, or the session ended/);
  assert.ok(text.includes(`qiro-webapi signin --root ${root} --listen ${new URL(baseUrl).host}`), text);
  assert.doesNotMatch(text, /not accepted|copied/);

  // A server text in a German page: localised, nothing raw.
  const german = await openPage(t);
  await german.selectOption('#lang', 'de');
  await row(german, 'samba').waitFor();
  writeFileSync(join(root, 'faults'), 'QLIBServiceStartSettingSet samba\n');
  t.after(() => rmSync(join(root, 'faults'), { force: true }));
  await row(german, 'samba').locator('input.boot-switch').click();
  const message = await german.locator('#message.error').textContent();
  assert.match(message, /Die Starteinstellung von samba konnte nicht geändert werden\./);
  assert.doesNotMatch(message, /could not|`|DIR/);
  // The results box follows a language switch.
  await row(german, 'ftpd').locator('[data-action="restart"]').click();
  await german.click('#confirm-ok');
  await german.locator('#results h2', { hasText: 'Ergebnis' }).waitFor();
  await german.selectOption('#lang', 'en');
  await german.locator('#results h2', { hasText: 'Result of Restart' }).waitFor();
  await german.evaluate(() => localStorage.setItem('qiro-lang', 'en'));

  // The header stays one line at 1280 px with the "not current" notice.
  await german.evaluate(() => { document.getElementById('stale').hidden = false; document.getElementById('stale').textContent = 'not current: the last refresh failed'; });
  const tops = await german.locator('.bar > *:visible').evaluateAll((nodes) => nodes.map((n) => Math.round(n.getBoundingClientRect().top + n.getBoundingClientRect().height / 2)));
  assert.ok(Math.max(...tops) - Math.min(...tops) <= 4, `header items at ${tops}`);

  const viewer = readFileSync(join(root, 'etc/webapi-viewer.token'), 'utf8').trim();
  const look = await openPage(t, `${baseUrl}#token=${viewer}`);
  await row(look, 'samba').waitFor();
  assert.equal(await row(look, 'samba').locator('input.boot-switch').isDisabled(), true);
  await look.click('#tab-interface');
  await look.locator('#interface-choice option').first().waitFor({ state: 'attached' });
  assert.equal(await look.locator('#interface-choice').isDisabled(), true);
});

test('a change made on the command line is on the activity record, marked as such', async (t) => {
  execFileSync(join(binaryDir, 'bin/qiro-webapi'), ['call', '--root', root,
    'QIRO.Core.Service.StartSetting', '1', 'set', 'service_id=atalk', 'start_at_boot=true'], { stdio: 'ignore' });
  const page = await openPage(t);
  await page.locator('#tab-activity:not([hidden])').waitFor();
  await page.click('#tab-activity');
  const first = page.locator('#activity tbody tr').first();
  await first.locator('td', { hasText: 'atalk: start at boot' }).waitFor();
  assert.match(await first.locator('td').nth(1).textContent(), /^on the command line by \S+$/);
  await api('QIRO.Core.Service.StartSetting', 'set', { service_id: 'atalk', start_at_boot: false });
});

test('failed units the server does not manage are a notice on the Services tab, saying how to add one', async (t) => {
  // The sample root has no systemd units: no notice.
  const plain = await openPage(t);
  await row(plain, 'samba').waitFor();
  assert.equal(await plain.locator('#failed-units:not([hidden])').count(), 0);
  // A machine where nmbd failed at boot, as the server lists it.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close());
  const page = await context.newPage();
  page.on('pageerror', (error) => assert.fail(`page error: ${error.message}`));
  await page.route('**/host/failed-units', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify({ success: true, data: { units: ['nmbd.service'] } }),
  }));
  await page.goto(pageUrl);
  const notice = page.locator('#screen-services #failed-units');
  await notice.locator('code', { hasText: 'nmbd.service' }).waitFor();
  assert.match(await notice.textContent(), /does not manage has failed:.*add it to the registry/s);
  await page.selectOption('#lang', 'de');
  await notice.locator('p', { hasText: 'fehlgeschlagen' }).waitFor();
});
