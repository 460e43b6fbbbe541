// The page's behaviour: reads the run's record, decodes its planes and draws the
// source and the target, the match of the pixel under the pointer (or the keys) as a
// turned, scaled square with its numbers, the layers and the warped target over the
// source, and the pins. The state (field, layer, sliders, pins) lives in the address's
// fragment, so a link reopens the same view.
"use strict";

const run = JSON.parse(document.getElementById("brindle-run").textContent);
const $ = (id) => document.getElementById(id);

const W = run.source.width, H = run.source.height;
const TW = run.target.width, TH = run.target.height;

// ------------------------------------------------------------------ decoding

function bytesOf(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  return bytes;
}

async function inflate(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// A grey PNG (8 or 16 bits, not interlaced) as {width, height, data}: the samples,
// 16-bit ones in a Uint16Array.
async function decodeGreyPng(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let width = 0, height = 0, depth = 0;
  const parts = [];
  for (let at = 8; at + 8 <= bytes.length;) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    if (type === "IHDR") {
      width = view.getUint32(at + 8);
      height = view.getUint32(at + 12);
      depth = bytes[at + 16];
      if (bytes[at + 17] !== 0 || bytes[at + 20] !== 0 || (depth !== 8 && depth !== 16))
        throw new Error("the planes are not a plain grey PNG");
    } else if (type === "IDAT") {
      parts.push(bytes.subarray(at + 8, at + 8 + length));
    } else if (type === "IEND") {
      break;
    }
    at += 12 + length;
  }
  const joined = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  parts.reduce((at, p) => (joined.set(p, at), at + p.length), 0);
  const raw = await inflate(joined);
  const step = depth / 8, stride = width * step;
  if (raw.length < height * (stride + 1)) throw new Error("the planes are cut short");
  const out = new Uint8Array(height * stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)], line = y * (stride + 1) + 1, row = y * stride, up = row - stride;
    for (let i = 0; i < stride; ++i) {
      const a = i >= step ? out[row + i - step] : 0;
      const b = y > 0 ? out[up + i] : 0;
      let p = 0;
      if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const c = i >= step && y > 0 ? out[up + i - step] : 0;
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter !== 0) throw new Error("unknown PNG filter " + filter);
      out[row + i] = (raw[line + i] + p) & 255;
    }
  }
  if (depth === 8) return { width, height, data: out };
  const values = new Uint16Array(width * height);
  for (let i = 0; i < values.length; ++i) values[i] = (out[2 * i] << 8) | out[2 * i + 1];
  return { width, height, data: values };
}

async function loadImage(uri) {
  const image = new Image();
  image.src = uri;
  await image.decode();
  const canvas = document.createElement("canvas");
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(image, 0, 0);
  return { canvas, pixels: context.getImageData(0, 0, canvas.width, canvas.height).data };
}

// ------------------------------------------------------------------ reading the record

let fields = [], distance = null, mask = null, certainty = null;
let sourceImage = null, targetImage = null;

function readPlanes(planes) {
  const n = W * H;
  if (planes.width !== W || planes.height !== H * run.planeNames.length) throw new Error("the planes have the wrong size");
  const plane = (k) => (k < 0 ? null : planes.data.subarray(k * n, (k + 1) * n));
  fields = run.fields.map((f) => ({ name: f.name, label: f.label, band: f.band,
                                    x: plane(f.x), y: plane(f.y), sa: plane(f.sa) }));
  distance = plane(run.distance);
  mask = plane(run.mask);
  certainty = plane(run.certainty);
}

// The match of source pixel (px, py) in `field`: {valid, x, y, scale, angle} or
// {valid: false, reason}.
function matchAt(field, px, py) {
  const i = py * W + px;
  if (field.x[i] === 0) {
    const b = field.band;
    const inBand = px < b || py < b || px >= W - b || py >= H - b;
    return { valid: false, reason: inBand ? "border band, never matched" : "target position outside the target" };
  }
  const sa = field.sa[i] - 1;
  return { valid: true, x: (field.x[i] - 1) / run.quantumX, y: (field.y[i] - 1) / run.quantumY,
           scale: run.scaleTable[Math.floor(sa / run.angles)], angle: run.angleTable[sa % run.angles] };
}

