'use strict';
// Headless Chromium driven over the DevTools protocol on its pipe (file descriptors 3 and 4),
// so no port is opened and no client library is needed.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

class Browser {
  static async launch(executable) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo_chromium_'));
    const args = ['--headless=new', '--remote-debugging-pipe', `--user-data-dir=${profile}`,
                  '--no-first-run', '--no-default-browser-check', '--disable-gpu',
                  '--disable-extensions', '--disable-background-networking', 'about:blank'];
    if (process.getuid && process.getuid() === 0) {
      args.unshift('--no-sandbox');  // Chromium refuses to run its sandbox as root
    }
    // Its own process group, so its helper processes end with it.
    const child = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
                                            detached: true });
    child.stderr.on('data', () => {});
    const browser = new Browser(child, profile);
    await browser.send('Target.setDiscoverTargets', { discover: true });
    return browser;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    let buffer = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      let end;
      while ((end = buffer.indexOf(0)) >= 0) {
        const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
        buffer = buffer.subarray(end + 1);
        this.dispatch(message);
      }
    });
  }

  dispatch(message) {
    if (message.id !== undefined && this.pending.has(message.id)) {
      const { resolve, reject } = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (message.error) {
        reject(new Error(JSON.stringify(message.error)));
      } else {
        resolve(message.result);
      }
      return;
    }
    for (const listener of this.listeners) {
      listener(message);
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) {
      message.sessionId = sessionId;
    }
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  async newPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId);
    this.listeners.push((m) => {
      if (m.sessionId === sessionId) {
        page.noteError(m);
      }
    });
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    await page.send('Log.enable');
    return page;
  }

  async close() {
    const exited = new Promise((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) {
        resolve();
      } else {
        this.child.once('exit', resolve);
      }
    });
    this.send('Browser.close').catch(() => {});
    await Promise.race([exited, sleep(5000)]);
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch (e) { /* the group is gone already */ }
    await exited;
    try {
      fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (e) { /* a helper still writing; the profile stays in the temporary directory */ }
  }
}

class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
    // What the console shows as errors: failed loads, uncaught exceptions, console.error.
    this.errors = [];
  }

  noteError(m) {
    if (m.method === 'Log.entryAdded' && m.params.entry.level === 'error') {
      this.errors.push(`${m.params.entry.text} ${m.params.entry.url || ''}`.trim());
    } else if (m.method === 'Runtime.exceptionThrown') {
      this.errors.push(m.params.exceptionDetails.exception?.description ||
                       m.params.exceptionDetails.text);
    } else if (m.method === 'Runtime.consoleAPICalled' && m.params.type === 'error') {
      this.errors.push(m.params.args.map((a) => a.value ?? a.description).join(' '));
    }
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  async goto(url) {
    const loaded = new Promise((resolve) => {
      const listener = (m) => {
        if (m.sessionId === this.sessionId && m.method === 'Page.loadEventFired') {
          this.browser.listeners.splice(this.browser.listeners.indexOf(listener), 1);
          resolve();
        }
      };
      this.browser.listeners.push(listener);
    });
    await this.send('Page.navigate', { url });
    // Generous for a loaded machine; a page that never loads shows in the checks after it.
    await Promise.race([loaded, sleep(60000)]);
  }

  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate',
                                   { expression, returnByValue: true, awaitPromise: true });
    if (result.exceptionDetails) {
      throw new Error(`${expression}: ${JSON.stringify(result.exceptionDetails)}`);
    }
    return result.result.value;
  }

  // Evaluates until the expression is truthy; its last value either way.
  async waitFor(expression, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    let value;
    while (Date.now() < deadline) {
      value = await this.evaluate(expression);
      if (value) {
        return value;
      }
      await sleep(200);
    }
    return value;
  }
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

module.exports = { Browser, sleep };
