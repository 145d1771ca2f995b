# The gauge's picture files: the one list of them. tools/gauge-art paints them, the stage and the
# packages copy them, common/picture_files.h (made from common/picture_files.h.in) names them to
# the renderer and the painter, and the tests and benchmarks read this file. Plain
# set(NAME value...) lines only, so that other tools can read it too.

# The textures of the renderer's slots, in slot order (GaugeSlot in render/gauge.h).
set(TAVRO_SLOT_PICTURES alti_mask.txr altimeter.txr ago_mask.txr ago.txr doppi.txr cent.txr
    migl.txr dec_migl.txr neg.txr setpos.bmp setsize.bmp)
# The glyph sheet of the readouts, the no-data flag and the program's icon.
set(TAVRO_GLYPH_SHEET press.bmp)
set(TAVRO_NO_DATA_FLAG nodata.txr)
set(TAVRO_ICON plane2.ico)
# The sizes of the icon's PNG copies (icon-SIZE.png) for desktop menus and the gauge page.
set(TAVRO_PNG_ICON_SIZES 16 32 48 64 128 256)

# What a gauge's folder holds: the twelve pictures and the icon.
set(TAVRO_PICTURES ${TAVRO_SLOT_PICTURES} ${TAVRO_NO_DATA_FLAG} ${TAVRO_GLYPH_SHEET} ${TAVRO_ICON})
