// The page over HTTPS in headless Chromium: a real qiro-webapi serve with a
// certificate made for the test, which the browser trusts by its key alone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execSync } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const binaryDir = process.env.QIRO_BINARY_DIR;
const sourceDir = process.env.QIRO_SOURCE_DIR;
const baseArgs = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic'];

let dir, server, address, spki;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'qiro-browser-tls-'));
  const root = join(dir, 'root');
  cpSync(join(sourceDir, 'examples/appliance'), root, { recursive: true });
  const cert = join(dir, 'cert.pem'), key = join(dir, 'key.pem');
  execSync(`openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout '${key}' -out '${cert}' 2>/dev/null`);
  // The certificate's public key, as Chromium's trust of one key names it.
  spki = execSync(`openssl x509 -in '${cert}' -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64`).toString().trim();
  server = spawn(join(binaryDir, 'bin/qiro-webapi'),
    ['serve', '--root', root, '--listen', '127.0.0.1:0', '--tls-cert', cert, '--tls-key', key],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
  const match = first.match(/on (https:\/\/127\.0\.0\.1:\d+\/#code=[0-9a-f]+)$/);
  assert.ok(match, first);
  address = match[1];
});

after(async () => {
  if (server && server.exitCode === null && server.signalCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await exited;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function withBrowser(args, body) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM, headless: true, args: [...baseArgs, ...args],
  });
  try {
    return await body(await browser.newPage());
  } finally {
    await browser.close();
  }
}

test('with the certificate trusted the page signs in and lists the services over HTTPS', async () => {
  await withBrowser([`--ignore-certificate-errors-spki-list=${spki}`], async (page) => {
    await page.goto(address);
    await page.locator('#services tr[data-service="samba"]').waitFor();
    assert.equal(new URL(page.url()).protocol, 'https:');
    const session = await page.evaluate(() => sessionStorage.getItem('qiro-token'));
    assert.ok(session, 'the page holds a session token');
  });
});

test('without it the browser refuses the connection', async () => {
  await withBrowser([], async (page) => {
    await assert.rejects(page.goto(address), /ERR_CERT_AUTHORITY_INVALID/);
  });
});
