#!/usr/bin/python3
"""Writes one microphone icon as SVG: make_icons.py SIZE FILL OUT.svg [scalable]

The glyph is designed on a 16-unit grid (centre x = 8). For a fixed SIZE every
straight edge is snapped to that size's pixel grid, so the 16, 22, 24 and 32 px
renderings are crisp; 'scalable' keeps the exact proportions for large sizes.
A dark outline keeps the glyph readable on light panels.
"""
import sys

# The microphone on a 16-unit design grid (centre x = 8); each size snaps
# every straight edge to its own pixel grid.
def glyph(S, fill, outline, scalable=False):
    k = S / 16.0
    r = (lambda v: v * k) if scalable else (lambda v: float(round(v * k)))
    c = S / 2.0
    o = 1.0 if S <= 32 else float(round(S / 32.0))
    if scalable: o = S / 32.0
    # head: x 6..10, y 1..9
    hx0, hx1 = c - r(2), c + r(2); hy0, hy1 = r(1), r(9)
    # U: white stroke from 3..4 and 12..13 at 16 px -> outer half 5, inner half 4
    uo, ui = r(5), r(4)
    # From 20 px on the holder is at least two pixels wide: one pixel,
    # anti-aliased along its curve, reads pale grey on a light panel.
    if not scalable and S >= 20: ui = min(ui, uo - 2)
    R = (uo + ui) / 2; w = uo - ui
    uy0 = r(6); yc = r(8)
    # stem x 7..9, y to foot; foot x 5..11, y 14..15
    sx0, sx1 = c - r(1), c + r(1); fy0, fy1 = r(14), r(15)
    fx0, fx1 = c - r(3), c + r(3)
    def rect(x0, y0, x1, y1, g, rx=0):
        return '<rect x="%g" y="%g" width="%g" height="%g" rx="%g"/>' % (x0 - g, y0 - g, x1 - x0 + 2 * g, y1 - y0 + 2 * g, (rx + g) if rx else 0)
    def shapes(g, col):
        out = ['<g fill="%s">' % col]
        out.append(rect(hx0, hy0, hx1, hy1, g, (hx1 - hx0) / 2))
        out.append(rect(sx0, yc + R, sx1, fy0, g))
        out.append(rect(fx0, fy0, fx1, fy1, g, g and 0.5 * g))
        out.append('</g>')
        path = 'M %g %g L %g %g A %g %g 0 0 0 %g %g L %g %g' % (c - R, uy0 - g, c - R, yc, R, R, c + R, yc, c + R, uy0 - g)
        out.append('<path d="%s" fill="none" stroke="%s" stroke-width="%g"/>' % (path, col, w + 2 * g))
        return out
    body = shapes(o, outline) + shapes(0, fill)
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n' % (S, S, S, S)
            + '\n'.join(body) + '\n</svg>\n')

# At 16 px the strokes are single pixels: the glyph is drawn pixel by pixel
# (head 4 wide with rounded ends, the holder one pixel from it, stem, foot),
# and the outline is every pixel touching the glyph.
PIXELS_16 = (
    [(x, y) for x in range(6, 10) for y in range(1, 9) if (x, y) not in ((6, 1), (9, 1), (6, 8), (9, 8))]
    + [(3, y) for y in range(6, 10)] + [(12, y) for y in range(6, 10)]
    + [(4, 10), (11, 10)] + [(x, 11) for x in range(5, 11)]
    + [(7, 12), (8, 12)] + [(x, 13) for x in range(5, 11)]
)


def glyph16(fill, outline):
    on = set(PIXELS_16)
    ring = {(x + dx, y + dy) for (x, y) in on for dx in (-1, 0, 1) for dy in (-1, 0, 1)} - on
    rect = lambda p, col: '<rect x="%d" y="%d" width="1" height="1" fill="%s"/>' % (p[0], p[1], col)
    body = [rect(p, outline) for p in sorted(ring)] + [rect(p, fill) for p in sorted(on)]
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" shape-rendering="crispEdges">\n'
            + '\n'.join(body) + '\n</svg>\n')


if __name__ == "__main__":
    S = int(sys.argv[1]); fill = sys.argv[2]; out = sys.argv[3]
    scalable = len(sys.argv) > 4
    open(out, "w").write(glyph16(fill, "#1A1A1A") if S == 16 and not scalable else glyph(S, fill, "#1A1A1A", scalable))
