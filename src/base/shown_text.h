// Text from outside the tool, a list's bytes or a file's name, as it is safe
// to show on a terminal and in a line that a script reads, and otherwise as
// it was typed.
//
// Shown as itself: printable ASCII, and each character of valid UTF-8 that a
// terminal prints, so that `C:\Users\Müller\fehlt.txt` reads as typed.
//
// Shown as \xNN, byte by byte (NN two upper-case hex digits):
//  - control bytes, 00 to 1F and 7F;
//  - every byte that is not part of valid UTF-8: a stray continuation byte,
//    a sequence cut short, an overlong form, a surrogate, or beyond U+10FFFF;
//  - each byte of a character that acts on a terminal or makes text look
//    other than it is: the C1 controls U+0080 to U+009F, the line and
//    paragraph separators U+2028 and U+2029, the marks, embeddings,
//    overrides and isolates of bidirectional text (U+061C, U+200E, U+200F,
//    U+202A to U+202E, U+2066 to U+2069), invisible and zero-width
//    characters (U+00AD, U+034F, U+115F, U+1160, U+180E, U+200B to U+200D,
//    U+2060 to U+2064, U+206A to U+206F, U+3164, U+FEFF, U+FFA0, U+FFF9 to
//    U+FFFB, U+E0000 to U+E007F), and the noncharacters (U+FDD0 to U+FDEF
//    and the last two of every plane);
//  - a backslash that is followed by `x` and two hex digits, as \x5C, so
//    that nothing typed reads like an escape. Any other backslash is itself,
//    the separator of every Windows path among them.
//
// So \xNN is the only escape, on every system: a line feed or an escape
// sequence in a name can neither split a line nor reach the terminal, and
// replacing each \xNN in the shown text by the byte NN gives back the bytes
// exactly.
//
// Text of old DOS files holds its accented letters in a code page. Where
// one is given, each byte that is not part of valid UTF-8 is shown as the
// character it stands for there, unless the code page has none for it or it
// is one of those above that are shown as \xNN.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/code_page.h"

// How many columns of a terminal `text` takes once shown: an escape four, a
// character as terminals mostly show it, 0 for a combining mark and 2 for
// a wide East Asian character or emoji. Near enough to line up columns.
std::size_t shown_width(std::string_view text, const CodePage* code_page = nullptr);

// Appends `text` as it is shown.
void append_shown(std::string_view text, std::string& out, const CodePage* code_page = nullptr);

// Appends `text` in UTF-8: its valid UTF-8 as it stands, and each other byte
// as the character it stands for in `code_page`, or as it stands where the
// code page has none. Nothing is escaped.
void append_in_utf8(std::string_view text, const CodePage& code_page, std::string& out);
