#!/usr/bin/python3
"""A TrueType font whose glyphs of "A" to "F" also come as one-bit embedded
bitmaps (EBLC/EBDT) at PPEM pixels per em: each a solid box BOX pixels wide and
high standing on the baseline, with an advance of BOX + 2 pixels.

make_bitmap_font.py SOURCE.ttf OUT.ttf PPEM BOX
"""
import logging
import sys
import tempfile

from fontTools import subset
from fontTools.ttLib import TTFont

source, out, ppem, box = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

logging.getLogger("fontTools").setLevel(logging.ERROR)  # tables it drops are no news here
options = subset.Options()
options.hinting = False
font = TTFont(source)
subsetter = subset.Subsetter(options)
subsetter.populate(unicodes=range(ord("A"), ord("F") + 1))
subsetter.subset(font)
names = [font.getBestCmap()[c] for c in range(ord("A"), ord("F") + 1)]
ids = sorted(font.getGlyphID(n) for n in names)
assert ids == list(range(ids[0], ids[0] + len(ids))), ids

line = "".join(f"<{m} value=\"{v}\"/>" for m, v in (
    ("ascender", box), ("descender", 0), ("widthMax", box + 2), ("caretSlopeNumerator", 1),
    ("caretSlopeDenominator", 0), ("caretOffset", 0), ("minOriginSB", 0), ("minAdvanceSB", 2),
    ("maxBeforeBL", box), ("minAfterBL", 0), ("pad1", 0), ("pad2", 0)))
row = "1" * box
glyphs = "".join(
    f"""<ebdt_bitmap_format_1 name="{font.getGlyphName(g)}">
      <SmallGlyphMetrics><height value="{box}"/><width value="{box}"/><BearingX value="0"/>
        <BearingY value="{box}"/><Advance value="{box + 2}"/></SmallGlyphMetrics>
      <bitwiseimagedata bitDepth="1" width="{box}" height="{box}">{"".join(f'<row value="{row}"/>' for _ in range(box))}
      </bitwiseimagedata>
    </ebdt_bitmap_format_1>""" for g in ids)
locs = "".join(f'<glyphLoc name="{font.getGlyphName(g)}"/>' for g in ids)
xml = f"""<?xml version="1.0" encoding="UTF-8"?>
<ttFont>
  <EBDT><header version="2.0"/><strikedata index="0">{glyphs}</strikedata></EBDT>
  <EBLC><header version="2.0"/>
    <strike index="0">
      <bitmapSizeTable>
        <sbitLineMetrics direction="hori">{line}</sbitLineMetrics>
        <sbitLineMetrics direction="vert">{line}</sbitLineMetrics>
        <colorRef value="0"/><startGlyphIndex value="{ids[0]}"/><endGlyphIndex value="{ids[-1]}"/>
        <ppemX value="{ppem}"/><ppemY value="{ppem}"/><bitDepth value="1"/><flags value="1"/>
      </bitmapSizeTable>
      <eblc_index_sub_table_1 imageFormat="1" firstGlyphIndex="{ids[0]}" lastGlyphIndex="{ids[-1]}">{locs}
      </eblc_index_sub_table_1>
    </strike>
  </EBLC>
</ttFont>
"""
with tempfile.NamedTemporaryFile("w", suffix=".ttx") as f:
    f.write(xml)
    f.flush()
    font.importXML(f.name)
font.save(out)
