// What debug_quote escapes, as ICU classes it (besides the characters it
// names itself): a code point that is not printable (a control, format,
// surrogate, private-use, unassigned, line or paragraph separator, or a space
// other than U+0020) or that extends a grapheme. Only the table's generator
// and its test use ICU for this.
#pragma once

#include <unicode/uchar.h>

namespace qm::tools {

inline bool escaped_by_icu(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != 0x20;
    default:
      return false;
  }
}

}  // namespace qm::tools
