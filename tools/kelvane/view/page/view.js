// The live view: frames over a WebSocket, drawn on canvas (profile_plot.js, waterfall.js).
// No library. This file holds the token, the socket, the frames, the status and the settings.
'use strict';

const FULL_SCALE = 65535;

// State that scripts and tests may read.
const kv = window.kv = {
  connected: false, everConnected: false, status: null, pixels: 0, framesDrawn: 0, frameTimes: [],
  latencies: [], latest: null, mean: null, profile: null, lastLine: -1, paused: false,
  dark: null, darkVersion: -1, settingsMessage: '', fps: 0, problems: [],
  // Filled in by the processing side: kv.axis.wavelength_nm (one wavelength per pixel, or
  // null when not calibrated) and kv.processing ({quantity, unit}; missing: raw counts).
  // What the server processes (FrameEncoder.h): the quantity of the frames, their peaks and
  // saturation marks, and the status's axis, processing and recording.
  quantity: 'counts', unit: 'counts', peaks: [], latestSaturated: null, meanSaturated: null,
  axis: null, processing: null, recording: null,
  // Called with every frame and every status, after the page has taken them.
  frameHooks: [], statusHooks: [],
};

// ---- the token ----

// The page is opened with the run's token in its address (?token=...). It is taken from there
// and removed from the address bar and the history entry, and kept in sessionStorage, which
// is this tab's and this server's alone (scheme, host and port), so that a reload goes on
// working. It goes with every request in an Authorization header, and in the WebSocket's
// address, the one place a browser lets a page put it for the handshake. Never in a cookie:
// a browser sends cookies to every port of the host.
const TOKEN_KEY = 'kelvane-view-token';
function takeToken() {
  const url = new URL(location.href);
  const given = url.searchParams.get('token');
  if (given) {
    sessionStorage.setItem(TOKEN_KEY, given);
    url.searchParams.delete('token');
    history.replaceState(history.state, '', url.pathname + url.search + url.hash);
  }
  return sessionStorage.getItem(TOKEN_KEY) || '';
}
const token = takeToken();

const $ = (id) => document.getElementById(id);
let ws = null;
let pendingFrame = null;     // parsed, waiting for the next animation frame
let drawScheduled = false;
const plot = new ProfilePlot($('profile'), $('readout'), $('held-legend'));
const waterfall = new Waterfall($('waterfall'), $('w-readout'));
let waterfallQuantity = 'counts';  // what the kept rows hold
plot.onRangeChange = () => drawWaterfall();

// What the plots show, for scripts and tests.
Object.defineProperties(kv, {
  profileRange: { get: () => plot.range && { ...plot.range } },
  profileTitles: { get: () => ({ ...plot.titles }) },
  profileTicks: { get: () => plot.xTickLabels.slice() },
  readout: { get: () => plot.readout },
  held: { get: () => plot.held.map((h) => ({ label: h.label, colour: h.colour })) },
  markerRows: { get: () => waterfall.markerRows },
  waterfallRows: { get: () => waterfall.rows.length },
  waterfallRepaints: { get: () => waterfall.repaints },
  waterfallReadout: { get: () => waterfall.readout },
});
kv.plot = plot;
kv.waterfall = waterfall;

// ---- frames ----

// Every value is the quantity shown, float32 (NaN where it has none): FrameEncoder.h.
function parseFrame(buffer) {
  const view = new DataView(buffer);
  const headerLength = view.getUint32(0, true);
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, headerLength)));
  const p = header.pixels;
  let offset = 4 + headerLength;
  offset += (4 - offset % 4) % 4;
  const take = (Type, bytes) => { const a = new Type(buffer.slice(offset, offset + bytes)); offset += bytes; return a; };
  const latest = take(Float32Array, 4 * p);
  const mean = take(Float32Array, 4 * p);
  const latestSaturated = take(Uint8Array, p);
  const meanSaturated = take(Uint8Array, p);
  offset += (4 - offset % 4) % 4;
  const rows = header.rows.map((r) => ({ ...r, samples: take(Float32Array, 4 * p) }));
  return { header, latest, mean, latestSaturated, meanSaturated, rows };
}

