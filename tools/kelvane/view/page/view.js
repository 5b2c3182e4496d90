// The live view: frames over a WebSocket, drawn on canvas. No library.
'use strict';

const FULL_SCALE = 65535;
const WATERFALL_ROWS = 300;

// State that scripts and tests may read.
const kv = window.kv = {
  connected: false, status: null, pixels: 0, framesDrawn: 0, frameTimes: [], latencies: [],
  latest: null, mean: null, profile: null, lastLine: -1, markerRows: 0, paused: false,
  dark: null, darkVersion: -1, settingsMessage: '', fps: 0,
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
const profileCanvas = $('profile');
const waterfallCanvas = $('waterfall');
let ws = null;
let pendingFrame = null;     // parsed, waiting for the next animation frame
let drawScheduled = false;
let cursorX = null;          // pixel under the mouse
let waterfall = null;        // offscreen canvas: one column per pixel, one row per waterfall row
let autoLevels = [0, FULL_SCALE];

// ---- colour maps ----

// Viridis, sampled at nine points and interpolated.
const VIRIDIS = [[68, 1, 84], [71, 44, 122], [59, 81, 139], [44, 113, 142], [33, 144, 141],
  [39, 173, 129], [92, 200, 99], [170, 220, 50], [253, 231, 37]];
function buildLut(name) {
  const lut = new Uint8ClampedArray(256 * 3);
  for (let i = 0; i < 256; i++) {
    let rgb;
    if (name === 'viridis') {
      const t = i / 255 * (VIRIDIS.length - 1);
      const k = Math.min(Math.floor(t), VIRIDIS.length - 2);
      const f = t - k;
      rgb = VIRIDIS[k].map((c, j) => c + (VIRIDIS[k + 1][j] - c) * f);
    } else {
      rgb = [i, i, i];
    }
    lut.set(rgb, i * 3);
  }
  return lut;
}
let lut = buildLut('grey');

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
    addRows(frame.rows);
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

function niceStep(range, count) {
  const raw = range / count;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * mag >= raw) return m * mag;
  return 10 * mag;
}

function fitCanvas(canvas) {
  const w = Math.round(canvas.clientWidth * devicePixelRatio);
  const h = Math.round(canvas.clientHeight * devicePixelRatio);
  if (w > 0 && (canvas.width !== w || canvas.height !== h)) { canvas.width = w; canvas.height = h; }
  return canvas.getContext('2d');
}

function drawProfile() {
  const ctx = fitCanvas(profileCanvas);
  const W = profileCanvas.width, H = profileCanvas.height, s = devicePixelRatio;
  const profile = shownProfile();
  kv.profile = profile ? Array.from(profile) : null;
  ctx.fillStyle = '#0f1216';
  ctx.fillRect(0, 0, W, H);
  if (!profile) return;
  const left = 62 * s, right = 12 * s, top = 12 * s, bottom = 30 * s;
  const pw = W - left - right, ph = H - top - bottom;
  let lo = 0, hi = FULL_SCALE;
  if ($('d-yscale').value === 'auto') {
    lo = Infinity; hi = -Infinity;
    for (const v of profile) { if (v < lo) lo = v; if (v > hi) hi = v; }
    const pad = Math.max((hi - lo) * 0.05, 1);
    lo -= pad; hi += pad;
  }
  const n = profile.length;
  const xOf = (i) => left + (n > 1 ? i / (n - 1) : 0) * pw;
  const yOf = (v) => top + (1 - (v - lo) / (hi - lo)) * ph;

  ctx.font = `${11 * s}px system-ui, sans-serif`;
  ctx.strokeStyle = '#232933';
  ctx.fillStyle = '#8a94a3';
  ctx.lineWidth = 1;
  const ys = niceStep(hi - lo, 6);
  ctx.textAlign = 'right'; ctx.textBaseline = 'middle';
  for (let v = Math.ceil(lo / ys) * ys; v <= hi; v += ys) {
    const y = Math.round(yOf(v)) + 0.5;
    ctx.beginPath(); ctx.moveTo(left, y); ctx.lineTo(W - right, y); ctx.stroke();
    ctx.fillText(String(Math.round(v)), left - 6 * s, y);
  }
  const xs = niceStep(Math.max(n - 1, 1), 10);
  ctx.textAlign = 'center'; ctx.textBaseline = 'top';
  for (let i = 0; i < n; i += xs) {
    const x = Math.round(xOf(i)) + 0.5;
    ctx.beginPath(); ctx.moveTo(x, top); ctx.lineTo(x, top + ph); ctx.stroke();
    ctx.fillText(String(i), x, top + ph + 6 * s);
  }
  ctx.strokeStyle = '#3a4350';
  ctx.strokeRect(left + 0.5, top + 0.5, pw, ph);

  ctx.save();
  ctx.beginPath(); ctx.rect(left, top, pw, ph); ctx.clip();
  ctx.strokeStyle = '#4fb3ff';
  ctx.lineWidth = 1.2 * s;
  ctx.beginPath();
  for (let i = 0; i < n; i++) {
    const x = xOf(i), y = yOf(profile[i]);
    if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
  }
  ctx.stroke();
  // Saturated samples: a red mark at the top of the plot.
  const raw = showMean() ? kv.mean : kv.latest;
  let saturated = 0;
  ctx.fillStyle = '#ff5c5c';
  for (let i = 0; i < n; i++) {
    if (raw[i] >= FULL_SCALE) {
      saturated++;
      ctx.fillRect(xOf(i) - 1.5 * s, top, 3 * s, 6 * s);
    }
  }
  if (cursorX !== null && cursorX < n) {
    ctx.strokeStyle = 'rgba(255,255,255,.35)';
    ctx.lineWidth = 1;
    const x = Math.round(xOf(cursorX)) + 0.5;
    ctx.beginPath(); ctx.moveTo(x, top); ctx.lineTo(x, top + ph); ctx.stroke();
  }
  ctx.restore();
  $('saturation').textContent = saturated ? `saturated: ${saturated} px` : '';
  updateReadout(profile);
}

