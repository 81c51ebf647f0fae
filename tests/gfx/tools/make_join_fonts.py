#!/usr/bin/python3
"""Small TrueType fonts for the tests of the font join, written into DIR.

make_join_fonts.py DIR

  main-1000.ttf        1000 units per em: "A" to "D" (simple glyphs), "E" a composite of "A"
  join-1000.ttf        1000 units per em: "A", and "a" to "f": simple glyphs with short,
                       long, repeated and zero deltas, "g" to "i" composites
  join-2048.ttf        2048 units per em: "a" to "f" as above, "g" a composite with negative
                       byte offsets, "h" one placed by point numbers, "i" one of both kinds
  glyf-131070.ttf      "A" to "E" whose glyph data comes to 131,070 bytes with .notdef
  glyf-131072.ttf      the same, 131,072 bytes
  big-format4.ttf      33,000 glyphs; a format-4 map only, of U+E000..U+E03F to glyphs
                       32,740..32,803 (a delta that wraps) and U+E100..U+E10F to glyphs
                       32,900 down to 32,885 (a glyph id array)
  cmap6.ttf            main-1000.ttf with a format-6 map only
  hmetrics0.ttf        main-1000.ttf with no long horizontal metric
  loca-falling.ttf     main-1000.ttf with one loca offset below the one before it
  cycle.ttf            join-1000.ttf whose composites "g" and "h" name each other
  group-all.ttf        main-1000.ttf with a format-12 map of one group 0..0xFFFFFFFF
"""
import logging
import os
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables import ttProgram
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable
from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphComponent

logging.getLogger("fontTools").setLevel(logging.ERROR)


