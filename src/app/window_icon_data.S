/* The window's icon as PNG files (desktop/icons/), linked into the binary so
   the X11 window shows Lumenvale's icon without reading any file.
   LV_ICON_16_FILE and the others are quoted paths from CMake. */
        .section .rodata.lv_icon, "a"

#define LV_ICON(size, file)             \
        .balign 16;                     \
        .global lv_icon_##size##_data;  \
        .type lv_icon_##size##_data, @object; \
lv_icon_##size##_data:                  \
        .incbin file;                   \
        .global lv_icon_##size##_end;   \
lv_icon_##size##_end:

LV_ICON(16, LV_ICON_16_FILE)
LV_ICON(32, LV_ICON_32_FILE)
LV_ICON(48, LV_ICON_48_FILE)
LV_ICON(64, LV_ICON_64_FILE)
LV_ICON(128, LV_ICON_128_FILE)

        .section .note.GNU-stack, "", @progbits
