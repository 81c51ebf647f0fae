#!/usr/bin/python3
"""Checks a joined font against its two sources, glyph by glyph.

check_joined_font.py JOINED MAIN JOIN FIRST END [GLYF_BYTES LOCA_FORMAT]
Every table decompiles. Each code of MAIN keeps MAIN's glyph; each code FIRST..END-1 that MAIN
does not draw has JOIN's glyph: the same contours, flags and component structure (point
numbers unchanged), coordinates, offsets and metrics rescaled to MAIN's units per em (exact
when both fonts have the same, else within one unit). With GLYF_BYTES and LOCA_FORMAT, the
glyf table has that length and head that loca format. Prints "ok" or the first differences.
"""
import sys

from fontTools.ttLib import TTFont


def close(a, b, tol):
    return abs(a - b) <= tol


# The (joined font, glyph, source font, glyph) pairs compared so far.
_compared = set()


def raw_simple(font, name):
    """The bytes of glyph NAME as the font stores them, when it has no components and is
    not unpacked yet; else None."""
    data = getattr(font["glyf"].glyphs[name], "data", None)
    if data is None or (len(data) >= 2 and int.from_bytes(data[:2], "big", signed=True) < 0):
        return None
    return data


def same_bytes(joined, source):
    """The glyph's bytes are the source's, but for up to three zero bytes of padding."""
    pad = len(joined) - len(source)
    return 0 <= pad <= 3 and joined[:len(source)] == source and not any(joined[len(source):])


def same_glyph(j, jname, src, sname, s, tol, bad, what, depth=0):
    if depth > 8:
        bad.append(what + ": components too deep")
        return
    # A glyph that many others use as a component is compared once.
    pair = (id(j), jname, id(src), sname)
    if pair in _compared:
        return
    _compared.add(pair)
    jadv, jlsb = j["hmtx"][jname]
    sadv, slsb = src["hmtx"][sname]
    if not close(jadv, sadv * s, tol):
        bad.append("%s: advance %d for %d" % (what, jadv, sadv))
    if s == 1 and tol == 0:
        # Unscaled, a glyph without components stored as the same bytes has the same
        # contours, flags and points (unpacking the tens of thousands of a large font's
        # glyphs is what would take the time): only its side bearing is left.
        jraw, sraw = raw_simple(j, jname), raw_simple(src, sname)
        if jraw is not None and sraw is not None and same_bytes(jraw, sraw):
            if not close(jlsb, slsb, tol):
                bad.append("%s: side bearing %d for %d" % (what, jlsb, slsb))
            return
    jg, sg = j["glyf"][jname], src["glyf"][sname]
    if jg.isComposite() != sg.isComposite() or jg.numberOfContours != sg.numberOfContours:
        bad.append("%s: %d contours for %d" % (what, jg.numberOfContours, sg.numberOfContours))
        return
    if jg.isComposite():
        if len(jg.components) != len(sg.components):
            bad.append("%s: %d components for %d" % (what, len(jg.components), len(sg.components)))
            return
        for k, (a, b) in enumerate(zip(jg.components, sg.components)):
            if hasattr(b, "firstPt"):
                if (getattr(a, "firstPt", None), getattr(a, "secondPt", None)) != (b.firstPt, b.secondPt):
                    bad.append("%s: component %d's point numbers" % (what, k))
            elif not hasattr(a, "x") or not close(a.x, b.x * s, tol) or not close(a.y, b.y * s, tol):
                bad.append("%s: component %d at %s for %s" % (what, k, (getattr(a, "x", None), getattr(a, "y", None)),
                                                            (b.x, b.y)))
            same_glyph(j, a.glyphName, src, b.glyphName, s, tol, bad, "%s component %d" % (what, k), depth + 1)
        return
    if not close(jlsb, slsb * s, tol):
        bad.append("%s: side bearing %d for %d" % (what, jlsb, slsb))
    if jg.numberOfContours <= 0:
        return
    if list(jg.endPtsOfContours) != list(sg.endPtsOfContours):
        bad.append(what + ": contour ends")
        return
    if [f & 1 for f in jg.flags] != [f & 1 for f in sg.flags]:
        bad.append(what + ": on-curve flags")
    # x and y of every point, one after the other
    ja, sa = jg.coordinates.array, sg.coordinates.array
    for k, (a, b) in enumerate(zip(ja, sa)):
        if not close(a, b * s, tol):
            p = k - k % 2
            bad.append("%s: point (%g, %g) for (%g, %g)" % (what, ja[p], ja[p + 1], sa[p], sa[p + 1]))
            break


def main():
    joined, main_path, join_path = sys.argv[1:4]
    first, end = int(sys.argv[4], 0), int(sys.argv[5], 0)
    j = TTFont(joined)
    for tag in j.keys():
        if tag != "GlyphOrder":
            j[tag]  # decompiles
    a, b = TTFont(main_path), TTFont(join_path)
    s = a["head"].unitsPerEm / b["head"].unitsPerEm
    tol = 0 if s == 1 else 1
    jc, ac, bc = j.getBestCmap(), a.getBestCmap(), b.getBestCmap()
    bad = []
    notdef = a.getGlyphOrder()[0]
    for code, name in sorted(ac.items()):
        if name == notdef:
            continue
        if code not in jc:
            bad.append("main code %x lost" % code)
        else:
            same_glyph(j, jc[code], a, name, 1, 0, bad, "main code %x" % code)
    added = 0
    for code, name in sorted(bc.items()):
        if not first <= code < end or (code in ac and ac[code] != notdef) or name == b.getGlyphOrder()[0]:
            continue
        added += 1
        if code not in jc:
            bad.append("join code %x missing" % code)
        else:
            same_glyph(j, jc[code], b, name, s, tol, bad, "join code %x" % code)
    if first < end and not added:
        bad.append("nothing joined")
    if len(sys.argv) > 6:
        length, fmt = int(sys.argv[6]), int(sys.argv[7])
        if j.reader.tables["glyf"].length != length or j["head"].indexToLocFormat != fmt:
            bad.append("glyf of %d bytes, loca format %d" % (j.reader.tables["glyf"].length,
                                                            j["head"].indexToLocFormat))
    print("ok" if not bad else "\n".join(bad[:20]))


main()
