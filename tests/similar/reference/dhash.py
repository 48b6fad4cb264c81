#!/usr/bin/env python3
"""A second, independent difference hash for the golden values of
tests/similar/dhash_test.cpp.

It builds the same pictures from the same formulas, straight from the
numbers (no PNG file, no decoder), premultiplies and hashes them the slow,
obvious way, and prints one line per picture. Run it after changing a
formula and copy the values into the test.
"""


def rgba8(r, g, b, a):
    return (r * 257, g * 257, b * 257, a * 257)


PICTURES = {
    # name: (width, height, pixel(x, y) -> straight RGBA with 16-bit samples)
    "rgba8_37x23": (37, 23, lambda x, y: rgba8((x * 7 + y * 13) % 256, (x * x + 3 * y) % 256, (x * y) % 256,
                                               255 - (x * 5 + y * 3) % 200)),
    "rgb8_100x75": (100, 75, lambda x, y: rgba8((x * 3 + y) % 256, (x * y // 7) % 256, (250 - x - y) % 256, 255)),
    "rgba16_13x5": (13, 5, lambda x, y: ((x * 5003 + y * 7919) % 65536, (x * y * 1237) % 65536, (x * 31337) % 65536,
                                         65535 - (x * y * 997) % 40000)),
    "ga8_5x3": (5, 3, lambda x, y: rgba8(x * 50 + y * 20, x * 50 + y * 20, x * 50 + y * 20, ((x + y) * 60) % 256)),
}


def grey(px):
    r, g, b, a = px
    r, g, b = (c * a // 65535 for c in (r, g, b))
    return (19595 * r + 38470 * g + 7471 * b + 32768) >> 24


def dhash(w, h, pixel):
    def cells(n, parts):
        out = []
        for i in range(parts):
            lo = i * n // parts
            out.append(range(lo, max((i + 1) * n // parts, lo + 1)))
        return out

    grid = []
    for rows in cells(h, 8):
        line = []
        for cols in cells(w, 9):
            values = [grey(pixel(x, y)) for y in rows for x in cols]
            line.append(sum(values) // len(values))
        grid.append(line)
    bits = "".join("1" if line[i] < line[i + 1] else "0" for line in grid for i in range(8))
    return int(bits, 2)


if __name__ == "__main__":
    for name, (w, h, pixel) in PICTURES.items():
        print(f"{name} 0x{dhash(w, h, pixel):016x}")
