// The processing panel: the quantity shown, boxcar and peaks, darks and references taken on the
// server, the live peak table, the saved spectrum and the Record button. The server does the
// arithmetic (the processing chain of kelvane spectrum); this file only asks and shows.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  function message(text, ok) {
    kv.processingMessage = text;
    const el = $('p-message');
    el.textContent = text || '\u00a0';
    el.className = 'message ' + (ok ? 'ok' : 'error');
  }

  async function ask(path, body) {
    try {
      const r = await api(path, body);
      if (!r.ok) message(r.body.error || `the server answered ${r.status}`, false);
      return r;
    } catch (e) {
      message('the server did not answer', false);
      return { ok: false, status: 0, body: {} };
    }
  }

  // ---- quantity, boxcar, peaks ----

  let quantitiesListed = false;
  function listQuantities(names) {
    if (quantitiesListed || !names) return;
    const select = $('p-quantity');
    select.textContent = '';
    for (const name of names) {
      const option = document.createElement('option');
      option.value = option.textContent = name;
      select.appendChild(option);
    }
    quantitiesListed = true;
  }

  async function sendProcessing(change) {
    const r = await ask('/api/processing', change);
    if (r.ok) message(`showing ${r.body.processing.quantity}`, true);
    else if (kv.processing) $('p-quantity').value = kv.processing.asked;
  }
  $('p-quantity').addEventListener('change', () => sendProcessing({ quantity: $('p-quantity').value }));
  $('p-boxcar').addEventListener('change', () => {
    const w = Math.round(Number($('p-boxcar').value)) || 1;
    sendProcessing({ boxcar: w % 2 ? w : w + 1 });
  });
  $('p-peaks').addEventListener('change', () =>
    sendProcessing({ peaks: Math.max(0, Math.min(100, Math.round(Number($('p-peaks').value)) || 0)) }));

  // ---- darks and references ----

  function takeLines() {
    return clampedValue($('d-dark-lines'));
  }
  $('d-dark').addEventListener('click', () => ask('/api/dark', { lines: takeLines() }));
  $('p-reference').addEventListener('click', () => ask('/api/reference', { lines: takeLines() }));
  $('d-dark-clear').addEventListener('click', () => ask('/api/dark', { clear: true }));
  $('p-reference-clear').addEventListener('click', () => ask('/api/reference', { clear: true }));

  async function loadDark(version) {
    kv.darkVersion = version;
    const r = await api('/api/dark');
    kv.dark = r.body.lines > 0 ? Float64Array.from(r.body.values) : null;
  }

  // "dark of 100 lines, 06:41:02 UTC" and what differs from the settings now.
  function heldNote(what, held) {
    if (!held) return `no ${what}`;
    const time = held.taken_at ? held.taken_at.slice(11, 19) + ' UTC' : '';
    const differs = held.differences && held.differences.length ? ` — differs now: ${held.differences.join('; ')}` : '';
    return `${what} of ${held.lines} lines, ${time}${differs}`;
  }

  function showProcessing(p) {
    if (!p) return;
    listQuantities(p.quantities);
    if (document.activeElement !== $('p-quantity')) $('p-quantity').value = p.asked;
    if (document.activeElement !== $('p-boxcar')) $('p-boxcar').value = p.boxcar;
    if (document.activeElement !== $('p-peaks')) $('p-peaks').value = p.peaks;
    $('d-dark-note').textContent = heldNote('dark', p.dark);
    $('p-reference-note').textContent = heldNote('reference', p.reference);
    $('p-taking').textContent = p.taking ? `taking the ${p.taking.what}: ${p.taking.done} of ${p.taking.lines} lines` : '';
    // Why the quantity asked for is not the one shown; it goes when the cause is gone.
    $('p-problem').textContent = p.problem ? `showing counts: ${p.problem}` : '';
  }

  // ---- recording ----

  function showRecording(r) {
    if (!r) return;
    $('p-record').textContent = r.active ? 'Stop recording' : 'Record';
    $('p-record').classList.toggle('recording', r.active);
    let note = '';
    if (r.active) note = `recording to ${r.file}: ${r.lines_written.toLocaleString('en')} lines`;
    else if (r.error) note = `recording failed: ${r.error}`;
    else if (r.file) note = `recorded ${r.lines_written.toLocaleString('en')} lines to ${r.file}`;
    $('p-record-note').textContent = note;
  }

  $('p-record').addEventListener('click', async () => {
    const start = !(kv.recording && kv.recording.active);
    const r = await ask('/api/record', { action: start ? 'start' : 'stop' });
    if (r.ok) {
      kv.recording = { ...(kv.recording || {}), active: start, file: r.body.file, lines_written: r.body.lines_written || 0, error: r.body.error || '' };
      showRecording(kv.recording);
      message(start ? `recording to ${r.body.file}` : `recording stopped: ${r.body.file}`, true);
    }
  });

  // ---- the saved spectrum ----

  // The server's CSV of the shown spectrum, with its header (kelvane spectrum's format).
  kv.saveSpectrum = async () => {
    const of = document.querySelector('input[name=show]:checked').value === 'mean' ? 'mean' : 'latest';
    const response = await fetch(`/api/spectrum.csv?of=${of}`, { headers: { Authorization: `Bearer ${token}` } });
    if (!response.ok) {
      message((await response.json()).error, false);
      return;
    }
    const disposition = response.headers.get('Content-Disposition') || '';
    const name = (disposition.match(/filename="([^"]+)"/) || [])[1] || 'spectrum.csv';
    download(name, await response.blob());
  };

  // ---- the peak table ----

  function fixedOrDash(v, digits) { return v === null || v === undefined ? '–' : Number(v).toFixed(digits); }

  function showPeaks(peaks) {
    const body = $('p-peaks-table').tBodies[0];
    body.textContent = '';
    for (const peak of peaks) {
      const row = body.insertRow();
      for (const text of [fixedOrDash(peak.pixel, 2), fixedOrDash(peak.wavelength_nm, 3),
        fixedOrDash(peak.fwhm_nm, 3), fixedOrDash(peak.height, 1) + (peak.saturated ? ' (saturated)' : '')])
        row.insertCell().textContent = text;
    }
    $('p-peaks-none').textContent = peaks.length ? '' : 'no peak found';
  }

  kv.frameHooks.push((frame) => {
    if (!kv.paused) showPeaks(frame.header.peaks || []);
  });
  kv.statusHooks.push((status) => {
    showProcessing(status.processing);
    showRecording(status.recording);
    if (status.dark_version !== kv.darkVersion) loadDark(status.dark_version);
  });
})();
