'use strict';
// The web pages in a real browser against the running daemon: the status and tracked-aircraft
// pages of a daemon fed a replayed stream, radio text shown as text, and a page of another
// origin that can neither change settings nor restart or stop the daemon, by request or by
// framing, and pages that stay open while the daemon restarts. Exits 77 (skipped) only where
// Chromium is absent.
// usage: node web_pages_browser_test.js DAEMON REPLAY_TOOL SAMPLE
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { Browser, sleep } = require('./cdp_pipe');

const [daemonPath, replayTool, sample] = process.argv.slice(2);
const CHROMIUM = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
const SKIPPED = 77;
// How long a step may take before it counts as missing: a sanitised daemon and a browser on a
// loaded machine can take many seconds; every wait ends as soon as its condition holds.
const STEP_MS = 60000;
const failures = [];
const children = [];

// Written at once: process.exit would drop what is still queued for a pipe.
function say(text) {
  fs.writeSync(1, text + '\n');
}

function check(condition, what) {
  say(`${condition ? 'ok  ' : 'FAIL'} ${what}`);
  if (!condition) {
    failures.push(what);
  }
}

// A child whose output is kept; resolves `found` with the first match of `pattern`.
function start(command, args, env, pattern) {
  const child = spawn(command, args, { env: { ...process.env, ...env },
                                       stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  child.output = '';
  child.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  child.found = new Promise((resolve) => {
    const scan = (chunk) => {
      child.output += chunk.toString();
      const match = child.output.match(pattern);
      if (match) {
        resolve(match[1]);
      }
    };
    child.stdout.on('data', scan);
    child.stderr.on('data', scan);
    child.exited.then(() => resolve(null));
  });
  return child;
}

async function within(promise, ms, what) {
  const value = await Promise.race([promise, sleep(ms).then(() => undefined)]);
  if (value === undefined || value === null) {
    throw new Error(`${what} within ${ms} ms`);
  }
  return value;
}

function fetchText(url) {
  return new Promise((resolve) => {
    http.get(url, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(body));
    }).on('error', () => resolve(''));
  });
}

// Until the daemon serves the flight list handed to it (it starts the web interface first).
async function flightListServed(base, address) {
  const deadline = Date.now() + STEP_MS;
  while (Date.now() < deadline) {
    if ((await fetchText(`${base}/flights.json`)).includes(address)) {
      return true;
    }
    await sleep(200);
  }
  return false;
}

// Waits until flights.json, built by the processing thread from the stream, lists `count`
// aircraft.
async function aircraftListed(base, count) {
  const deadline = Date.now() + STEP_MS;
  while (Date.now() < deadline) {
    try {
      if (Object.keys(JSON.parse(await fetchText(`${base}/flights.json`))).length >= count) {
        return true;
      }
    } catch (e) {
      // not served yet, or cut off by a busy server: ask again
    }
    await sleep(200);
  }
  return false;
}

// The console errors a page showed while it loaded.
function noConsoleErrors(page, what) {
  check(page.errors.length === 0,
        `${what} loads without console errors ${JSON.stringify(page.errors)}`);
}

function startDaemon(dir, settings, flights) {
  const config = path.join(dir, 'kivofeed.ini');
  fs.writeFileSync(config, settings.join('\n') + '\n');
  const env = { KIVOFEED_TEST_SECOND_MS: '20' };
  if (flights) {
    env.KIVOFEED_TEST_FLIGHTS = path.join(dir, 'flights.js');
    fs.writeFileSync(env.KIVOFEED_TEST_FLIGHTS, 'kivo_callback(' + JSON.stringify(flights) + ');');
  }
  const daemon = start(daemonPath, [`--config-file=${config}`, '--offline=yes',
                                    `--monitor-file=${path.join(dir, 'decoder.txt')}`,
                                    `--log-path=${dir}`], env,
                       /\[httpd\]Server started, listening on .*:(\d+)/);
  daemon.config = config;
  return daemon;
}

