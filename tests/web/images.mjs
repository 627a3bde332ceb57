// Images for the browser tests: PNG (what Chromium's screenshots are) and
// X window dumps (what xwd grabs of the server's window) read into RGBA
// pixels, where a colour lies in them, a part cut out, and pictures put
// side by side and written as PNG.
import zlib from 'node:zlib';


// An image as { width, height, data: RGBA bytes } from a PNG (8 bits a
// channel, grey, RGB or RGBA, not interlaced: what Chromium writes).
export function DecodePng(buffer) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (!buffer.subarray(0, 8).equals(signature)) throw new Error('not a PNG');
  let offset = 8, width = 0, height = 0, colourType = 0;
  const idat = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error('PNG of an unsupported kind');
      colourType = body[9];
    } else if (type === 'IDAT') {
      idat.push(body);
    }
    offset += 12 + length;
  }
  const channels = { 0: 1, 2: 3, 6: 4 }[colourType];
  if (!channels) throw new Error(`PNG colour type ${colourType} is not supported`);
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : null;
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = up ? up[i] : 0;
      const c = up && i >= channels ? up[i - channels] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = v & 0xff;
    }
  }
  const data = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; ++i) {
    const s = i * channels;
    data[i * 4] = pixels[s];
    data[i * 4 + 1] = channels >= 3 ? pixels[s + 1] : pixels[s];
    data[i * 4 + 2] = channels >= 3 ? pixels[s + 2] : pixels[s];
    data[i * 4 + 3] = channels === 4 ? pixels[s + 3] : 255;
  }
  return { width, height, data };
}

// An image from an X window dump (xwd: Z pixmap, 24 or 32 bits a pixel,
// true colour), as DecodePng gives it.
export function DecodeXwd(buffer) {
  const header = (i) => buffer.readUInt32BE(i * 4);
  const headerSize = header(0), format = header(2), width = header(4), height = header(5);
  const byteOrder = header(7), bitsPerPixel = header(11), bytesPerLine = header(12);
  const redMask = header(14), greenMask = header(15), blueMask = header(16), colours = header(19);
  if (format !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) {
    throw new Error(`xwd image of an unsupported kind (format ${format}, ${bitsPerPixel} bits)`);
  }
  const start = headerSize + colours * 12;
  const bytes = bitsPerPixel / 8;
  const shift = (mask) => Math.log2(mask & -mask);
  const data = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const at = start + y * bytesPerLine + x * bytes;
      let v = 0;
      for (let k = 0; k < bytes; ++k) {
        v += buffer[at + k] * 2 ** (8 * (byteOrder === 0 ? k : bytes - 1 - k));
      }
      const o = (y * width + x) * 4;
      data[o] = (v & redMask) >>> shift(redMask);
      data[o + 1] = (v & greenMask) >>> shift(greenMask);
      data[o + 2] = (v & blueMask) >>> shift(blueMask);
      data[o + 3] = 255;
    }
  }
  return { width, height, data };
}

// The smallest box holding every pixel of `rgb` (0xRRGGBB) in `image`
// within `area` ({ left, top, right, bottom }, right and bottom outside),
// as { left, top, right, bottom, count }; null when there is none.
export function PixelBox(image, rgb, area = null) {
  const r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  const a = area || { left: 0, top: 0, right: image.width, bottom: image.height };
  let box = null;
  for (let y = Math.max(0, a.top); y < Math.min(image.height, a.bottom); ++y) {
    for (let x = Math.max(0, a.left); x < Math.min(image.width, a.right); ++x) {
      const o = (y * image.width + x) * 4;
      if (image.data[o] !== r || image.data[o + 1] !== g || image.data[o + 2] !== b) continue;
      if (!box) box = { left: x, top: y, right: x + 1, bottom: y + 1, count: 0 };
      box.left = Math.min(box.left, x);
      box.top = Math.min(box.top, y);
      box.right = Math.max(box.right, x + 1);
      box.bottom = Math.max(box.bottom, y + 1);
      box.count += 1;
    }
  }
  return box;
}