// Positions in the pixels of the files as given: pixel centres scale about their centres.
const sourceToFile = (x, y) => [(x + 0.5) * run.sourceFile.width / W - 0.5, (y + 0.5) * run.sourceFile.height / H - 0.5];
const targetToFile = (x, y) => [(x + 0.5) * run.targetFile.width / TW - 0.5, (y + 0.5) * run.targetFile.height / TH - 0.5];

const pair = (x, y, digits) => x.toFixed(digits) + ", " + y.toFixed(digits);

// ------------------------------------------------------------------ colours

function hueColour(degrees, saturation) {
  const h = (((degrees % 360) + 360) % 360) / 60, s = saturation;
  const f = h - Math.floor(h), k = Math.floor(h) % 6;
  const p = 1 - s, q = 1 - s * f, t = 1 - s * (1 - f);
  const rgb = [[1, t, p], [q, 1, p], [p, 1, t], [p, q, 1], [t, p, 1], [1, p, q]][k];
  return rgb.map((v) => Math.round(255 * v));
}

const VIRIDIS = [[68, 1, 84], [72, 40, 120], [62, 73, 137], [49, 104, 142], [38, 130, 142], [31, 158, 137],
                 [53, 183, 121], [110, 206, 88], [181, 222, 43], [253, 231, 37]];
function viridis(t) {
  const u = Math.min(1, Math.max(0, t)) * (VIRIDIS.length - 1), k = Math.min(VIRIDIS.length - 2, Math.floor(u));
  return VIRIDIS[k].map((v, c) => Math.round(v + (VIRIDIS[k + 1][c] - v) * (u - k)));
}

const logScale = (s) => (Math.log(s) - Math.log(run.minScale)) / (Math.log(run.maxScale) - Math.log(run.minScale));

// Per layer: its label, whether it depends on the field, the colour of pixel i, and a legend.
const LAYERS = {
  none: { label: "none" },
  flow: { label: "flow colours", perField: true },
  angle: { label: "angle", perField: true,
           legend: { ramp: (t) => hueColour(360 * t, 1), text: "0 … 360° counter-clockwise (hue)" } },
  scale: { label: "scale", perField: true,
           legend: { ramp: viridis, text: run.minScale + " … " + run.maxScale + " (log)" } },
  validity: { label: "validity", perField: true,
              legend: { ramp: (t) => (t < 0.5 ? [200, 50, 40] : [40, 180, 60]), text: "not valid | valid" } },
  certainty: { label: "certainty", available: () => certainty !== null,
               legend: { ramp: (t) => [255 * t, 255 * t, 255 * t], text: "0 … 1 (dark red: unknown)" } },
  mask: { label: "reliability mask", available: () => mask !== null,
          legend: { ramp: (t) => [255 * t, 255 * t, 255 * t], text: "0 … 255, above 230 reliable" } },
  distance: { label: "patch distance", legend: { ramp: (t) => [255 * t, 255 * t, 255 * t],
                                                 text: "0 … 128 differing tests (raw field)" } },
};

function flowSaturation(field) {
  const lengths = [];
  for (let py = 0; py < H; ++py)
    for (let px = 0; px < W; ++px) {
      const m = matchAt(field, px, py);
      if (m.valid) lengths.push(Math.hypot(m.x - px, m.y - py));
    }
  if (lengths.length === 0) return 1;
  lengths.sort((a, b) => a - b);
  return Math.max(1, lengths[Math.floor(lengths.length * 99 / 100)]);
}

const layerCache = new Map(), warpCache = new Map();

function layerCanvas(name, field) {
  const key = name + (LAYERS[name].perField ? "/" + field.name : "");
  if (layerCache.has(key)) return layerCache.get(key);
  const canvas = document.createElement("canvas");
  canvas.width = W;
  canvas.height = H;
  const context = canvas.getContext("2d");
  const image = context.createImageData(W, H);
  const out = image.data;
  const saturation = name === "flow" ? flowSaturation(field) : 0;
  for (let py = 0, i = 0; py < H; ++py)
    for (let px = 0; px < W; ++px, ++i) {
      let colour = [0, 0, 0];
      if (LAYERS[name].perField) {
        const m = matchAt(field, px, py);
        if (name === "validity") colour = m.valid ? [40, 180, 60] : [200, 50, 40];
        else if (m.valid && name === "flow") {
          const dx = m.x - px, dy = m.y - py;
          colour = hueColour(Math.atan2(-dy, dx) * 180 / Math.PI, Math.min(1, Math.hypot(dx, dy) / saturation));
        } else if (m.valid && name === "angle") colour = hueColour(m.angle, 1);
        else if (m.valid && name === "scale") colour = viridis(logScale(m.scale));
      } else if (name === "mask") {
        const v = mask[i] - 1;
        colour = [v, v, v];
      } else if (name === "distance") {
        const v = Math.min(255, 2 * (distance[i] - 1) / 256);
        colour = [v, v, v];
      } else if (name === "certainty") {
        const v = (255 * (certainty[i] - 1)) / 65534;
        colour = certainty[i] === 0 ? [120, 0, 0] : [v, v, v];
      }
      out[4 * i] = colour[0];
      out[4 * i + 1] = colour[1];
      out[4 * i + 2] = colour[2];
      out[4 * i + 3] = 255;
    }
  context.putImageData(image, 0, 0);
  const made = { canvas, saturation };
  layerCache.set(key, made);
  return made;
}