// One aircraft in the flight list's layout: address, latitude, longitude, altitude at 4,
// squawk at 6, callsign at 16.
function aircraft(address, lat, lon, callsign) {
  const row = new Array(20).fill('');
  row[0] = address; row[1] = lat; row[2] = lon; row[4] = '35000'; row[6] = '7000';
  row[16] = callsign;
  return row;
}

async function replayedStream(browser, dir) {
  const replay = start('python3', [replayTool, sample, '--port', '0'], {},
                       /listening on 127\.0\.0\.1:(\d+)/);
  const replayPort = await within(replay.found, STEP_MS, 'the replay tool listens');
  const daemon = startDaemon(dir, ['offline=yes', 'receiver=beast-tcp',
                                   `host=127.0.0.1:${replayPort}`, 'http-listen-port=0']);
  const port = await within(daemon.found, STEP_MS, 'the web interface listens');
  const base = `http://localhost:${port}`;
  const page = await browser.newPage();

  await page.goto(`${base}/`);
  // The page asks again every 10 s: the receiver may connect after its first answer.
  const receiver = await page.waitFor(
    `(function () { var t = document.getElementById('receiver').textContent;
       return t === 'beast-tcp, Connected' ? t : ''; })()`, STEP_MS);
  check(receiver === 'beast-tcp, Connected', `status page shows the replayed receiver (${receiver})`);
  noConsoleErrors(page, 'the status page');

  check(await aircraftListed(base, 2), 'the flight list holds replayed aircraft');
  const tracked = await browser.newPage();
  await tracked.goto(`${base}/tracked.html`);
  const rows = await tracked.waitFor(
    `(document.getElementById('flights').textContent.match(/ModeS: /g) || []).length`, STEP_MS);
  check(rows >= 2, `tracked-aircraft page lists aircraft (${rows} rows)`);
  noConsoleErrors(tracked, 'the tracked-aircraft page');

  daemon.kill('SIGTERM');
  check(await within(daemon.exited.then((c) => c + 1), STEP_MS, 'the daemon stops') === 1,
        'daemon stops cleanly on SIGTERM');
  replay.kill('SIGTERM');
}