function onFrame(buffer) {
  const frame = parseFrame(buffer);
  if (frame.header.pixels !== kv.pixels) plot.zoom = { x: null, y: null };
  kv.pixels = frame.header.pixels;
  kv.lastLine = frame.header.last_line;
  if (!kv.paused) {
    kv.latest = frame.latest;
    kv.mean = frame.mean;
    kv.latestSaturated = frame.latestSaturated;
    kv.meanSaturated = frame.meanSaturated;
    kv.quantity = frame.header.quantity;
    kv.unit = frame.header.unit;
    kv.peaks = frame.header.peaks;
    const quantity = serverProcessing().quantity;
    if (quantity !== waterfallQuantity) { waterfallQuantity = quantity; waterfall.clear(); }
    waterfall.add(frame.rows, kv.pixels);
  }
  for (const hook of kv.frameHooks) hook(frame);
  pendingFrame = frame;
  if (!drawScheduled) {
    drawScheduled = true;
    requestAnimationFrame(drawFrame);
  }
}

function drawFrame() {
  drawScheduled = false;
  const frame = pendingFrame;
  pendingFrame = null;
  if (!frame) return;
  drawProfile();
  drawWaterfall();
  const now = Date.now();
  kv.framesDrawn++;
  kv.latencies.push(now - frame.header.arrival_ms);
  if (kv.latencies.length > 20000) kv.latencies.splice(0, 10000);
  kv.frameTimes.push(performance.now());
  while (kv.frameTimes.length > 1 && kv.frameTimes[0] < performance.now() - 2000) kv.frameTimes.shift();
  if (ws && ws.readyState === WebSocket.OPEN) ws.send('ack');
}

// ---- the shown profile ----

function showMean() {
  return document.querySelector('input[name=show]:checked').value === 'mean';
}

function shownProfile() {
  const source = showMean() ? kv.mean : kv.latest;
  return source ? Float64Array.from(source) : null;
}

// What the frames' values are: the quantity and unit the frames say, else the status's
// processing, else raw counts.
function serverProcessing() {
  const p = kv.processing || {};
  return { quantity: kv.quantity || p.quantity || 'counts', unit: kv.unit || p.unit };
}

// The server's quantity, or the page's own dark subtraction of raw counts.
function shownProcessing() {
  const server = serverProcessing();
  const subtract = $('d-subtract');
  if (server.quantity === 'counts' && subtract && subtract.checked && kv.dark) return { quantity: 'dark subtracted', unit: 'counts' };
  return server;
}

// The saturated samples of the shown line: the server's marks where it sends them, else the
// raw samples at full scale.
function saturatedPixels() {
  const mean = showMean();
  const marks = mean ? kv.meanSaturated : kv.latestSaturated;
  const raw = mean ? kv.mean : kv.latest;
  const out = [];
  if (marks) {
    for (let i = 0; i < marks.length; i++) if (marks[i]) out.push(i);
  } else if (raw && serverProcessing().quantity === 'counts') {
    for (let i = 0; i < raw.length; i++) if (raw[i] >= FULL_SCALE) out.push(i);
  }
  return out;
}

function drawProfile() {
  const profile = shownProfile();
  kv.profile = profile ? Array.from(profile) : null;
  const processing = shownProcessing();
  const inCounts = quantityOf(processing).unit === 'counts';
  const saturated = profile ? saturatedPixels() : [];
  plot.draw({
    values: profile, axis: kv.axis, processing, saturated, paused: kv.paused,
    yFixed: inCounts && $('d-yscale').value === 'fixed' ? [0, FULL_SCALE] : null,
  });
  $('saturation').textContent = saturated.length ? `saturated: ${saturated.length} px` : '';
}

function drawWaterfall() {
  const range = plot.range || { x0: 0, x1: Math.max(kv.pixels - 1, 1) };
  waterfall.draw({
    range, axis: kv.axis, unit: quantityOf(serverProcessing()).unit, paused: kv.paused, lastLine: kv.lastLine,
    linesPerSecond: kv.status ? kv.status.lines_per_second : 0,
  });
}

// ---- figures ----

