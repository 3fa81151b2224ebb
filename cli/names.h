// File names and messages made safe to print: a name may hold any byte but
// '/' and NUL, and printed raw, an escape or a newline in it would move the
// cursor, recolour the terminal or forge a line of output.
#ifndef EPSFILTER_CLI_NAMES_H
#define EPSFILTER_CLI_NAMES_H

#include <string>

namespace cli {

// `text` with every byte that is not printable escaped as `ls -b` does:
// \n \t \r \a \b \f \v for those controls, \ooo (three octal digits) for
// other controls, DEL, the C1 controls and bytes that are not UTF-8, and a
// doubled backslash for a backslash.  Valid UTF-8 above U+009F stays as it is.
std::string printable(const std::string& text);

// True if `text` is valid UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool isUtf8(const std::string& text);

// `text` as UTF-8 with every byte that is not part of a valid sequence
// replaced by U+FFFD, the replacement character.
std::string utf8Replaced(const std::string& text);

}  // namespace cli

#endif
