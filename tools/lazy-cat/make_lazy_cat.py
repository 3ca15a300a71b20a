#!/usr/bin/env python3
"""Draws the idle animation, a sleeping cat swinging its tail, and writes it as GIF89a.

Usage: make_lazy_cat.py OUT.gif [--preview SHEET.png]

132 x 86 pixels, a 16-colour global table with background index 0 (black), 17 frames of 80 ms
with disposal 1 ("do not dispose"). From the second frame on only the changed rectangle is stored,
with the unchanged pixels marked transparent. Standard library only.
"""
import math
import struct
import sys
import zlib

W, H = 132, 86
FRAMES = 17
DELAY_CS = 8  # hundredths of a second
TRANSPARENT = 15

BLACK, ORANGE, STRIPE, CREAM, OUTLINE, PINK, WHITE, WHISKER = range(8)
PALETTE = [
    (0, 0, 0), (242, 140, 40), (190, 84, 16), (255, 214, 160),
    (58, 28, 8), (236, 136, 150), (255, 255, 255), (200, 200, 200),
    (40, 40, 40), (80, 80, 80), (120, 120, 120), (160, 160, 160),
    (96, 48, 16), (255, 180, 90), (255, 240, 220), (255, 0, 255),
]


class Canvas:
    def __init__(self):
        self.px = [[BLACK] * W for _ in range(H)]

    def put(self, x, y, c):
        if 0 <= x < W and 0 <= y < H:
            self.px[y][x] = c

    def shape(self, inside, fill, outline=OUTLINE):
        """Fills the pixels whose centre is inside, ringed by a one-pixel outline."""
        mask = {(x, y) for y in range(H) for x in range(W) if inside(x + 0.5, y + 0.5)}
        if outline is not None:
            for (x, y) in mask:
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                    if (x + dx, y + dy) not in mask:
                        self.put(x + dx, y + dy, outline)
        for (x, y) in mask:
            c = fill(x, y) if callable(fill) else fill
            self.put(x, y, c)


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        s1, s2, s3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)
    return inside


def tail_points(angle):
    """Centre line of the tail: from the rump, bending back a little as it goes."""
    x, y = 90.0, 66.0
    pts = [(x, y)]
    a = angle
    for _ in range(15):
        x += 2.2 * math.cos(a)
        y -= 2.2 * math.sin(a)
        a += 0.06 if angle < math.pi / 2 else -0.06
        pts.append((x, y))
    return pts


def draw_tail(cv, angle):
    pts = tail_points(angle)

    def inside(x, y):
        return any((x - px) ** 2 + (y - py) ** 2 <= 3.3 ** 2 for px, py in pts)

    def fill(x, y):
        # Nearest point along the tail decides the band: dark rings and a dark tip.
        k = min(range(len(pts)), key=lambda i: (x - pts[i][0]) ** 2 + (y - pts[i][1]) ** 2)
        return STRIPE if k >= len(pts) - 2 or k % 4 == 2 else ORANGE
    cv.shape(inside, fill)