async function radioTextAndOtherOrigins(browser, dir) {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const flights = { 'abc123': aircraft('ABC123', '52.3', '4.8', hostile),
                    'abc124': aircraft('ABC124', '0.0005', '4.8', '') };
  const daemon = startDaemon(dir, ['offline=yes', 'http-listen-port=0'], flights);
  const port = await within(daemon.found, STEP_MS, 'the web interface listens');
  const base = `http://localhost:${port}`;
  const page = await browser.newPage();

  check(await flightListServed(base, 'ABC124'), 'the flight list handed over is served');
  await page.goto(`${base}/tracked.html`);
  const text = await page.waitFor(
    `(function () { var t = document.getElementById('flights').textContent;
       return t.indexOf('ABC124') >= 0 ? t : ''; })()`, STEP_MS);
  check(text.includes(`Callsign: ${hostile}`), 'a callsign holding markup is shown as text');
  check(await page.evaluate(`window.__pwned === undefined &&
                              document.querySelectorAll('#flights img').length === 0`),
        'the callsign ran nothing and made no element');
  check(/ModeS: ABC124 Callsign: N\/A\s+Lat: N\/A\s+Long: N\/A/.test(text),
        'a latitude of 0.0005 shows both coordinates as N/A');

  // A page of another origin (127.0.0.2) against the interface at localhost.
  const configBefore = fs.readFileSync(daemon.config, 'utf8');
  const attacker = http.createServer((request, response) => {
    response.setHeader('Content-Type', 'text/html');
    // Each of its seven requests counts itself in window.__settled once the answer (or the
    // browser's refusal) is in.
    response.end(`<!DOCTYPE html><html><body>
      <script>window.__settled = 0; function settled() { window.__settled += 1; }</script>
      <img src="${base}/restart.bin" onload="settled()" onerror="settled()">
      <img src="${base}/save.bin?receiver=avr&kivokey=ABCDEFGHIJKLMNOP" referrerpolicy="no-referrer"
           onload="settled()" onerror="settled()">
      <iframe src="${base}/restart.html" onload="settled()"></iframe>
      <iframe src="${base}/json2" onload="settled()"></iframe>
      <iframe name="sink" id="sink"></iframe>
      <form id="f" action="${base}/save.bin" method="GET" target="sink">
        <input name="receiver" value="avr"></form>
      <script>
        fetch("${base}/shutdown.bin", { mode: "no-cors" }).then(settled, settled);
        var x = new XMLHttpRequest();
        x.open("GET", "${base}/restart.bin");
        x.setRequestHeader("X-Requested-With", "XMLHttpRequest");
        x.onloadend = settled;
        x.send();
        document.getElementById("sink").onload = settled;
        document.getElementById("f").submit();
      </script></body></html>`);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.2', resolve));
  const attackerUrl = `http://127.0.0.2:${attacker.address().port}/`;
  const attackPage = await browser.newPage();
  await attackPage.goto(attackerUrl);
  check(await attackPage.waitFor('window.__settled >= 7', STEP_MS),
        'every request of the other origin was answered');
  // A stop or restart let through marks the status before its answer goes out.
  check(!/"shutdown"\s*:\s*"yes"/.test(await fetchText(`${base}/monitor.json`)),
        'requests from another origin did not ask for a stop');

  // Frames of another site run as targets of their own; a frame the browser refused to show
  // holds an error document instead of the page. /json2 (which allows framing) shows that the
  // look into a frame works at all.
  const { targetInfos } = await browser.send('Target.getTargets');
  const frameDocuments = {};
  for (const target of targetInfos.filter((t) => t.type === 'iframe')) {
    const { sessionId } = await browser.send('Target.attachToTarget',
                                             { targetId: target.targetId, flatten: true });
    const { result } = await browser.send('Runtime.evaluate', {
      expression: 'document.body ? document.body.innerHTML : ""', returnByValue: true }, sessionId);
    frameDocuments[target.url] = result.value;
  }
  const shown = (suffix) => Object.entries(frameDocuments).find(([url]) => url.endsWith(suffix));
  const json2 = shown('/json2');
  check(json2 !== undefined && json2[1].includes('/json2'), 'a frameable document is framed');
  const restart = shown('/restart.html');
  check(restart === undefined || !restart[1].includes('id="restart"'),
        'the restart page cannot be framed by another site');
  check(daemon.exitCode === null, 'requests from another origin did not stop the daemon');
  check((daemon.output.match(/KIVO Feeder\/Decoder/g) || []).length === 1,
        'requests from another origin did not restart the daemon');
  check(fs.readFileSync(daemon.config, 'utf8') === configBefore,
        'requests from another origin did not change the settings');
  attacker.close();

  // The daemon's own shutdown page acts on its button only.
  await page.goto(`${base}/shutdown.html`);
  // Loaded, its start-up code run and every request it made answered.
  check(await page.waitFor(`!!(document.readyState === 'complete' && window.jQuery &&
                               document.getElementById('shutdown') && jQuery.active === 0)`,
                           STEP_MS),
        'the shutdown page loads');
  check(!/"shutdown"\s*:\s*"yes"/.test(await fetchText(`${base}/monitor.json`)) &&
          daemon.exitCode === null,
        'opening the shutdown page alone stops nothing');
  await page.evaluate("document.getElementById('shutdown').click()");
  const code = await within(daemon.exited.then((c) => c + 1), STEP_MS, 'the daemon stops');
  check(code === 1, 'the shutdown button stops the daemon with status 0');
}

// The status and tracked-aircraft pages, open while the daemon stops and starts again on the
// same port: they mark their last update stale meanwhile and fill again once it answers.
async function pagesOutliveARestart(browser, dir) {
  let daemon = startDaemon(dir, ['offline=yes', 'http-listen-port=0'],
                           { 'abc123': aircraft('ABC123', '52.3', '4.8', 'KVO1') });
  const port = await within(daemon.found, STEP_MS, 'the web interface listens');
  const base = `http://localhost:${port}`;
  check(await flightListServed(base, 'ABC123'), 'the first flight list is served');
  const status = await browser.newPage();
  await status.goto(`${base}/`);
  const tracked = await browser.newPage();
  await tracked.goto(`${base}/tracked.html`);
  const updated = `document.getElementById('updated')`;
  check(await status.waitFor(`${updated}.textContent !== 'Updated: N/A'`, STEP_MS),
        'the status page is filled');
  check(await tracked.waitFor(
          `document.getElementById('flights').textContent.indexOf('ABC123') >= 0`, STEP_MS),
        'the tracked-aircraft page lists the first aircraft');

  daemon.kill('SIGTERM');
  await within(daemon.exited.then((c) => c + 1), STEP_MS, 'the daemon stops');
  // No good update can come now: the last one's time stays, in gold, once a poll has failed
  // (within one polling interval and slack for a loaded machine: a page that never marks it
  // is the fault).
  const lastGood = `${updated}.textContent`;
  const [statusLast, trackedLast] = [await status.evaluate(lastGood),
                                     await tracked.evaluate(lastGood)];
  const staleShown = (last) => `(function () { var u = ${updated};
      return u.classList.contains('stale') && u.textContent === ${JSON.stringify(last)} &&
             getComputedStyle(u).color === 'rgb(255, 215, 0)'; })()`;
  const [statusStale, trackedStale] = await Promise.all([
    status.waitFor(staleShown(statusLast), 10000 + 30000),
    tracked.waitFor(staleShown(trackedLast), 5000 + 30000)]);
  check(statusStale, `the status page shows "${statusLast}" as stale`);
  check(trackedStale, `the tracked-aircraft page shows "${trackedLast}" as stale`);

  daemon = startDaemon(dir, ['offline=yes', `http-listen-port=${port}`],
                       { 'def456': aircraft('DEF456', '52.3', '4.8', 'KVO2') });
  await within(daemon.found, STEP_MS, 'the web interface listens again');
  check(await flightListServed(base, 'DEF456'), 'the new flight list is served');
  const answering = Date.now();
  // A new update's time: the last good one was at least two polling intervals before.
  const fresh = (last) => `!${updated}.classList.contains('stale') &&
                           ${updated}.textContent !== ${JSON.stringify(last)}`;
  const after = (page, expression, ms) =>
    page.waitFor(expression, ms).then((value) => (value ? Date.now() - answering : null));
  const [statusMs, trackedMs] = await Promise.all([
    after(status, fresh(statusLast), 10000 + 30000),
    after(tracked, `${fresh(trackedLast)} && (function (t) {
                      return t.indexOf('DEF456') >= 0 && t.indexOf('ABC123') < 0;
                    })(document.getElementById('flights').textContent)`, 5000 + 30000)]);
  check(statusMs !== null, `the status page fills again (${statusMs} ms after the daemon ` +
                           'answered, polling every 10 s)');
  check(trackedMs !== null, `the tracked-aircraft page lists the new aircraft (${trackedMs} ms ` +
                            'after the daemon answered, polling every 5 s)');

  daemon.kill('SIGTERM');
  await within(daemon.exited.then((c) => c + 1), STEP_MS, 'the daemon stops');
}

async function main() {
  if (!CHROMIUM) {
    say('SKIPPED: Chromium is not installed (tools/install-deps.sh installs it)');
    process.exit(SKIPPED);
  }
  const watchdog = setTimeout(() => {
    say('FAIL the browser test did not finish within 560 s');
    for (const c of children) c.kill('SIGKILL');
    process.exit(1);
  }, 560000);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo_web_'));
  const browser = await Browser.launch(CHROMIUM);
  try {
    await replayedStream(browser, fs.mkdtempSync(path.join(dir, 'a')));
    await radioTextAndOtherOrigins(browser, fs.mkdtempSync(path.join(dir, 'b')));
    await pagesOutliveARestart(browser, fs.mkdtempSync(path.join(dir, 'c')));
  } catch (e) {
    failures.push(String(e.stack || e));
    say(`FAIL ${e.stack || e}`);
  } finally {
    await browser.close();
    for (const c of children) {
      if (c.exitCode === null) c.kill('SIGKILL');
    }
    clearTimeout(watchdog);
    if (failures.length > 0) {
      for (const c of children) say(`--- output of ${c.spawnfile}:\n${c.output}`);
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(failures.length === 0 ? 0 : 1);
}

main();
