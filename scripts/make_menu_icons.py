#!/usr/bin/python3
"""Writes one menu icon as SVG: make_menu_icons.py NAME SIZE OUT.svg

NAME is record, ai, recent, settings, key or quit. The glyphs are drawn on a
16-unit grid in the tray icon's style: a flat fill with a dark outline one
pixel wide at every size, so they read on light and dark menus alike.
"""
import math
import sys

OUTLINE = "#1A1A1A"


def star(cx, cy, r, waist):
    """A four-pointed sparkle: points at distance r, its sides drawn in to
    `waist` (a fraction of r) at the middle."""
    k = r * waist
    pts = [(cx, cy - r), (cx + r, cy), (cx, cy + r), (cx - r, cy)]
    ctl = [(cx + k, cy - k), (cx + k, cy + k), (cx - k, cy + k), (cx - k, cy - k)]
    d = "M %g %g" % pts[0]
    for i in range(4):
        c = ctl[i]
        p = pts[(i + 1) % 4]
        d += " C %g %g %g %g %g %g" % (c[0], c[1], c[0], c[1], p[0], p[1])
    return d + " Z"


def gear(cx, cy, r_out, r_in, teeth, hole):
    pts = []
    step = 2 * math.pi / teeth
    for i in range(teeth):
        a = i * step - math.pi / 2
        for da, r in ((-0.30, r_in), (-0.17, r_out), (0.17, r_out), (0.30, r_in)):
            pts.append((cx + r * math.cos(a + da * step * 1.6), cy + r * math.sin(a + da * step * 1.6)))
    d = "M " + " L ".join("%.3f %.3f" % p for p in pts) + " Z"
    d += " M %g %g A %g %g 0 1 0 %g %g A %g %g 0 1 0 %g %g Z" % (
        cx + hole, cy, hole, hole, cx - hole, cy, hole, hole, cx + hole, cy)
    return d


def circle(cx, cy, r):
    return "M %g %g A %g %g 0 1 0 %g %g A %g %g 0 1 0 %g %g Z" % (cx + r, cy, r, r, cx - r, cy, r, r, cx + r, cy)


# Each glyph: a list of (kind, data, fill or stroke colour, stroke width in units).
GLYPHS = {
    "record": [("fill", circle(8, 8, 5), "#E5484D", 0)],
    "ai": [("fill", star(6.5, 9.5, 5.8, 0.22), "#0169FC", 0),
           ("fill", star(12.6, 3.4, 2.9, 0.22), "#0169FC", 0)],
    "recent": [("fill", circle(8, 8, 6.2), "#FFFFFF", 0),
               ("line", "M 8 4.2 L 8 8.4 L 11 8.4", OUTLINE, 1.4)],
    "settings": [("fill", gear(8, 8, 7, 5, 8, 2.2), "#FFFFFF", 0)],
    "key": [("fill", circle(4.6, 8, 3.6) + " " + circle(4.2, 8, 1.3), "#F5B700", 0),
            ("fill", "M 7.6 6.9 L 15 6.9 L 15 9.1 L 14.2 9.1 L 14.2 11.4 L 12.4 11.4 L 12.4 9.1 "
                     "L 11.4 9.1 L 11.4 10.8 L 9.8 10.8 L 9.8 9.1 L 7.6 9.1 Z", "#F5B700", 0)],
    "quit": [("stroke", "M 4.8 4.6 A 5 5 0 1 0 11.2 4.6", "#FFFFFF", 2.0),
             ("stroke", "M 8 2 L 8 8", "#FFFFFF", 2.0)],
}


def svg(name, S):
    px = 16.0 / S  # one pixel in units
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 16 16">' % (S, S)]
    parts = GLYPHS[name]
    # Outlines first, one pixel around every shape, then the shapes.
    for kind, d, col, w in parts:
        if kind == "fill":
            out.append('<path d="%s" fill="%s" fill-rule="evenodd" stroke="%s" stroke-width="%g" stroke-linejoin="round"/>'
                       % (d, OUTLINE, OUTLINE, 2 * px))
        elif kind == "stroke":
            out.append('<path d="%s" fill="none" stroke="%s" stroke-width="%g" stroke-linecap="round"/>'
                       % (d, OUTLINE, w + 2 * px))
    for kind, d, col, w in parts:
        if kind == "fill":
            out.append('<path d="%s" fill="%s" fill-rule="evenodd"/>' % (d, col))
        else:
            out.append('<path d="%s" fill="none" stroke="%s" stroke-width="%g" stroke-linecap="round"/>'
                       % (d, col, w))
    out.append("</svg>")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    name, S, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    open(path, "w").write(svg(name, S))
