/*
 * ASCII-only case folding, used both for comparing texts and for lowering them.
 */
#include "common/utils/strings.h"

namespace vireth::common::utils {

namespace {

// Only 'A' to 'Z' change, so bytes of multibyte UTF-8 text pass through untouched.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Texts of different lengths are unequal before any byte is compared.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

}  // namespace vireth::common::utils