function fixed(v, digits) { return Number(v).toFixed(digits); }

function setState(status) {
  const names = { 'streaming': 'streaming', 'starting': 'starting', 'stalled': 'stalled', 'camera lost': 'lost' };
  const el = $('state');
  const state = kv.connected ? status.state : 'server gone';
  el.textContent = state;
  el.className = 'state state-' + (kv.connected ? (names[status.state] || 'starting') : 'lost');
  // Settings that could not be put back after a reconnect: the camera is not as the page says.
  if (kv.connected && status.restore && status.restore.state === 'failed') {
    el.textContent = 'settings not restored';
    el.className = 'state state-lost';
  }
}

// What became of the settings after the camera returned, once per change of it.
function showRestore(restore) {
  if (!restore || !restore.state || restore.message === kv.restoreMessage) return;
  kv.restoreMessage = restore.message;
  settingsMessage(restore.message, restore.state === 'restored');
}

function onStatus(status) {
  kv.status = status;
  kv.state = status.state;
  kv.axis = status.axis;
  kv.processing = status.processing;
  kv.recording = status.recording;
  const c = status.camera;
  setState(status);
  showRestore(status.restore);
  showProblems();
  $('camera-title').textContent = `${c.product} · ${c.serial} · ${c.sensor_name}`;
  // One line: the state; the reason, when there is one, in the problem line above the plots.
  $('f-state').textContent = status.state;
  $('f-state').title = status.last_error || '';
  $('f-lps').textContent = fixed(status.lines_per_second, 0);
  $('f-mbs').textContent = `${fixed(status.bytes_per_second / 1e6, 2)} MB/s`;
  $('f-libfps').textContent = `${fixed(status.library_bytes_per_second / 1e6, 2)} MB/s`;
  $('f-lines').textContent = status.lines.toLocaleString('en');
  $('f-fill').textContent = `${fixed(status.ring_buffer_fill * 100, 1)} % (peak ${fixed(status.ring_buffer_peak_fill * 100, 1)} %)`;
  $('f-idle').textContent = `${fixed(status.seconds_since_data, 1)} s`;
  $('f-reconnects').textContent = String(status.reconnects);
  kv.fps = kv.frameTimes.length > 1
    ? (kv.frameTimes.length - 1) / ((kv.frameTimes[kv.frameTimes.length - 1] - kv.frameTimes[0]) / 1000) : 0;
  $('f-page').textContent = `${fixed(kv.fps, 0)} frames/s, ${status.pages} page${status.pages === 1 ? '' : 's'}`;
  $('c-serial').textContent = c.serial;
  $('c-vendor').textContent = c.vendor;
  $('c-product').textContent = c.product;
  $('c-sensor').textContent = `${c.sensor_name} (0x${c.sensor_type.toString(16)})`;
  const hex = (v) => '0x' + v.toString(16).padStart(4, '0');
  $('c-versions').textContent = `${hex(c.mcu1_version)} / ${hex(c.cpu2_version)}`;
  $('c-pixels').textContent = String(c.pixels);
  const limits = c.integration_time_limits;
  const input = $('s-inttime');
  if (limits) {
    input.min = limits.min; input.max = limits.max;
    $('s-limits').textContent = `${c.sensor_name}: ${limits.min} to ${limits.max} µs`;
  } else {
    $('s-limits').textContent = 'the sensor\'s limits are not known';
  }
  // Settings changed elsewhere show here too, unless the user is editing the form.
  if (!formDirty && JSON.stringify(status.settings) !== JSON.stringify(kv.settings)) fillSettings(status.settings);
  // The mean's length is the server's, shared by every page.
  if (document.activeElement !== $('d-average')) $('d-average').value = status.average;
  for (const hook of kv.statusHooks) hook(status);
}

// ---- settings ----

let formDirty = false;
$('settings').addEventListener('input', () => { formDirty = true; });
function fillSettings(s) {
  formDirty = false;
  $('s-inttime').value = s.integration_time;
  for (let i = 0; i < 3; i++) { $('s-gain' + i).value = s.gains[i]; $('s-offset' + i).value = s.offsets[i]; }
  $('s-mode').value = String(s.mode);
  kv.settings = s;
}

