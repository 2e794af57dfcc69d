/* The two TrueType faces the window draws with, linked into the binary so
   the program never depends on the fonts installed on the user's machine.
   LV_FONT_REGULAR_FILE / LV_FONT_BOLD_FILE are quoted paths from CMake. */
        .section .rodata.lv_fonts, "a"

        .balign 16
        .global lv_font_regular_data
        .type lv_font_regular_data, @object
lv_font_regular_data:
        .incbin LV_FONT_REGULAR_FILE
        .global lv_font_regular_end
lv_font_regular_end:

        .balign 16
        .global lv_font_bold_data
        .type lv_font_bold_data, @object
lv_font_bold_data:
        .incbin LV_FONT_BOLD_FILE
        .global lv_font_bold_end
lv_font_bold_end:

        .section .note.GNU-stack, "", @progbits
