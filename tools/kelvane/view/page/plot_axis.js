// What the profile and the waterfall share: the plot area's margins, the x axis (pixels, or
// wavelengths when the camera is calibrated), ticks, value formatting and the paused mark.
'use strict';

const PlotAxis = {
  // Margins around the plot area, in CSS pixels; the waterfall uses the same left and right
  // ones, so that a column sits under the same place of the profile.
  margin: { left: 70, right: 14, top: 12, bottom: 42 },
  background: '#0f1216',

  // The canvas's drawing buffer sized to its shown size (times the device's pixel ratio).
  fit(canvas) {
    const w = Math.round(canvas.clientWidth * devicePixelRatio);
    const h = Math.round(canvas.clientHeight * devicePixelRatio);
    if (w > 0 && h > 0 && (canvas.width !== w || canvas.height !== h)) { canvas.width = w; canvas.height = h; }
    return canvas.getContext('2d');
  },

  // The plot area in canvas pixels.
  area(canvas, margin = PlotAxis.margin) {
    const s = devicePixelRatio;
    const left = margin.left * s, top = margin.top * s;
    return { left, top, width: canvas.width - left - margin.right * s, height: canvas.height - top - margin.bottom * s };
  },

  // A step of 1, 2 or 5 times a power of ten that cuts range into about count parts.
  niceStep(range, count) {
    const raw = Math.abs(range) / count;
    if (!(raw > 0) || !Number.isFinite(raw)) return 1;
    const mag = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 5, 10]) if (m * mag >= raw) return m * mag;
    return 10 * mag;
  },

  decimalsFor(step) { return Math.max(0, Math.min(6, -Math.floor(Math.log10(step) + 1e-9))); },

  // A value as the read-out shows it: whole counts as they are, others to four significant figures.
  format(v) {
    if (v === null || v === undefined || Number.isNaN(v)) return 'invalid';
    if (Number.isInteger(v)) return String(v);
    const a = Math.abs(v);
    return a >= 1000 ? v.toFixed(1) : a >= 1 ? v.toPrecision(5) : v.toPrecision(4);
  },

  // The wavelength axis (one wavelength per pixel), when the camera is calibrated and the axis
  // fits the line; null otherwise.
  wavelengths(axis, pixels) {
    const nm = axis && axis.wavelength_nm;
    return nm && nm.length === pixels && pixels > 1 ? nm : null;
  },

  // The wavelength at a fractional pixel, interpolated between its neighbours.
  nmAt(nm, p) {
    const i = Math.max(0, Math.min(nm.length - 2, Math.floor(p)));
    return nm[i] + (nm[i + 1] - nm[i]) * (p - i);
  },

  // The fractional pixel of a wavelength (the axis runs one way, up or down).
  pixelOf(nm, wavelength) {
    const up = nm[nm.length - 1] >= nm[0];
    let lo = 0, hi = nm.length - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if ((nm[mid] < wavelength) === up) lo = mid; else hi = mid;
    }
    const d = nm[hi] - nm[lo];
    return lo + (d ? (wavelength - nm[lo]) / d : 0);
  },

  // The x ticks over the pixel range [x0, x1]: [{pixel, label}], in nm when calibrated.
  xTicks(x0, x1, nm, count) {
    const ticks = [];
    if (nm) {
      const a = PlotAxis.nmAt(nm, x0), b = PlotAxis.nmAt(nm, x1);
      const step = PlotAxis.niceStep(b - a, count), digits = PlotAxis.decimalsFor(step);
      for (let v = Math.ceil(Math.min(a, b) / step) * step; v <= Math.max(a, b) + 1e-9; v += step)
        ticks.push({ pixel: PlotAxis.pixelOf(nm, v), label: v.toFixed(digits) });
    } else {
      const step = Math.max(1, PlotAxis.niceStep(x1 - x0, count));
      for (let v = Math.ceil(x0 / step) * step; v <= x1 + 1e-9; v += step) ticks.push({ pixel: v, label: String(Math.round(v)) });
    }
    return ticks;
  },

  xTitle(nm) { return nm ? 'Wavelength (nm)' : 'Pixel'; },

  // Where a pixel is on the canvas, for the shown range [x0, x1] in the plot area a.
  xOf(a, range, p) { return a.left + (p - range.x0) / (range.x1 - range.x0 || 1) * a.width; },
  pixelAt(a, range, x) { return range.x0 + (x - a.left) / a.width * (range.x1 - range.x0); },

  // The x axis under the plot area: grid lines, tick labels and the title.
  drawXAxis(ctx, a, range, nm, grid) {
    const s = devicePixelRatio;
    ctx.font = `${11 * s}px system-ui, sans-serif`;
    ctx.fillStyle = '#8a94a3';
    ctx.strokeStyle = '#232933';
    ctx.lineWidth = 1;
    ctx.textAlign = 'center'; ctx.textBaseline = 'top';
    const ticks = PlotAxis.xTicks(range.x0, range.x1, nm, Math.max(2, Math.round(a.width / (90 * s))));
    for (const t of ticks) {
      const x = Math.round(PlotAxis.xOf(a, range, t.pixel)) + 0.5;
      if (x < a.left - 1 || x > a.left + a.width + 1) continue;
      if (grid) { ctx.beginPath(); ctx.moveTo(x, a.top); ctx.lineTo(x, a.top + a.height); ctx.stroke(); }
      ctx.fillRect(x - 0.5, a.top + a.height, 1, 4 * s);
      ctx.fillText(t.label, x, a.top + a.height + 6 * s);
    }
    ctx.fillText(PlotAxis.xTitle(nm), a.left + a.width / 2, a.top + a.height + 23 * s);
    return ticks.map((t) => t.label);
  },

  // A title along the left edge, read bottom to top.
  drawYTitle(ctx, a, text) {
    const s = devicePixelRatio;
    ctx.save();
    ctx.font = `${11 * s}px system-ui, sans-serif`;
    ctx.fillStyle = '#8a94a3';
    ctx.translate(12 * s, a.top + a.height / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.textAlign = 'center'; ctx.textBaseline = 'middle';
    ctx.fillText(text, 0, 0);
    ctx.restore();
  },

  // The mark that says the display is held, in the plot area's top left corner.
  drawPaused(ctx, a) {
    const s = devicePixelRatio;
    const text = 'PAUSED \u2013 display held, acquisition goes on';
    ctx.save();
    ctx.font = `600 ${12 * s}px system-ui, sans-serif`;
    const w = ctx.measureText(text).width + 16 * s, h = 22 * s;
    ctx.fillStyle = 'rgba(245,185,66,.92)';
    ctx.fillRect(a.left + 8 * s, a.top + 8 * s, w, h);
    ctx.fillStyle = '#14171c';
    ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
    ctx.fillText(text, a.left + 16 * s, a.top + 8 * s + h / 2);
    ctx.restore();
  },
};