function settingsMessage(text, ok) {
  kv.settingsMessage = text;
  const el = $('s-message');
  el.textContent = text;
  el.className = 'message ' + (ok ? 'ok' : 'error');
}

// The same checks as the server's, before anything is sent.
function checkSettings(want) {
  const camera = kv.status && kv.status.camera;
  const limits = camera && camera.integration_time_limits;
  const t = want.integration_time;
  if (!Number.isInteger(t)) return 'the integration time must be a whole number of µs';
  if (limits && (t < limits.min || t > limits.max))
    return `integration time ${t} is outside ${limits.min} to ${limits.max} (the limits of sensor ${camera.sensor_name})`;
  for (const name of ['gains', 'offsets'])
    for (const v of want[name])
      if (!Number.isInteger(v) || v < 0 || v > 511) return `${name} take whole numbers from 0 to 511`;
  return null;
}

async function api(path, body) {
  const headers = { Authorization: `Bearer ${token}` };
  const response = await fetch(path, body === undefined ? { headers } : {
    method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  return { ok: response.ok, status: response.status, body: await response.json() };
}

$('settings').addEventListener('submit', async (e) => {
  e.preventDefault();
  const current = kv.settings || {};
  const want = {
    integration_time: Number($('s-inttime').value),
    gains: [0, 1, 2].map((i) => Number($('s-gain' + i).value)),
    offsets: [0, 1, 2].map((i) => Number($('s-offset' + i).value)),
    mode: Number($('s-mode').value),
  };
  const problem = checkSettings(want);
  if (problem) { settingsMessage(problem, false); return; }
  const change = {};
  for (const [k, v] of Object.entries(want))
    if (JSON.stringify(v) !== JSON.stringify(current[k])) change[k] = v;
  if (!Object.keys(change).length) { settingsMessage('nothing changed', true); return; }
  const r = await api('/api/settings', change);
  if (r.body.settings) fillSettings(r.body.settings);
  if (r.ok) {
    settingsMessage(`applied; integration time now ${r.body.settings.integration_time} µs`, true);
  } else {
    const range = r.body.range ? ` (${r.body.range.min} to ${r.body.range.max})` : '';
    settingsMessage(r.body.error + range, false);
  }
});

// ---- pause, saving ----

$('d-pause').addEventListener('click', () => {
  kv.paused = !kv.paused;
  $('d-pause').textContent = kv.paused ? 'Resume' : 'Pause';
  $('d-pause').classList.toggle('active', kv.paused);
  drawProfile();  // what is shown from now on until resumed
  drawWaterfall();
});

// ---- held traces ----

function holdProfile() {
  const time = new Date().toLocaleTimeString('en-GB');
  plot.hold(`line ${kv.lastLine}, ${time}`);
}
function showHoldButton() {
  const full = plot.held.length >= HOLD_COLOURS.length;
  $('p-hold').disabled = full;
  $('p-hold').title = full ? 'three traces held: clear one to hold another' : 'keep the shown line to compare';
}
$('p-hold').addEventListener('click', holdProfile);
plot.onHeldChange = showHoldButton;

function download(name, blob) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

function profileCsv() {
  const lines = ['pixel,value'];
  (kv.profile || []).forEach((v, i) => lines.push(`${i},${v}`));
  return lines.join('\n') + '\n';
}
kv.profileCsv = profileCsv;

// The spectrum shown, saved by the server with its header (processing.js).
$('d-csv').addEventListener('click', () => kv.saveSpectrum());
kv.waterfallDataUrl = () => waterfall.dataUrl();
kv.profileDataUrl = () => (plot.range ? plot.dataUrl() : null);
async function downloadDataUrl(name, url) {
  if (url) download(name, await (await fetch(url)).blob());
}
$('d-png').addEventListener('click', () => downloadDataUrl(`waterfall-line${kv.lastLine}.png`, kv.waterfallDataUrl()));
$('p-png').addEventListener('click', () => downloadDataUrl(`profile-line${kv.lastLine}.png`, kv.profileDataUrl()));

// A number input's value as a whole number within its min and max; the page says when it
// changed what was typed ("clamped to N") until the next edit.
function clampedValue(input) {
  const asked = Number(input.value);
  const min = Number(input.min), max = Number(input.max);
  const value = Number.isFinite(asked) && input.value !== '' ? Math.max(min, Math.min(max, Math.round(asked))) : min;
  const note = $(input.id + '-note');
  note.textContent = value === asked ? '' : `${asked >= min && asked <= max ? 'rounded' : 'clamped'} to ${value}`;
  if (value !== asked) input.value = value;
  return value;
}
for (const id of ['d-average', 'd-dark-lines']) $(id).addEventListener('input', () => { $(id + '-note').textContent = ''; });

// One request at a time, so that the last value asked for is the one that stays.
let averageSent = Promise.resolve();
function sendAverage() {
  const n = clampedValue($('d-average'));
  averageSent = averageSent.then(() => api('/api/view', { average: n })).catch(() => {});
}
$('d-average').addEventListener('change', sendAverage);
document.querySelectorAll('input[name=show]').forEach((el) => el.addEventListener('change', () => {
  if (showMean()) sendAverage();
  drawProfile();
}));

// Colours and levels paint every kept row again.
function waterfallLevels() {
  if ($('d-levels').value !== 'fixed') return null;
  const lo = Number($('d-lo').value), hi = Number($('d-hi').value);
  return Number.isFinite(lo) && Number.isFinite(hi) && hi !== lo ? [Math.min(lo, hi), Math.max(lo, hi)] : null;
}
$('d-cmap').addEventListener('change', () => { waterfall.setColours($('d-cmap').value); drawWaterfall(); });
for (const id of ['d-levels', 'd-lo', 'd-hi'])
  $(id).addEventListener('change', () => { waterfall.setLevels(waterfallLevels()); drawWaterfall(); });
$('d-yscale').addEventListener('change', drawProfile);
addEventListener('resize', () => { drawProfile(); drawWaterfall(); });

// ---- problems, in plain words, shown while they last ----

function currentProblems() {
  if (!token) return ['This page was opened without its token: open the address that kelvane view printed.'];
  if (!kv.connected)
    return kv.everConnected || kv.connectFailures > 2
      ? ['No connection to kelvane view: it was stopped, or the network between here and it is down. '
         + 'The page tries again every second.'] : [];
  const s = kv.status;
  if (!s) return [];
  const out = [];
  if (s.state === 'camera lost')
    out.push('The camera does not answer: it was unplugged, switched off or its cable is loose'
             + (s.last_error ? ` (${s.last_error})` : '') + '. The view opens it again as soon as it is back.');
  else if (s.state === 'stalled')
    out.push(`No lines from the camera for ${fixed(s.seconds_since_data, 0)} s, although it still answers.`);
  if (s.restore && s.restore.state === 'failed')
    out.push(`The camera's settings could not be put back after it returned: ${s.restore.message}. Apply them again.`);
  return out;
}

function showProblems() {
  const problems = currentProblems();
  if (JSON.stringify(problems) === JSON.stringify(kv.problems)) return;
  kv.problems = problems;
  const el = $('problems');
  el.textContent = '';
  for (const text of problems) {
    const line = document.createElement('div');
    line.textContent = text;
    el.append(line);
  }
  el.hidden = !problems.length;
}

// ---- the connection ----

function connect() {
  if (!token) {
    $('state').textContent = 'no token: open the address that kelvane view printed';
    $('state').className = 'state state-lost';
    showProblems();
    return;
  }
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  ws = new WebSocket(`${scheme}://${location.host}/ws?token=${encodeURIComponent(token)}`);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => { kv.connected = kv.everConnected = true; kv.connectFailures = 0; showProblems(); };
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') {
      const message = JSON.parse(e.data);
      if (message.type === 'status') onStatus(message.status);
    } else {
      onFrame(e.data);
    }
  };
  ws.onclose = () => {
    kv.connected = false;
    kv.connectFailures = (kv.connectFailures || 0) + 1;
    if (kv.status) setState(kv.status);
    showProblems();
    setTimeout(connect, 1000);
  };
}
connect();