function updateReadout(profile) {
  if (cursorX === null || !profile || cursorX >= profile.length) {
    $('readout').textContent = '\u00a0';
    return;
  }
  const v = profile[cursorX];
  $('readout').textContent = `pixel ${cursorX}: ${Number.isInteger(v) ? v : v.toFixed(1)}`;
}

profileCanvas.addEventListener('mousemove', (e) => {
  if (!kv.pixels) return;
  const r = profileCanvas.getBoundingClientRect();
  const left = 62, right = 12;
  const t = (e.clientX - r.left - left) / (r.width - left - right);
  cursorX = Math.min(kv.pixels - 1, Math.max(0, Math.round(t * (kv.pixels - 1))));
  drawProfile();
});
profileCanvas.addEventListener('mouseleave', () => { cursorX = null; drawProfile(); });

// ---- the waterfall ----

function levels(rows) {
  if ($('d-levels').value === 'fixed') return [Number($('d-lo').value), Number($('d-hi').value)];
  if (rows.length) {
    let lo = Infinity, hi = -Infinity;
    for (const r of rows) for (const v of r.samples) { if (v < lo) lo = v; if (v > hi) hi = v; }
    // Follow the data smoothly so that the picture does not flicker.
    autoLevels = [autoLevels[0] + (lo - autoLevels[0]) * 0.3, autoLevels[1] + (hi - autoLevels[1]) * 0.3];
  }
  return autoLevels;
}

function addRows(rows) {
  if (!rows.length) return;
  const p = kv.pixels;
  if (!waterfall || waterfall.width !== p) {
    waterfall = document.createElement('canvas');
    waterfall.width = p;
    waterfall.height = WATERFALL_ROWS;
    const c = waterfall.getContext('2d');
    c.fillStyle = '#000'; c.fillRect(0, 0, p, WATERFALL_ROWS);
  }
  const n = Math.min(rows.length, WATERFALL_ROWS);
  const ctx = waterfall.getContext('2d');
  ctx.drawImage(waterfall, 0, 0, p, WATERFALL_ROWS - n, 0, n, p, WATERFALL_ROWS - n);
  const [lo, hi] = levels(rows);
  const span = Math.max(hi - lo, 1);
  const image = ctx.createImageData(p, n);
  const newest = rows.slice(-n).reverse();  // the newest row goes to the top
  newest.forEach((row, y) => {
    if (row.marker) kv.markerRows++;
    for (let x = 0; x < p; x++) {
      const k = Math.max(0, Math.min(255, Math.round((row.samples[x] - lo) / span * 255))) * 3;
      const o = (y * p + x) * 4;
      if (row.marker) {
        image.data[o] = 255; image.data[o + 1] = 79; image.data[o + 2] = 216;
      } else {
        image.data[o] = lut[k]; image.data[o + 1] = lut[k + 1]; image.data[o + 2] = lut[k + 2];
      }
      image.data[o + 3] = 255;
    }
  });
  ctx.putImageData(image, 0, 0);
}

function drawWaterfall() {
  const ctx = fitCanvas(waterfallCanvas);
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, waterfallCanvas.width, waterfallCanvas.height);
  if (!waterfall) return;
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(waterfall, 0, 0, waterfallCanvas.width, waterfallCanvas.height);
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
  $('camera-title').textContent = `${c.product} · ${c.serial} · ${c.sensor_name}`;
  $('f-state').textContent = status.state + (status.last_error ? ` (${status.last_error})` : '');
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
  drawProfile();  // what is shown from now on until resumed
});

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
kv.waterfallDataUrl = () => (waterfall ? waterfall.toDataURL('image/png') : null);
$('d-png').addEventListener('click', () => {
  if (waterfall) waterfall.toBlob((b) => download(`waterfall-line${kv.lastLine}.png`, b), 'image/png');
});

// One request at a time, so that the last value asked for is the one that stays.
let averageSent = Promise.resolve();
function sendAverage() {
  const n = Math.max(1, Math.min(1000, Math.round(Number($('d-average').value)) || 1));
  averageSent = averageSent.then(() => api('/api/view', { average: n })).catch(() => {});
}
$('d-average').addEventListener('change', sendAverage);
document.querySelectorAll('input[name=show]').forEach((el) => el.addEventListener('change', () => {
  if (showMean()) sendAverage();
  drawProfile();
}));
$('d-cmap').addEventListener('change', () => { lut = buildLut($('d-cmap').value); });
$('d-yscale').addEventListener('change', drawProfile);

// ---- the connection ----

function connect() {
  if (!token) {
    $('state').textContent = 'no token: open the address that kelvane view printed';
    $('state').className = 'state state-lost';
    return;
  }
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  ws = new WebSocket(`${scheme}://${location.host}/ws?token=${encodeURIComponent(token)}`);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => { kv.connected = true; };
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
    if (kv.status) setState(kv.status);
    setTimeout(connect, 1000);
  };
}
connect();
