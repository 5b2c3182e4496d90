// The waterfall: one row per group of lines, the newest at the top, coloured through a colour
// map between two levels. The rows' values are kept, so that a change of colours or levels
// paints every row again, and the read-out under the mouse gives the value itself.
'use strict';

const WATERFALL_ROWS = 300;
const MARKER_RGB = [255, 79, 216];   // the first row read after a settings change
const INVALID_RGB = [42, 46, 54];    // a sample that is not valid (NaN)
const NO_ROW_RGB = [0, 0, 0];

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

// The lowest and highest valid value of some rows; null when there is none.
function valueRange(rows) {
  let lo = Infinity, hi = -Infinity;
  for (const r of rows) for (const v of r.samples) { if (v < lo) lo = v; if (v > hi) hi = v; }
  return hi >= lo ? [lo, hi] : null;
}

class Waterfall {
  constructor(canvas, readout) {
    this.canvas = canvas;
    this.readoutElement = readout;
    this.rows = [];            // newest first: {first, count, marker, samples}
    this.pixels = 0;
    this.image = null;         // offscreen canvas: one column per pixel, one row per kept row
    this.imageData = null;
    this.lut = buildLut('grey');
    this.fixedLevels = null;   // [lo, hi], or null for levels that follow the data
    this.autoLevels = null;
    this.painted = null;       // the levels every row of the image is painted with
    this.markerRows = 0;
    this.repaints = 0;
    this.shown = null;         // what draw() was last given
    this.mouse = null;
    this.readout = '';
    canvas.addEventListener('mousemove', (e) => {
      const box = canvas.getBoundingClientRect();
      this.mouse = { x: (e.clientX - box.left) * (canvas.width / box.width),
                     y: (e.clientY - box.top) * (canvas.height / box.height) };
      this.showReadout();
    });
    canvas.addEventListener('mouseleave', () => { this.mouse = null; this.showReadout(); });
  }

  // Drops every row (the line length or the quantity changed).
  clear() {
    this.rows = [];
    this.autoLevels = this.painted = null;
    if (this.imageData) this.repaint();
  }

  // New rows (oldest first, as a frame brings them) of lines of `pixels` samples.
  add(rows, pixels) {
    if (!rows.length) return;
    if (pixels !== this.pixels || !this.image) this.resize(pixels);
    const n = Math.min(rows.length, WATERFALL_ROWS);
    const newest = rows.slice(-n).reverse();
    for (const row of newest) if (row.marker) this.markerRows++;
    this.rows = newest.concat(this.rows).slice(0, WATERFALL_ROWS);
    if (this.followLevels(newest)) {
      this.repaint();
      return;
    }
    const data = this.imageData.data, rowBytes = pixels * 4;
    data.copyWithin(n * rowBytes, 0, (WATERFALL_ROWS - n) * rowBytes);
    newest.forEach((row, y) => this.paintRow(y, row));
    this.image.getContext('2d').putImageData(this.imageData, 0, 0);
  }

  resize(pixels) {
    this.pixels = pixels;
    this.rows = [];
    this.autoLevels = this.painted = null;
    this.image = document.createElement('canvas');
    this.image.width = pixels;
    this.image.height = WATERFALL_ROWS;
    this.imageData = this.image.getContext('2d').createImageData(pixels, WATERFALL_ROWS);
  }

  // The automatic levels follow the data smoothly, so that the picture does not flicker;
  // true when they moved far enough from the painted ones that every row is painted again.
  followLevels(newRows) {
    if (this.fixedLevels) return false;
    const range = valueRange(newRows);
    if (range) {
      const a = this.autoLevels;
      this.autoLevels = a ? [a[0] + (range[0] - a[0]) * 0.3, a[1] + (range[1] - a[1]) * 0.3] : range;
    }
    if (!this.autoLevels) return false;
    const p = this.painted;
    if (!p) return true;
    const tolerance = 0.05 * Math.max(p[1] - p[0], Number.EPSILON);
    return Math.abs(this.autoLevels[0] - p[0]) > tolerance || Math.abs(this.autoLevels[1] - p[1]) > tolerance;
  }

  levels() { return this.fixedLevels || this.autoLevels || [0, 1]; }

  setColours(name) {
    this.lut = buildLut(name);
    this.repaint();
  }

  // levels: [lo, hi], or null to follow the data.
  setLevels(levels) {
    this.fixedLevels = levels;
    this.repaint();
  }

  // Every kept row painted again with the current colours and levels.
  repaint() {
    if (!this.imageData) return;
    this.painted = this.levels().slice();
    this.repaints++;
    for (let y = 0; y < WATERFALL_ROWS; y++) this.paintRow(y, this.rows[y]);
    this.image.getContext('2d').putImageData(this.imageData, 0, 0);
  }