// The target sampled bilinearly at every source pixel's match; the dimmed source where
// there is none.
function warpedCanvas(field) {
  if (warpCache.has(field.name)) return warpCache.get(field.name);
  const canvas = document.createElement("canvas");
  canvas.width = W;
  canvas.height = H;
  const context = canvas.getContext("2d");
  const image = context.createImageData(W, H);
  const out = image.data, src = sourceImage.pixels, trg = targetImage.pixels;
  for (let py = 0, i = 0; py < H; ++py)
    for (let px = 0; px < W; ++px, ++i) {
      const m = matchAt(field, px, py);
      if (!m.valid) {
        for (let c = 0; c < 3; ++c) out[4 * i + c] = 0.3 * src[4 * i + c];
      } else {
        const x0 = Math.min(Math.floor(m.x), TW - 2 < 0 ? 0 : TW - 2), y0 = Math.min(Math.floor(m.y), TH - 2 < 0 ? 0 : TH - 2);
        const x1 = Math.min(x0 + 1, TW - 1), y1 = Math.min(y0 + 1, TH - 1);
        const wx = m.x - x0, wy = m.y - y0;
        for (let c = 0; c < 3; ++c) {
          const at = (x, y) => trg[4 * (y * TW + x) + c];
          out[4 * i + c] = (1 - wy) * ((1 - wx) * at(x0, y0) + wx * at(x1, y0)) + wy * ((1 - wx) * at(x0, y1) + wx * at(x1, y1));
        }
      }
      out[4 * i + 3] = 255;
    }
  context.putImageData(image, 0, 0);
  warpCache.set(field.name, canvas);
  return canvas;
}

// ------------------------------------------------------------------ state and address

const state = { field: "", layer: "none", opacity: 0.6, blend: 0, pins: [], cursor: null };

function currentField() {
  return fields.find((f) => f.name === state.field) || fields[0];
}

function readAddress() {
  const params = new URLSearchParams(location.hash.slice(1));
  const field = params.get("field");
  state.field = fields.some((f) => f.name === field) ? field : fields.some((f) => f.name === "dense") ? "dense" : fields[0].name;
  const layer = params.get("layer");
  state.layer = layer in LAYERS && (!LAYERS[layer].available || LAYERS[layer].available()) ? layer : "none";
  const number = (name, fallback) => {
    const v = parseFloat(params.get(name));
    return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : fallback;
  };
  state.opacity = number("opacity", 0.6);
  state.blend = number("blend", 0);
  state.pins = (params.get("pins") || "").split(";").map((p) => p.split(",").map(Number))
    .filter((p) => p.length === 2 && p.every(Number.isInteger) && p[0] >= 0 && p[0] < W && p[1] >= 0 && p[1] < H);
}

function writeAddress() {
  const params = new URLSearchParams();
  params.set("field", state.field);
  params.set("layer", state.layer);
  params.set("opacity", String(state.opacity));
  params.set("blend", String(state.blend));
  if (state.pins.length) params.set("pins", state.pins.map((p) => p.join(",")).join(";"));
  const hash = "#" + params.toString().replace(/%2C/g, ",").replace(/%3B/g, ";");
  if (location.hash === hash) return;
  try {
    history.replaceState(null, "", hash);
  } catch (e) {
    location.hash = hash;  // documents that may not rewrite their history
  }
}

// ------------------------------------------------------------------ layout and drawing

let zoom = 1;
const ratio = () => window.devicePixelRatio || 1;

