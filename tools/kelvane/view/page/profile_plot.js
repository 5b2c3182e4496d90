// The line profile: the shown line against pixel or wavelength, with zoom and pan, a read-out
// under the mouse and up to three held traces to compare with.
'use strict';

const HOLD_COLOURS = ['#f5b942', '#3ecf8e', '#ff7ab6'];
const LIVE_COLOUR = '#4fb3ff';
const QUANTITY_NAMES = {
  'counts': 'Counts', 'dark subtracted': 'Dark subtracted', 'transmittance': 'Transmittance',
  'reflectance': 'Reflectance', 'absorbance': 'Absorbance',
};

// What the profile's values are; missing processing means raw counts.
function quantityOf(processing) {
  const quantity = (processing && processing.quantity) || 'counts';
  const unit = (processing && processing.unit) || (quantity === 'counts' || quantity === 'dark subtracted' ? 'counts' : '');
  const name = QUANTITY_NAMES[quantity] || quantity.charAt(0).toUpperCase() + quantity.slice(1);
  const title = quantity === 'counts' && unit === 'counts' ? name : unit ? `${name} (${unit})` : name;
  return { quantity, unit, title };
}

class ProfilePlot {
  // canvas: where it is drawn; readout: the element for the read-out under the mouse;
  // legend: the element that lists held traces with their clear buttons.
  constructor(canvas, readout, legend) {
    this.canvas = canvas;
    this.readoutElement = readout;
    this.legendElement = legend;
    this.data = null;               // what draw() was last given
    this.zoom = { x: null, y: null };  // [lo, hi] each; null: the whole line, the scale asked for
    this.held = [];                 // [{values, colour, label}]
    this.mouse = null;              // {x, y} on the canvas
    this.drag = null;               // {mode: 'box' | 'pan', x, y, range}
    this.range = null;              // {x0, x1, y0, y1}: what is shown
    this.xTickLabels = [];
    this.titles = { x: '', y: '' };
    this.readout = '';
    this.exporting = false;         // drawn for a saved picture: no cursor, no box
    this.onRangeChange = null;      // called when the shown pixel range changed
    this.onHeldChange = null;       // called when a trace was held or cleared
    this.listen();
  }

  // data: {values: the shown line (NaN: invalid), axis: kv.axis, processing: kv.processing,
  //        yFixed: [lo, hi] or null for automatic, saturated: indices to mark, paused}
  draw(data) {
    if (data) this.data = data;
    const ctx = PlotAxis.fit(this.canvas);
    const W = this.canvas.width, H = this.canvas.height;
    ctx.fillStyle = PlotAxis.background;
    ctx.fillRect(0, 0, W, H);
    const d = this.data;
    if (!d || !d.values || !d.values.length) { this.range = null; this.showReadout(); return; }
    const a = PlotAxis.area(this.canvas);
    const nm = PlotAxis.wavelengths(d.axis, d.values.length);
    const q = quantityOf(d.processing);
    const before = this.range;
    const r = this.range = this.shownRange();
    this.titles = { x: PlotAxis.xTitle(nm), y: q.title };

    this.drawYAxis(ctx, a, r);
    this.xTickLabels = PlotAxis.drawXAxis(ctx, a, r, nm, true);
    PlotAxis.drawYTitle(ctx, a, q.title);
    ctx.strokeStyle = '#3a4350';
    ctx.strokeRect(a.left + 0.5, a.top + 0.5, a.width, a.height);

    ctx.save();
    ctx.beginPath(); ctx.rect(a.left, a.top, a.width, a.height); ctx.clip();
    for (const h of this.held) this.drawTrace(ctx, a, r, h.values, h.colour, 1);
    this.drawTrace(ctx, a, r, d.values, LIVE_COLOUR, 1.2);
    const s = devicePixelRatio;
    ctx.fillStyle = '#ff5c5c';
    for (const i of d.saturated || []) ctx.fillRect(PlotAxis.xOf(a, r, i) - 1.5 * s, a.top, 3 * s, 6 * s);
    if (!this.exporting) this.drawPointer(ctx, a, r);
    ctx.restore();
    if (this.held.length) this.drawLegend(ctx, a);
    if (d.paused) PlotAxis.drawPaused(ctx, a);
    this.showReadout();
    if (this.onRangeChange && (!before || before.x0 !== r.x0 || before.x1 !== r.x1)) this.onRangeChange();
  }

