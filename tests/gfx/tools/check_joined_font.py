#!/usr/bin/python3
"""Checks a joined font against its two sources.

check_joined_font.py JOINED MAIN JOIN FIRST END
Every table decompiles; the codes FIRST..END-1 that MAIN does not draw come from JOIN with its
outlines and advances rescaled (within one unit); MAIN's codes keep its glyphs and advances.
Prints "ok" or the first differences.
"""
import sys

from fontTools.ttLib import TTFont


def main():
    joined, main_path, join_path = sys.argv[1:4]
    first, end = int(sys.argv[4], 0), int(sys.argv[5], 0)
    j = TTFont(joined)
    for tag in j.keys():
        if tag != "GlyphOrder":
            j[tag]  # decompiles
    a = TTFont(main_path)
    b = TTFont(join_path)
    s = a["head"].unitsPerEm / b["head"].unitsPerEm
    jc, ac, bc = j.getBestCmap(), a.getBestCmap(), b.getBestCmap()
    jg, ag, bg = j["glyf"], a["glyf"], b["glyf"]
    bad = []
    notdef = a.getGlyphOrder()[0]
    for code, name in ac.items():
        if name == notdef:
            continue
        if code not in jc:
            bad.append("main code %x lost" % code)
            continue
        if j["hmtx"][jc[code]][0] != a["hmtx"][name][0]:
            bad.append("main code %x advance" % code)
        if code < 0x10000 and code % 97 == 0:
            x, y = jg[jc[code]], ag[name]
            if x.numberOfContours != y.numberOfContours:
                bad.append("main code %x outline" % code)
            elif x.numberOfContours > 0 and list(x.coordinates) != list(y.coordinates):
                bad.append("main code %x coordinates" % code)
    added = 0
    for code in range(first, end):
        if code in ac and ac[code] != notdef:
            continue
        if code not in bc:
            continue
        added += 1
        if code not in jc:
            bad.append("join code %x missing" % code)
            continue
        x = jg[jc[code]]
        y = bg[bc[code]]
        adv = j["hmtx"][jc[code]][0]
        if abs(adv - b["hmtx"][bc[code]][0] * s) > 1:
            bad.append("join code %x advance %d" % (code, adv))
        if x.isComposite() != y.isComposite():
            bad.append("join code %x kind" % code)
            continue
        cx, _, _ = x.getCoordinates(jg)
        cy, _, _ = y.getCoordinates(bg)
        if len(cx) != len(cy):
            bad.append("join code %x points" % code)
            continue
        for (x0, y0), (x1, y1) in zip(cx, cy):
            if abs(x0 - x1 * s) > 1.01 or abs(y0 - y1 * s) > 1.01:
                bad.append("join code %x outline" % code)
                break
    if not added:
        bad.append("nothing joined")
    print("ok" if not bad else "\n".join(bad[:20]))


main()