  paintRow(y, row) {
    const data = this.imageData.data, p = this.pixels;
    const [lo, hi] = this.painted || this.levels();
    const scale = 255 / (hi - lo || 1);
    const lut = this.lut;
    for (let x = 0, o = y * p * 4; x < p; x++, o += 4) {
      let rgb = NO_ROW_RGB, k = -1;
      if (row && row.marker) rgb = MARKER_RGB;
      else if (row) {
        const v = row.samples[x];
        if (Number.isNaN(v)) rgb = INVALID_RGB;
        else k = Math.max(0, Math.min(255, Math.round((v - lo) * scale))) * 3;
      }
      if (k >= 0) { data[o] = lut[k]; data[o + 1] = lut[k + 1]; data[o + 2] = lut[k + 2]; }
      else { data[o] = rgb[0]; data[o + 1] = rgb[1]; data[o + 2] = rgb[2]; }
      data[o + 3] = 255;
    }
  }

  // The colour [r, g, b] of pixel x in row y (0: the newest), read back from the picture.
  colourAt(x, y) {
    return Array.from(this.image.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3));
  }

  // shown: {range: the profile's {x0, x1}, axis, unit, paused, lastLine, linesPerSecond}
  draw(shown) {
    if (shown) this.shown = shown;
    const ctx = PlotAxis.fit(this.canvas);
    ctx.fillStyle = PlotAxis.background;
    ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
    const s = this.shown;
    if (!this.image || !s || !s.range) return;
    const a = this.area();
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(this.image, s.range.x0 + 0.5, 0, s.range.x1 - s.range.x0, WATERFALL_ROWS,
                  a.left, a.top, a.width, a.height);
    ctx.strokeStyle = '#3a4350';
    ctx.strokeRect(a.left + 0.5, a.top + 0.5, a.width, a.height);
    PlotAxis.drawXAxis(ctx, a, s.range, PlotAxis.wavelengths(s.axis, this.pixels), false);
    this.drawAges(ctx, a);
    if (s.paused) PlotAxis.drawPaused(ctx, a);
    this.showReadout();
  }

  area() { return PlotAxis.area(this.canvas, { ...PlotAxis.margin, top: 6 }); }

  // How long ago the newest line of a row was read: "3.2 s", or in lines when the rate is not known.
  age(row) {
    const lines = Math.max(0, this.shown.lastLine - (row.first + row.count - 1));
    const rate = this.shown.linesPerSecond;
    return rate > 0 ? `${(lines / rate).toFixed(1)} s` : `${lines} lines`;
  }

  // Ages along the left edge.
  drawAges(ctx, a) {
    const s = devicePixelRatio;
    ctx.font = `${11 * s}px system-ui, sans-serif`;
    ctx.fillStyle = '#8a94a3';
    ctx.textAlign = 'right'; ctx.textBaseline = 'middle';
    const every = Math.max(1, Math.round(WATERFALL_ROWS / Math.max(1, Math.floor(a.height / (70 * s)))));
    for (let y = 0; y < this.rows.length; y += every) {
      const cy = a.top + (y + 0.5) / WATERFALL_ROWS * a.height;
      ctx.fillRect(a.left - 4 * s, Math.round(cy), 4 * s, 1);
      ctx.fillText(this.age(this.rows[y]), a.left - 6 * s, cy);
    }
    PlotAxis.drawYTitle(ctx, a, 'Age');
  }

  // The sample under the mouse: pixel, wavelength, the row's lines and age, the value.
  showReadout() {
    let text = '';
    const s = this.shown;
    if (this.mouse && s && s.range && this.image) {
      const a = this.area();
      const y = Math.floor((this.mouse.y - a.top) / a.height * WATERFALL_ROWS);
      const p = Math.round(PlotAxis.pixelAt(a, s.range, this.mouse.x));
      const row = this.rows[y];
      if (row && p >= 0 && p < this.pixels && this.mouse.x >= a.left && this.mouse.x <= a.left + a.width) {
        const nm = PlotAxis.wavelengths(s.axis, this.pixels);
        const lines = row.count > 1 ? `lines ${row.first}\u2013${row.first + row.count - 1}` : `line ${row.first}`;
        text = `pixel ${p}${nm ? ` \u00b7 ${nm[p].toFixed(2)} nm` : ''} \u00b7 ${lines}, ${this.age(row)} ago`
          + ` \u00b7 ${PlotAxis.format(row.samples[p])}${s.unit ? ' ' + s.unit : ''}${row.marker ? ' (first line after a settings change)' : ''}`;
      }
    }
    this.readout = text;
    this.readoutElement.textContent = text || '\u00a0';
  }

  dataUrl() { return this.image ? this.image.toDataURL('image/png') : null; }
}