  // ---- ranges ----

  shownRange() {
    const n = this.data.values.length;
    const x = this.zoom.x || [0, Math.max(n - 1, 1)];
    const y = this.zoom.y || this.data.yFixed || this.autoY(x);
    return { x0: x[0], x1: x[1], y0: y[0], y1: y[1] };
  }

  // The range of every finite value shown between pixels x[0] and x[1], held traces included.
  autoY(x) {
    let lo = Infinity, hi = -Infinity;
    for (const values of [this.data.values, ...this.held.map((h) => h.values)]) {
      const end = Math.min(values.length - 1, Math.ceil(x[1]));
      for (let i = Math.max(0, Math.floor(x[0])); i <= end; i++) {
        const v = values[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
    }
    if (!(hi >= lo)) return [0, 1];
    const pad = (hi - lo) * 0.05 || Math.max(Math.abs(hi) * 0.05, 1e-3);
    return [lo - pad, hi + pad];
  }

  yOf(a, r, v) { return a.top + (1 - (v - r.y0) / (r.y1 - r.y0)) * a.height; }
  valueAt(a, r, y) { return r.y0 + (1 - (y - a.top) / a.height) * (r.y1 - r.y0); }

  // ---- drawing ----

  drawYAxis(ctx, a, r) {
    const s = devicePixelRatio;
    const step = PlotAxis.niceStep(r.y1 - r.y0, Math.max(2, Math.round(a.height / (50 * s))));
    const digits = PlotAxis.decimalsFor(step);
    ctx.font = `${11 * s}px system-ui, sans-serif`;
    ctx.strokeStyle = '#232933';
    ctx.fillStyle = '#8a94a3';
    ctx.lineWidth = 1;
    ctx.textAlign = 'right'; ctx.textBaseline = 'middle';
    for (let v = Math.ceil(r.y0 / step) * step; v <= r.y1 + step * 1e-9; v += step) {
      const y = Math.round(this.yOf(a, r, v)) + 0.5;
      ctx.beginPath(); ctx.moveTo(a.left, y); ctx.lineTo(a.left + a.width, y); ctx.stroke();
      ctx.fillText(Math.abs(v) < step * 1e-6 ? '0' : v.toFixed(digits), a.left - 6 * s, y);
    }
  }

  // One trace; invalid (NaN) samples leave a gap.
  drawTrace(ctx, a, r, values, colour, width) {
    ctx.strokeStyle = colour;
    ctx.lineWidth = width * devicePixelRatio;
    ctx.beginPath();
    let pen = false;
    const end = Math.min(values.length - 1, Math.ceil(r.x1) + 1);
    for (let i = Math.max(0, Math.floor(r.x0) - 1); i <= end; i++) {
      const v = values[i];
      if (Number.isNaN(v)) { pen = false; continue; }
      const x = PlotAxis.xOf(a, r, i), y = this.yOf(a, r, v);
      if (pen) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      pen = true;
    }
    ctx.stroke();
  }

  // The cursor line, and the box being dragged.
  drawPointer(ctx, a, r) {
    const p = this.cursorPixel();
    if (p !== null) {
      ctx.strokeStyle = 'rgba(255,255,255,.35)';
      ctx.lineWidth = 1;
      const x = Math.round(PlotAxis.xOf(a, r, p)) + 0.5;
      ctx.beginPath(); ctx.moveTo(x, a.top); ctx.lineTo(x, a.top + a.height); ctx.stroke();
    }
    if (this.drag && this.drag.mode === 'box' && this.mouse) {
      ctx.strokeStyle = 'rgba(255,255,255,.7)';
      ctx.fillStyle = 'rgba(79,179,255,.12)';
      ctx.setLineDash([4 * devicePixelRatio, 3 * devicePixelRatio]);
      const x = Math.min(this.drag.x, this.mouse.x), y = Math.min(this.drag.y, this.mouse.y);
      const w = Math.abs(this.mouse.x - this.drag.x), h = Math.abs(this.mouse.y - this.drag.y);
      ctx.fillRect(x, y, w, h);
      ctx.strokeRect(x + 0.5, y + 0.5, w, h);
      ctx.setLineDash([]);
    }
  }

  drawLegend(ctx, a) {
    const s = devicePixelRatio;
    const entries = [{ colour: LIVE_COLOUR, label: 'live' }, ...this.held];
    ctx.save();
    ctx.font = `${11 * s}px system-ui, sans-serif`;
    const w = Math.max(...entries.map((e) => ctx.measureText(e.label).width)) + 34 * s;
    const h = entries.length * 16 * s + 8 * s;
    const x = a.left + a.width - w - 8 * s, y = a.top + 8 * s;
    ctx.fillStyle = 'rgba(20,23,28,.85)';
    ctx.fillRect(x, y, w, h);
    ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
    entries.forEach((e, i) => {
      const ly = y + 12 * s + i * 16 * s;
      ctx.fillStyle = e.colour;
      ctx.fillRect(x + 8 * s, ly - 1 * s, 16 * s, 2.5 * s);
      ctx.fillStyle = '#d8dde5';
      ctx.fillText(e.label, x + 28 * s, ly);
    });
    ctx.restore();
  }

  // ---- the read-out ----

  cursorPixel() {
    if (!this.mouse || !this.range || !this.data) return null;
    const a = PlotAxis.area(this.canvas);
    if (this.mouse.x < a.left || this.mouse.x > a.left + a.width) return null;
    const p = Math.round(PlotAxis.pixelAt(a, this.range, this.mouse.x));
    return p >= 0 && p < this.data.values.length ? p : null;
  }

  showReadout() {
    const p = this.cursorPixel();
    let text = '';
    if (p !== null) {
      const d = this.data;
      const nm = PlotAxis.wavelengths(d.axis, d.values.length);
      const q = quantityOf(d.processing);
      text = `pixel ${p}`;
      if (nm) text += ` \u00b7 ${nm[p].toFixed(2)} nm`;
      text += ` \u00b7 ${PlotAxis.format(d.values[p])}${q.unit ? ' ' + q.unit : ''}`;
    }
    this.readout = text;
    this.readoutElement.textContent = text || '\u00a0';
  }

  // ---- held traces ----

  // Holds the shown line; false when three are held already (clear one first).
  hold(label) {
    if (this.held.length >= HOLD_COLOURS.length || !this.data || !this.data.values) return false;
    const colour = HOLD_COLOURS.find((c) => !this.held.some((h) => h.colour === c));
    this.held.push({ values: Float64Array.from(this.data.values), colour, label });
    this.heldChanged();
    return true;
  }

  clearHeld(index) {
    this.held.splice(index, 1);
    this.heldChanged();
  }

  heldChanged() {
    const el = this.legendElement;
    el.textContent = '';
    this.held.forEach((h, i) => {
      const entry = document.createElement('span');
      entry.className = 'held';
      const swatch = document.createElement('i');
      swatch.style.background = h.colour;
      const clear = document.createElement('button');
      clear.type = 'button';
      clear.className = 'quiet';
      clear.textContent = 'clear';
      clear.title = `clear ${h.label}`;
      clear.addEventListener('click', () => this.clearHeld(i));
      entry.append(swatch, h.label, clear);
      el.append(entry);
    });
    if (this.onHeldChange) this.onHeldChange();
    this.draw();
  }

  // ---- zoom and pan ----

  resetZoom() {
    this.zoom = { x: null, y: null };
    this.draw();
  }

  // The x range [lo, hi] kept inside the line; null when it covers all of it.
  clampX(lo, hi) {
    const last = this.data.values.length - 1;
    const span = Math.min(Math.max(hi - lo, 2), last);
    if (span >= last) return null;
    lo = Math.max(0, Math.min(lo, last - span));
    return [lo, lo + span];
  }

  zoomBox(from, to) {
    const a = PlotAxis.area(this.canvas), r = this.range, s = devicePixelRatio;
    if (Math.abs(to.x - from.x) > 4 * s) {
      const p = [PlotAxis.pixelAt(a, r, from.x), PlotAxis.pixelAt(a, r, to.x)].sort((u, v) => u - v);
      this.zoom.x = this.clampX(p[0], p[1]);
    }
    if (Math.abs(to.y - from.y) > 4 * s)
      this.zoom.y = [this.valueAt(a, r, Math.max(from.y, to.y)), this.valueAt(a, r, Math.min(from.y, to.y))];
  }

  pan(start, to) {
    const a = PlotAxis.area(this.canvas), r = start.range;
    const dx = (to.x - start.x) / a.width * (r.x1 - r.x0);
    const dy = (to.y - start.y) / a.height * (r.y1 - r.y0);
    this.zoom.x = this.clampX(r.x0 - dx, r.x1 - dx);
    this.zoom.y = [r.y0 + dy, r.y1 + dy];
  }

  // The wheel zooms x about the pointer; with Shift, the values.
  wheel(e) {
    const a = PlotAxis.area(this.canvas), r = this.range;
    const f = (e.deltaY || e.deltaX) > 0 ? 1.25 : 0.8;
    if (e.shiftKey) {
      const v = this.valueAt(a, r, this.mouse.y);
      this.zoom.y = [v - (v - r.y0) * f, v + (r.y1 - v) * f];
    } else {
      const p = PlotAxis.pixelAt(a, r, this.mouse.x);
      this.zoom.x = this.clampX(p - (p - r.x0) * f, p + (r.x1 - p) * f);
    }
  }

  // ---- the mouse ----

  at(e) {
    const box = this.canvas.getBoundingClientRect();
    return { x: (e.clientX - box.left) * (this.canvas.width / box.width),
             y: (e.clientY - box.top) * (this.canvas.height / box.height) };
  }

  listen() {
    const c = this.canvas;
    c.addEventListener('contextmenu', (e) => e.preventDefault());
    c.addEventListener('mousedown', (e) => {
      if (!this.range) return;
      e.preventDefault();
      const pan = e.button !== 0 || e.shiftKey;
      this.mouse = this.at(e);
      this.drag = { mode: pan ? 'pan' : 'box', ...this.mouse, range: { ...this.range } };
    });
    c.addEventListener('mousemove', (e) => {
      this.mouse = this.at(e);
      if (this.drag && this.drag.mode === 'pan') this.pan(this.drag, this.mouse);
      this.draw();
    });
    window.addEventListener('mouseup', (e) => {
      if (!this.drag) return;
      if (this.drag.mode === 'box') this.zoomBox(this.drag, this.at(e));
      this.drag = null;
      this.draw();
    });
    c.addEventListener('mouseleave', () => { if (!this.drag) { this.mouse = null; this.draw(); } });
    c.addEventListener('dblclick', (e) => { e.preventDefault(); this.resetZoom(); });
    c.addEventListener('wheel', (e) => {
      if (!this.range) return;
      e.preventDefault();
      this.mouse = this.at(e);
      this.wheel(e);
      this.draw();
    }, { passive: false });
  }

  // The profile as a PNG data URL, without the cursor.
  dataUrl() {
    this.exporting = true;
    this.draw();
    const url = this.canvas.toDataURL('image/png');
    this.exporting = false;
    this.draw();
    return url;
  }
}