def box(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()
    return pen.glyph()


def shapes(k):
    """Simple glyphs whose deltas take every form: one byte either way, two bytes, zero
    (a repeated flag), curves with off-curve points, two contours."""
    pen = TTGlyphPen(None)
    if k == 0:
        pen.moveTo((10, -200))
        pen.lineTo((10, 700))
        pen.lineTo((600, 700))
        pen.lineTo((600, -200))
        pen.closePath()
    elif k == 1:
        pen.moveTo((50, 0))
        for i in range(1, 12):  # a run of equal flags
            pen.lineTo((50 + 40 * i, 0 if i % 2 else 30))
        pen.lineTo((600, 500))
        pen.closePath()
    elif k == 2:
        pen.moveTo((100, 100))
        pen.qCurveTo((100, 600), (500, 600))
        pen.qCurveTo((900, 600), (900, 100))
        pen.closePath()
        pen.moveTo((300, 200))
        pen.lineTo((300, 300))
        pen.lineTo((400, 300))
        pen.closePath()
    elif k == 3:
        pen.moveTo((-120, -150))
        pen.lineTo((-100, 900))
        pen.lineTo((1500, 880))
        pen.closePath()
    elif k == 4:
        pen.moveTo((0, 0))
        pen.lineTo((0, 1))
        pen.lineTo((1, 1))
        pen.closePath()
    else:
        pen.moveTo((200, 0))
        pen.lineTo((200, 255))
        pen.lineTo((455, 255))
        pen.lineTo((455, -1))
        pen.closePath()
    return pen.glyph()


def component(name, x=None, y=None, points=None):
    c = GlyphComponent()
    c.glyphName = name
    c.flags = 0
    if points:
        c.firstPt, c.secondPt = points
    else:
        c.x, c.y = x, y
    return c


def composite(*components):
    g = Glyph()
    g.numberOfContours = -1
    g.components = list(components)
    return g


def build(path, upem, glyphs, cmap, advances=None, padding=None, instructions=None):
    names = list(glyphs)
    fb = FontBuilder(upem, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap(cmap)
    for name, data in (instructions or {}).items():
        glyphs[name].program = ttProgram.Program()
        glyphs[name].program.fromBytecode(data)
    fb.setupGlyf(glyphs)
    glyf = fb.font["glyf"]
    metrics = {}
    for i, name in enumerate(names):
        g = glyf[name]
        g.recalcBounds(glyf)
        adv = (advances or {}).get(name, upem // 2 + 10 * (i % 50))
        metrics[name] = (adv, getattr(g, "xMin", 0))
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=upem * 8 // 10, descent=-upem // 5)
    fb.setupNameTable({"familyName": "Join Test", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    if padding is not None:
        glyf.padding = padding
    fb.save(path)


def tables(data):
    """The table directory of a font file: tag -> (offset, length)."""
    count = struct.unpack(">H", data[4:6])[0]
    out = {}
    for i in range(count):
        tag, _, off, length = struct.unpack(">4sLLL", data[12 + 16 * i:28 + 16 * i])
        out[tag.decode()] = (off, length)
    return out


def patched(src, dst, fn):
    data = bytearray(open(src, "rb").read())
    fn(data, tables(data))
    open(dst, "wb").write(data)


def glyph_at(data, t, gid):
    """Offset in the file of glyph gid's data (long or short loca)."""
    head, _ = t["head"]
    long_loca = struct.unpack(">h", data[head + 50:head + 52])[0]
    loca, _ = t["loca"]
    glyf, _ = t["glyf"]
    if long_loca:
        return glyf + struct.unpack(">L", data[loca + 4 * gid:loca + 4 * gid + 4])[0]
    return glyf + 2 * struct.unpack(">H", data[loca + 2 * gid:loca + 2 * gid + 2])[0]


def main():
    out = sys.argv[1]
    p = lambda name: os.path.join(out, name)

    # The main font.
    main_glyphs = {".notdef": Glyph(), "A": box(50, 0, 450, 700), "B": shapes(2), "C": shapes(3), "D": shapes(5),
                   "E": composite(component("A", 10, -20))}
    main_cmap = {0x41: "A", 0x42: "B", 0x43: "C", 0x44: "D", 0x45: "E"}
    build(p("main-1000.ttf"), 1000, dict(main_glyphs), main_cmap)

    # Join fonts: simple glyphs of every kind, composites.
    for upem in (1000, 2048):
        f = upem / 1000
        glyphs = {".notdef": Glyph(), "A": box(0, 0, 100, 100)}
        cmap = {0x41: "A"}
        for k in range(6):
            g = shapes(k)
            g.coordinates.scale((f, f)) if upem != 1000 else None
            glyphs["s%d" % k] = g
            cmap[0x61 + k] = "s%d" % k
        glyphs["g"] = composite(component("s0", -20, -5), component("s5", -128, 127))  # bytes, negative
        glyphs["h"] = composite(component("s2"), component("s4", points=(1, 2)))  # point numbers
        glyphs["i"] = composite(component("s1", -300, 40), component("s5", points=(3, 0)), component("g", 7, -7))
        glyphs["h"].components[0].x, glyphs["h"].components[0].y = 0, 0
        cmap.update({0x67: "g", 0x68: "h", 0x69: "i"})
        build(p("join-%d.ttf" % upem), upem, glyphs, cmap)

    # Glyph data of exactly 131,070 and 131,072 bytes: five glyphs padded with instructions.
    for total in (131070, 131072):
        letters = "ABCDE"
        glyphs = {".notdef": Glyph()}
        glyphs.update({c: box(0, 0, 10 * (i + 1), 10) for i, c in enumerate(letters)})
        probe = box(0, 0, 10, 10)
        probe.program = ttProgram.Program()
        probe.program.fromBytecode(b"")
        bare = len(probe.compile(None))
        share = (total // len(letters)) & ~1
        sizes = [share] * (len(letters) - 1) + [total - share * (len(letters) - 1)]
        instructions = {c: b"\x00" * (size - bare) for c, size in zip(letters, sizes)}
        build(p("glyf-%d.ttf" % total), 1000, glyphs, {ord(c): c for c in letters}, padding=0,
              instructions=instructions)
        glyf = TTFont(p("glyf-%d.ttf" % total)).reader.tables["glyf"].length
        assert glyf == total, (glyf, total)

    # More than 32,768 glyphs mapped by format 4 alone.
    names = [".notdef"] + ["g%d" % i for i in range(1, 33000)]
    glyphs = {n: Glyph() for n in names}
    cmap = {}
    for k in range(64):
        gid = 32740 + k
        glyphs[names[gid]] = box(0, 0, 10 + k, 20 + k)
        cmap[0xE000 + k] = names[gid]
    for k in range(16):
        gid = 32900 - k
        glyphs[names[gid]] = box(5, 5, 100 + k, 200)
        cmap[0xE100 + k] = names[gid]
    build(p("big-format4.ttf"), 1000, glyphs, cmap)
    big = TTFont(p("big-format4.ttf"))
    assert {t.format for t in big["cmap"].tables} == {4}

    # A format-6 map only.
    f = TTFont(p("main-1000.ttf"))
    sub = CmapSubtable.newSubtable(6)
    sub.platformID, sub.platEncID, sub.language = 3, 1, 0
    sub.cmap = dict(main_cmap)
    f["cmap"] = newTable("cmap")
    f["cmap"].tableVersion = 0
    f["cmap"].tables = [sub]
    f.save(p("cmap6.ttf"))

    # Malformed by hand.
    patched(p("main-1000.ttf"), p("hmetrics0.ttf"), lambda d, t: d.__setitem__(slice(t["hhea"][0] + 34, t["hhea"][0] + 36), b"\0\0"))

    def falling(d, t):
        head = t["head"][0]
        assert struct.unpack(">h", d[head + 50:head + 52])[0] == 0
        loca = t["loca"][0]
        second = struct.unpack(">H", d[loca + 4:loca + 6])[0]
        d[loca + 6:loca + 8] = struct.pack(">H", second - 1)  # glyph 2 starts before glyph 1
    patched(p("main-1000.ttf"), p("loca-falling.ttf"), falling)

    def cycle(d, t):
        font = TTFont(p("join-1000.ttf"))
        g, h = font.getGlyphID("g"), font.getGlyphID("h")
        at = glyph_at(d, t, g)
        d[at + 12:at + 14] = struct.pack(">H", h)  # g's first component is h
        at = glyph_at(d, t, h)
        d[at + 12:at + 14] = struct.pack(">H", g)  # h's first component is g
    patched(p("join-1000.ttf"), p("cycle.ttf"), cycle)

    def group_all(d, t):
        cmap = t["cmap"][0]
        off = cmap + 4
        # The first map becomes a format-12 one of one group 0..0xFFFFFFFF to glyph 1 (it is
        # long enough: main-1000's maps are format 4 with five codes).
        sub = cmap + struct.unpack(">L", d[off + 4:off + 8])[0]
        d[sub:sub + 28] = struct.pack(">HHLLLLLL", 12, 0, 28, 0, 1, 0, 0xFFFFFFFF, 1)
        d[cmap + 2:cmap + 4] = struct.pack(">H", 1)
    patched(p("main-1000.ttf"), p("group-all.ttf"), group_all)


main()