function layout() {
  const side = window.innerWidth >= 1000 ? 340 : 0;
  const width = Math.max(200, window.innerWidth - 60 - side);
  const height = Math.max(200, window.innerHeight - 190);
  zoom = Math.min(width / (W + TW), height / Math.max(H, TH), 4);
  if (zoom >= 1) zoom = Math.floor(zoom * 4) / 4;
  for (const [name, w, h] of [["source", W, H], ["target", TW, TH]]) {
    const view = $(name + "-view"), marks = $(name + "-marks");
    view.width = w;
    view.height = h;
    view.style.width = w * zoom + "px";
    view.style.height = h * zoom + "px";
    view.classList.toggle("pixelated", zoom >= 2);
    marks.width = Math.round(w * zoom * ratio());
    marks.height = Math.round(h * zoom * ratio());
    marks.style.width = w * zoom + "px";
    marks.style.height = h * zoom + "px";
  }
  $("target-view").getContext("2d").drawImage(targetImage.canvas, 0, 0);
  drawSource();
  drawMarks();
}

function drawSource() {
  const context = $("source-view").getContext("2d");
  const field = currentField();
  context.globalAlpha = 1;
  context.drawImage(sourceImage.canvas, 0, 0);
  if (state.blend > 0) {
    context.globalAlpha = state.blend;
    context.drawImage(warpedCanvas(field), 0, 0);
  }
  if (state.layer !== "none") {
    context.globalAlpha = state.opacity;
    context.drawImage(layerCanvas(state.layer, field).canvas, 0, 0);
  }
  context.globalAlpha = 1;
  drawLegend();
}

function drawLegend() {
  const layer = LAYERS[state.layer], bar = $("legend-bar"), context = bar.getContext("2d");
  context.clearRect(0, 0, bar.width, bar.height);
  let text = "", ramp = null;
  if (state.layer === "flow") {
    const saturation = layerCanvas("flow", currentField()).saturation;
    ramp = (t) => hueColour(360 * t, 1);
    text = "direction as hue (0° = right, counter-clockwise), full colour from " + saturation.toFixed(1) + " px";
  } else if (layer.legend) {
    ramp = layer.legend.ramp;
    text = layer.legend.text;
  }
  bar.style.display = ramp ? "" : "none";
  if (ramp)
    for (let x = 0; x < bar.width; ++x) {
      const c = ramp(x / (bar.width - 1));
      context.fillStyle = "rgb(" + c.map(Math.round).join(",") + ")";
      context.fillRect(x, 0, 1, bar.height);
    }
  $("legend-text").textContent = text;
}

// A square of side `side` (screen pixels) centred at (x, y), turned counter-clockwise
// by `degrees` as seen on the screen, with a line from its centre along its own x axis.
function drawSquare(context, x, y, side, degrees, colour, width) {
  const t = (degrees * Math.PI) / 180, h = side / 2;
  const ux = [Math.cos(t) * h, -Math.sin(t) * h], uy = [Math.sin(t) * h, Math.cos(t) * h];
  const corners = [[1, 1], [1, -1], [-1, -1], [-1, 1]].map(([a, b]) => [x + a * ux[0] + b * uy[0], y + a * ux[1] + b * uy[1]]);
  for (const [stroke, w] of [["rgba(0,0,0,0.75)", width + 2], [colour, width]]) {
    context.strokeStyle = stroke;
    context.lineWidth = w;
    context.beginPath();
    corners.forEach(([cx, cy], k) => (k ? context.lineTo(cx, cy) : context.moveTo(cx, cy)));
    context.closePath();
    context.moveTo(x, y);
    context.lineTo(x + ux[0], y + ux[1]);
    context.stroke();
  }
}

// A label at (x, y); one that would leave the canvas on the right ends at `leftEnd`
// instead, when given.
function drawLabel(context, text, x, y, colour, leftEnd) {
  context.font = "bold 12px system-ui, sans-serif";
  const width = context.measureText(text).width;
  if (leftEnd !== undefined && x + width > context.canvas.width / ratio()) x = leftEnd - width;
  context.lineWidth = 3;
  context.strokeStyle = "rgba(0,0,0,0.8)";
  context.strokeText(text, x, y);
  context.fillStyle = colour;
  context.fillText(text, x, y);
}

