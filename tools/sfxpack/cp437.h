// Text of the archive, which is code page 437 (the PC character set), as
// UTF-8 for file names and the terminal.
#pragma once

#include <string>

// A name: bytes 80h..FFh as their glyphs, control bytes as '?'.
std::string cp437_name(const std::string& name);

// Comment text for the terminal: line feeds and tabs kept, carriage returns
// dropped, other control bytes and 80h..FFh shown as the code page's glyphs,
// so that no escape sequence from an archive reaches the terminal.
std::string cp437_text(const std::string& text);
