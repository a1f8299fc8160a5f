// The escape commands each emulation knows, with the form of their parameters: the one
// table the interpreter reads to find where a command ends. A command that is not in
// the table is its escape and its code byte only.
#pragma once

#include <cstdint>
#include <span>

#include "render/page.h"

// How the parameter bytes after ESC and the code byte are laid out.
enum class escape_shape : uint8_t {
    fixed,         // `params` bytes
    nul_list,      // bytes up to and with a NUL, at most `params` of them before it
    channel_list,  // one channel byte, then as nul_list
    page_length,   // n; when n is NUL, one more byte (inches)
    bit_image,     // m nL nH, then nL + 256 nH columns of mode m
    bit_image_k,   // nL nH, then the columns of the mode the code byte is assigned to
    nine_dot,      // m nL nH, then two bytes a column
    length16,      // `params` bytes, then nL nH, then that many bytes
    raster,        // c v h m nL nH, then m rows, run-length coded when c is 1
    download,      // NUL n m, then the characters n to m
    print_count,   // nL nH, then that many bytes printed as characters
    print_one,     // one byte printed as a character
};

enum escape_family : uint8_t { FAMILY_FX = 1, FAMILY_LQ = 2, FAMILY_IBM = 4 };

struct escape_command {
    uint8_t code;
    escape_shape shape;
    uint8_t params;
    uint8_t families;  // escape_family bits
    const char* what;
};

// Every command of every emulation.
std::span<const escape_command> escape_commands();
// The command ESC `code` in `e`, or nullptr when it has none.
const escape_command* escape_find(render_emulation e, uint8_t code);
// The bytes a column takes in a bit-image mode, 0 for a mode there is not.
int escape_column_bytes(render_emulation e, int mode);