// Draws one source pixel and its match: `label` names a pin, "" the pointer.
function drawMatch(source, target, px, py, colour, label) {
  const field = currentField(), m = matchAt(field, px, py);
  const unit = run.patchSize * zoom, side = Math.max(unit, label ? run.glyphPixels * 0.7 : run.glyphPixels);
  const sx = (px + 0.5) * zoom, sy = (py + 0.5) * zoom;
  drawSquare(source, sx, sy, side, 0, colour, label ? 1.5 : 2);
  if (label) drawLabel(source, label, sx + side / 2 + 3, sy - side / 2, colour, sx - side / 2 - 3);
  if (!m.valid) return m;
  const tx = (m.x + 0.5) * zoom, ty = (m.y + 0.5) * zoom;
  drawSquare(target, tx, ty, side * m.scale, m.angle, colour, label ? 1.5 : 2);
  const reach = (side * m.scale) / Math.SQRT2 + 4;
  drawLabel(target, label || "×" + m.scale.toFixed(2) + "  " + m.angle + "°", tx + reach, ty - 4, colour, tx - reach);
  return m;
}

function drawMarks() {
  const source = $("source-marks").getContext("2d"), target = $("target-marks").getContext("2d");
  for (const context of [source, target]) {
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, context.canvas.width, context.canvas.height);
    context.setTransform(ratio(), 0, 0, ratio(), 0, 0);
  }
  state.pins.forEach(([px, py], k) => drawMatch(source, target, px, py, "#5ee0ff", String(k + 1)));
  if (state.cursor) drawMatch(source, target, state.cursor[0], state.cursor[1], getComputedStyle(document.body).getPropertyValue("--accent").trim(), "");
  showReadout();
}

function showReadout() {
  const set = (id, text, invalid) => {
    $(id).textContent = text;
    $(id).classList.toggle("invalid", !!invalid);
  };
  if (!state.cursor) return;
  const [px, py] = state.cursor, m = matchAt(currentField(), px, py), i = py * W + px;
  set("out-source", pair(px, py, 0));
  set("out-source-file", pair(...sourceToFile(px, py), 3));
  set("out-target", m.valid ? pair(m.x, m.y, 3) : "—");
  set("out-target-file", m.valid ? pair(...targetToFile(m.x, m.y), 3) : "—");
  set("out-scale", m.valid ? m.scale.toFixed(3) : "—");
  set("out-angle", m.valid ? m.angle + "°" : "—");
  set("out-distance", distance[i] ? String(+((distance[i] - 1) / 256).toFixed(2)) : "—");
  if (mask) set("out-mask", mask[i] - 1 + (mask[i] - 1 > 230 ? " (reliable)" : ""));
  if (certainty) set("out-certainty", certainty[i] ? ((certainty[i] - 1) / 65534).toFixed(3) : "unknown");
  set("out-valid", m.valid ? "valid" : "not valid: " + m.reason, !m.valid);
}

function showPins() {
  const body = $("pins").tBodies[0], field = currentField();
  body.replaceChildren();
  state.pins.forEach(([px, py], k) => {
    const m = matchAt(field, px, py), row = body.insertRow();
    const cells = [String(k + 1), pair(px, py, 0), m.valid ? pair(m.x, m.y, 2) : "not valid",
                   m.valid ? m.scale.toFixed(3) : "", m.valid ? m.angle + "°" : ""];
    for (const text of cells) row.insertCell().textContent = text;
    if (!m.valid) row.cells[2].className = "invalid";
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "×";
    remove.title = "remove this pin";
    remove.addEventListener("click", () => togglePin(px, py));
    row.insertCell().append(remove);
  });
  $("pins").style.display = state.pins.length ? "" : "none";
}

// ------------------------------------------------------------------ interaction

let frame = 0;
function redrawMarksSoon() {
  if (!frame) frame = requestAnimationFrame(() => { frame = 0; drawMarks(); });
}

// Redraws what changed and keeps the address up to date (a dragged slider writes it
// when let go: browsers throttle rapid rewrites of the history).
function update(what) {
  if (what.source) drawSource();
  if (what.pins) showPins();
  if (!what.dragging) writeAddress();
  drawMarks();
}

function togglePin(px, py) {
  const k = state.pins.findIndex(([x, y]) => x === px && y === py);
  if (k >= 0) state.pins.splice(k, 1);
  else state.pins.push([px, py]);
  update({ pins: true });
}

function pixelAt(event) {
  const box = $("source-marks").getBoundingClientRect();
  const px = Math.floor(((event.clientX - box.left) / box.width) * W);
  const py = Math.floor(((event.clientY - box.top) / box.height) * H);
  return [Math.min(W - 1, Math.max(0, px)), Math.min(H - 1, Math.max(0, py))];
}