def draw_cat(angle):
    cv = Canvas()
    draw_tail(cv, angle)

    def body_fill(x, y):
        if y >= 69:
            return CREAM
        return STRIPE if (x + 0.5 * y) % 11 < 3 and y < 66 else ORANGE
    cv.shape(ellipse(62, 63, 30, 14), body_fill)
    # Front paws stretched out before the chest, hind paw tucked under the rump.
    cv.shape(ellipse(24, 75, 9, 4), CREAM)
    cv.shape(ellipse(38, 76, 8, 4), CREAM)
    cv.shape(ellipse(80, 75, 9, 4), ORANGE)
    # Ears, then the head over them.
    cv.shape(triangle((16, 44), (18, 28), (28, 38)), ORANGE)
    cv.shape(triangle((32, 38), (42, 28), (44, 44)), ORANGE)
    cv.shape(triangle((19, 40), (20, 32), (26, 38)), PINK, None)
    cv.shape(triangle((34, 38), (41, 32), (41, 41)), PINK, None)

    def head_fill(x, y):
        if ((x - 30) / 8) ** 2 + ((y - 61) / 5.5) ** 2 <= 1.0:
            return CREAM
        if y < 46 and x in (25, 26, 30, 31, 35, 36) and y > 40 - abs(x - 30) // 3:
            return STRIPE
        return ORANGE
    cv.shape(ellipse(30, 52, 16, 13.5), head_fill)
    # Closed eyes: two small downward arcs.
    for cx in (23, 37):
        for dx in range(-3, 4):
            cv.put(cx + dx, 52 + (9 - dx * dx) // 4, OUTLINE)
    # Nose and mouth.
    for x, y in ((29, 57), (30, 57), (31, 57), (30, 58)):
        cv.put(x, y, PINK)
    for x, y in ((30, 59), (29, 60), (28, 60), (31, 60), (32, 60)):
        cv.put(x, y, OUTLINE)
    # Whiskers.
    for sign in (-1, 1):
        for k, slope in enumerate((-0.2, 0.1)):
            for t in range(9):
                x = 30 + sign * (9 + t)
                cv.put(x, round(59 + k * 2 + slope * t), WHISKER)
    return cv.px


def frames():
    out = []
    for i in range(FRAMES):
        swing = math.sin(2 * math.pi * i / FRAMES)
        out.append(draw_cat(math.radians(78 + 58 * swing)))
    return out


def lzw(indices, min_size):
    """GIF LZW: variable-width codes, least significant bit first, clear when the table fills."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    out = bytearray()
    acc = nbits = 0

    def emit(code, size):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    def fresh():
        return {(None, i): i for i in range(clear)}, clear + 2, min_size + 1

    table, next_code, size = fresh()
    emit(clear, size)
    cur = None
    for b in indices:
        key = (cur, b)
        if key in table:
            cur = table[key]
            continue
        emit(cur, size)
        if next_code < 4096:
            table[key] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear, size)
            table, next_code, size = fresh()
        cur = b
    if cur is not None:
        emit(cur, size)
    emit(end, size)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out += bytes([len(chunk)]) + chunk
    return bytes(out) + b"\0"


def image_block(left, top, w, h, indices, transparent):
    gce = struct.pack("<BBBBHBB", 0x21, 0xF9, 4, (1 << 2) | (1 if transparent else 0),
                      DELAY_CS, TRANSPARENT if transparent else 0, 0)
    desc = struct.pack("<BHHHHB", 0x2C, left, top, w, h, 0)
    return gce + desc + bytes([4]) + sub_blocks(lzw(indices, 4))


def encode(images):
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", W, H, 0x80 | (3 << 4) | 3, 0, 0)
    for r, g, b in PALETTE:
        out += bytes((r, g, b))
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    out += b"\x21\xFE" + sub_blocks(b"Lazy cat, drawn by tools/lazy-cat")
    prev = None
    for img in images:
        if prev is None:
            flat = [c for row in img for c in row]
            out += image_block(0, 0, W, H, flat, False)
        else:
            changed = [(x, y) for y in range(H) for x in range(W) if img[y][x] != prev[y][x]]
            if not changed:
                changed = [(0, 0)]
            x0, x1 = min(p[0] for p in changed), max(p[0] for p in changed)
            y0, y1 = min(p[1] for p in changed), max(p[1] for p in changed)
            flat = [img[y][x] if img[y][x] != prev[y][x] else TRANSPARENT
                    for y in range(y0, y1 + 1) for x in range(x0, x1 + 1)]
            out += image_block(x0, y0, x1 - x0 + 1, y1 - y0 + 1, flat, True)
        prev = img
    out += b"\x3B"
    return bytes(out)


def write_png(path, width, height, rgb_rows):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + bytes(row) for row in rgb_rows)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def preview(path, images, scale=3, cols=6):
    """A sheet of all frames, enlarged, with grey gaps between them."""
    rows_n = (len(images) + cols - 1) // cols
    sw, sh = cols * (W * scale + 4), rows_n * (H * scale + 4)
    sheet = [[60] * (sw * 3) for _ in range(sh)]
    for n, img in enumerate(images):
        ox, oy = (n % cols) * (W * scale + 4), (n // cols) * (H * scale + 4)
        for y in range(H * scale):
            for x in range(W * scale):
                r, g, b = PALETTE[img[y // scale][x // scale]]
                sheet[oy + y][(ox + x) * 3:(ox + x) * 3 + 3] = [r, g, b]
    write_png(path, sw, sh, sheet)


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--preview"):
        sys.stderr.write(__doc__)
        return 2
    images = frames()
    with open(argv[1], "wb") as f:
        f.write(encode(images))
    if len(argv) == 4:
        preview(argv[3], images)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