// As PixelBox(), but only for the largest 4-connected patch of `rgb`: a
// few pixels elsewhere that an antialiased edge happens to give the same
// colour (a black outline's edge over #f0f0f0 can make exactly #e0e0e0,
// the ball's fill) are left out.
export function PatchBox(image, rgb, area = null) {
  const r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  const a = area || { left: 0, top: 0, right: image.width, bottom: image.height };
  const left = Math.max(0, a.left), top = Math.max(0, a.top);
  const right = Math.min(image.width, a.right), bottom = Math.min(image.height, a.bottom);
  const is = (x, y) => {
    const o = (y * image.width + x) * 4;
    return image.data[o] === r && image.data[o + 1] === g && image.data[o + 2] === b;
  };
  const seen = new Uint8Array(image.width * image.height);
  let best = null;
  for (let y = top; y < bottom; ++y) {
    for (let x = left; x < right; ++x) {
      if (seen[y * image.width + x] || !is(x, y)) continue;
      const box = { left: x, top: y, right: x + 1, bottom: y + 1, count: 0 };
      const stack = [[x, y]];
      seen[y * image.width + x] = 1;
      while (stack.length) {
        const [px, py] = stack.pop();
        box.count += 1;
        box.left = Math.min(box.left, px);
        box.top = Math.min(box.top, py);
        box.right = Math.max(box.right, px + 1);
        box.bottom = Math.max(box.bottom, py + 1);
        for (const [nx, ny] of [[px - 1, py], [px + 1, py], [px, py - 1], [px, py + 1]]) {
          if (nx < left || ny < top || nx >= right || ny >= bottom) continue;
          if (seen[ny * image.width + nx] || !is(nx, ny)) continue;
          seen[ny * image.width + nx] = 1;
          stack.push([nx, ny]);
        }
      }
      if (!best || box.count > best.count) best = box;
    }
  }
  return best;
}

// The image cut to `area`, its top-left corner then at (0, 0).
export function Crop(image, area) {
  const width = area.right - area.left, height = area.bottom - area.top;
  const data = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; ++y) {
    const from = ((area.top + y) * image.width + area.left) * 4;
    image.data.copy(data, y * width * 4, from, from + width * 4);
  }
  return { width, height, data };
}

// The CRC-32 of PNG chunks (ISO 3309), over `bytes`.
const kCrcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function Crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = kCrcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// `image` as the bytes of an RGB PNG (8 bits a channel, no filter).
export function EncodePng(image) {
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(Crc32(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(image.width, 0);
  ihdr.writeUInt32BE(image.height, 4);
  ihdr[8] = 8;  // bits a channel
  ihdr[9] = 2;  // RGB
  const stride = image.width * 3;
  const raw = Buffer.alloc((stride + 1) * image.height);
  for (let y = 0; y < image.height; ++y) {
    for (let x = 0; x < image.width; ++x) {
      const from = (y * image.width + x) * 4, to = y * (stride + 1) + 1 + x * 3;
      raw[to] = image.data[from];
      raw[to + 1] = image.data[from + 1];
      raw[to + 2] = image.data[from + 2];
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// `images` in a row on a background of `rgb` (0xRRGGBB), `gap` pixels
// around and between them, each `offsetTop` pixels (0 when not given)
// below the top margin.
export function SideBySide(images, { gap = 16, rgb = 0x2b2f36 } = {}) {
  const width = images.reduce((sum, i) => sum + i.width, 0) + gap * (images.length + 1);
  const height = Math.max(...images.map((i) => (i.offsetTop ?? 0) + i.height)) + 2 * gap;
  const data = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; ++i) {
    data[i * 4] = (rgb >> 16) & 0xff;
    data[i * 4 + 1] = (rgb >> 8) & 0xff;
    data[i * 4 + 2] = rgb & 0xff;
    data[i * 4 + 3] = 255;
  }
  let left = gap;
  for (const image of images) {
    const top = gap + (image.offsetTop ?? 0);
    for (let y = 0; y < image.height; ++y) {
      const from = y * image.width * 4;
      image.data.copy(data, ((top + y) * width + left) * 4, from, from + image.width * 4);
    }
    left += image.width + gap;
  }
  return { width, height, data };
}
