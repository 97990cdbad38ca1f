// Debian's Firefox ESR, driven headless over WebDriver BiDi, opening the program's page the way a
// user's Firefox does: the address with the token, which the page takes out of its address and
// keeps for its tab. Firefox is told to send everything but the loopback through a proxy that is
// not there, so nothing it or the page asks for leaves this machine.
import puppeteer, { type Browser, type Page } from 'puppeteer-core';
import { afterAll, beforeAll, onTestFailed, onTestFinished } from 'vitest';
import type { Program } from './program';

// ORVIX_FIREFOX names another Firefox build.
export function firefoxPath(): string {
  return process.env.ORVIX_FIREFOX || '/usr/bin/firefox-esr';
}

// A proxy address where nothing listens: a request for anything but the loopback fails at once.
const NOWHERE = { host: '127.0.0.1', port: 9 };

const OFFLINE_PREFS: Record<string, unknown> = {
  'network.proxy.type': 1,
  'network.proxy.http': NOWHERE.host,
  'network.proxy.http_port': NOWHERE.port,
  'network.proxy.ssl': NOWHERE.host,
  'network.proxy.ssl_port': NOWHERE.port,
  'network.proxy.socks': NOWHERE.host,
  'network.proxy.socks_port': NOWHERE.port,
  'network.proxy.socks_remote_dns': true,
  'network.proxy.no_proxies_on': '127.0.0.1,localhost',
  'network.proxy.allow_hijacking_localhost': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'app.update.enabled': false,
  'app.normandy.enabled': false,
  'toolkit.telemetry.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
};

// One Firefox for the tests of a file.
export function useFirefox(): () => Browser {
  let browser: Browser | null = null;
  beforeAll(async () => {
    browser = await puppeteer.launch({
      browser: 'firefox',
      protocol: 'webDriverBiDi',
      executablePath: firefoxPath(),
      headless: true,
      extraPrefsFirefox: OFFLINE_PREFS,
    });
  });
  afterAll(async () => {
    const open = browser;
    browser = null;
    await open?.close();
  });
  return () => {
    if (!browser) throw new Error('Firefox is not running');
    return browser;
  };
}

export interface FirefoxOptions {
  // Runs in the page before any of its scripts, on every load.
  init?: () => void;
  viewport?: { width: number; height: number };
}

// Opens the program's page in a browser context of its own (empty local storage), closed when the
// test ends; its console and its errors are printed when the test fails.
export async function openInFirefox(browser: Browser, program: Program, options: FirefoxOptions = {}): Promise<Page> {
  const context = await browser.createBrowserContext();
  onTestFinished(() => context.close());
  const page = await context.newPage();
  const said: string[] = [];
  page.on('console', (message) => said.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => said.push(`page error: ${String(error)}`));
  onTestFailed(() => {
    console.error(`-- the page's console (Firefox) --\n${said.join('\n')}`);
  });
  await page.setViewport(options.viewport ?? { width: 1280, height: 800 });
  if (options.init) await page.evaluateOnNewDocument(options.init);
  await page.goto(program.pageUrl);
  return page;
}
