// Password sign-in on the page, in headless Chromium: a real qiro-webapi
// serve on a copy of the sample appliance, asking a fake sign-in helper (a
// Unix socket of this test that knows one password) and taking roles from
// the machine's real groups (root is an administrator here).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const binaryDir = process.env.QIRO_BINARY_DIR;
const sourceDir = process.env.QIRO_SOURCE_DIR;
let dir, server, helper, baseUrl, browser;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim();
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'qiro-signin-'));
  const root = join(dir, 'root');
  cpSync(join(sourceDir, 'examples/appliance'), root, { recursive: true });
  // The helper's wire form: "auth\0USER\0PASSWORD\0", one line back.
  helper = createServer((socket) => {
    let request = Buffer.alloc(0);
    socket.on('data', (chunk) => { request = Buffer.concat([request, chunk]); });
    socket.on('end', () => {
      const [op, user, password] = request.toString().split('\0');
      socket.end(op === 'auth' && user === 'root' && password === 'right horse' ? 'ok\n' : 'denied\n');
    });
  });
  const socketPath = join(dir, 'auth.sock');
  await new Promise((resolve) => helper.listen(socketPath, resolve));
  server = spawn(join(binaryDir, 'bin/qiro-webapi'),
    ['serve', '--root', root, '--listen', '127.0.0.1:0', '--auth-socket', socketPath,
      '--admin-group', 'root'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
  const match = first.match(/on (http:\/\/127\.0\.0\.1:\d+\/)#code=/);
  assert.ok(match, first);
  baseUrl = match[1];
  browser = await chromium.launch({ executablePath: findChromium(), headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'] });
});

after(async () => {
  if (browser) await browser.close();
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await exited;
  }
  if (helper) helper.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('signs in with a password, makes a change, and Activity names the person', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.on('pageerror', (error) => assert.fail(`page error: ${error.message}`));
  await page.goto(baseUrl);
  await page.locator('#password-form').waitFor();

  // A wrong password: the form says so and the page stays signed out.
  await page.fill('#user', 'root');
  await page.fill('#password', 'wrong horse');
  await page.click('#password-form button[type=submit]');
  await page.locator('#signin-error', { hasText: 'wrong user name or password' }).waitFor();
  assert.equal(await page.locator('#password').inputValue(), '');

  await page.fill('#password', 'right horse');
  await page.click('#password-form button[type=submit]');
  const ftpd = page.locator('#services tr[data-service="ftpd"]');
  await ftpd.waitFor();
  assert.equal(await page.locator('#whoami').textContent(), 'Signed in as root (administrator)');
  // No password is kept in the page's storage.
  const stored = await page.evaluate(() => JSON.stringify(sessionStorage) + JSON.stringify(localStorage));
  assert.equal(stored.includes('right horse'), false);

  await ftpd.locator('[data-action="stop"]').click();
  await page.locator('#confirm-dialog').waitFor();
  await page.click('#confirm-ok');
  await page.locator('#tab-activity:not([hidden])').waitFor();
  await page.click('#tab-activity');
  const first = page.locator('#activity tbody tr').first();
  await first.locator('td', { hasText: 'stop ftpd' }).waitFor();
  assert.match(await first.locator('td').nth(1).textContent(), /root, 127\.0\.0\.1 \(admin\)/);
  await context.close();
});