function connect() {
  const fieldChoice = $("field"), layerChoice = $("layer");
  for (const f of fields) fieldChoice.add(new Option(f.label, f.name));
  for (const [name, layer] of Object.entries(LAYERS))
    if (!layer.available || layer.available()) layerChoice.add(new Option(layer.label, name));
  const showState = () => {
    fieldChoice.value = state.field;
    layerChoice.value = state.layer;
    $("opacity").value = state.opacity;
    $("blend").value = state.blend;
  };
  showState();
  fieldChoice.addEventListener("change", () => { state.field = fieldChoice.value; update({ source: true, pins: true }); });
  layerChoice.addEventListener("change", () => { state.layer = layerChoice.value; update({ source: true }); });
  for (const name of ["opacity", "blend"]) {
    $(name).addEventListener("input", () => { state[name] = +$(name).value; update({ source: true, dragging: true }); });
    $(name).addEventListener("change", writeAddress);
  }
  $("clear-pins").addEventListener("click", () => { state.pins = []; update({ pins: true }); });

  const marks = $("source-marks");
  marks.addEventListener("pointermove", (event) => {
    const [px, py] = pixelAt(event);
    if (state.cursor && state.cursor[0] === px && state.cursor[1] === py) return;
    state.cursor = [px, py];
    redrawMarksSoon();
  });
  marks.addEventListener("click", (event) => {
    const [px, py] = pixelAt(event);
    state.cursor = [px, py];
    marks.focus();
    togglePin(px, py);
  });
  document.addEventListener("keydown", (event) => {
    const active = document.activeElement;
    if (active && (active.tagName === "INPUT" || active.tagName === "SELECT" || active.tagName === "BUTTON")) return;
    const steps = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    if (event.key in steps) {
      const [dx, dy] = steps[event.key], n = event.shiftKey ? 10 : 1;
      const [px, py] = state.cursor || [Math.floor(W / 2), Math.floor(H / 2)];
      state.cursor = [Math.min(W - 1, Math.max(0, px + dx * n)), Math.min(H - 1, Math.max(0, py + dy * n))];
      redrawMarksSoon();
      event.preventDefault();
    } else if (event.key === "Enter" && state.cursor) {
      togglePin(...state.cursor);
      event.preventDefault();
    }
  });
  window.addEventListener("hashchange", () => {
    readAddress();
    showState();
    update({ source: true, pins: true });
  });
  window.addEventListener("resize", layout);
}

function describeRun() {
  const names = run.sourceName || run.targetName ? run.sourceName + " → " + run.targetName : "";
  $("title").textContent = "brindle view" + (names ? ": " + names : "");
  document.title = "brindle view" + (names ? ": " + names : "");
  const mode = run.steerGradients && run.densify ? "accurate" : !run.steerGradients && !run.densify ? "classic"
    : "classic with " + (run.steerGradients ? "steered gradients" : "densification");
  let info = "brindle " + run.version + " · seed " + run.seed + " · " + mode + " · L = " + run.levels +
    " · source " + run.sourceFile.width + "×" + run.sourceFile.height + " → target " + run.targetFile.width + "×" +
    run.targetFile.height + " (normalised " + W + "×" + H + " → " + TW + "×" + TH + ")";
  if (run.region) info += " · smoothed region x " + run.region[0] + ".." + run.region[1] + ", y " + run.region[2] + ".." + run.region[3];
  $("info").textContent = info;
  for (const warning of run.warnings) $("warnings").appendChild(document.createElement("li")).textContent = warning;
  $("row-mask").style.display = mask ? "" : "none";
  $("row-certainty").style.display = certainty ? "" : "none";
}

async function main() {
  if (typeof DecompressionStream === "undefined")
    throw new Error("this browser lacks DecompressionStream (Chrome 80, Firefox 113, Safari 16.4 or later have it)");
  const [planes, source, target] = await Promise.all([decodeGreyPng(bytesOf(run.planes)), loadImage(run.sourceImage),
                                                      loadImage(run.targetImage)]);
  sourceImage = source;
  targetImage = target;
  readPlanes(planes);
  describeRun();
  readAddress();
  connect();
  layout();
  showPins();
  writeAddress();
  document.body.dataset.ready = "true";
}

main().catch((error) => {
  $("status").textContent = "The view cannot be shown: " + error.message;
  $("status").className = "error";
  console.error(error);
});
