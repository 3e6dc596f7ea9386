/*
 * Turns HOCON text into tokens one at a time: Scan skips line breaks and comments, stamps the line
 * and column where a token starts and returns a token whose text is a view into the source.
 * Characters are decoded from UTF-8 by Decode, Peek and Next let the parser read raw characters
 * between tokens, and every advance goes through Consume, which keeps pos_, line_ and column_ in
 * step. Malformed bytes decode to U+FFFD and advance by one byte, so scanning never fails.
 * Numbers, quoted and raw texts are only delimited here, not converted.
 */
#include "common/hocon/scanner.h"

#include <locale.h>
#include <wctype.h>

namespace vireth::common::hocon::internal {
namespace {

// U+FFFD, returned for every byte sequence Decode cannot read.
constexpr int32_t kRuneError = 0xFFFD;

locale_t UnicodeLocale() {
  // Built once; classification of letters beyond ASCII needs a UTF-8 locale.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool IsLetter(int32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == kRuneError) return false;
  locale_t loc = UnicodeLocale();
  // Without the locale, every non-ASCII code point except kRuneError counts as a letter, so such
  // identifiers still scan as one token.
  if (loc == static_cast<locale_t>(nullptr)) return true;
  return iswalpha_l(static_cast<wint_t>(c), loc) != 0;
}

bool IsDecimal(int32_t c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(int32_t c) {
  return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Setting bit 0x20 folds ASCII capitals: 'X' (0x58) becomes 'x' (0x78); kEofChar (-1) stays -1 and
// matches no letter.
int32_t Lower(int32_t c) { return c | 0x20; }

}  // namespace

bool IsIdentStart(int32_t c) { return c == '_' || c == '-' || IsLetter(c); }

bool IsIdentPart(int32_t c) {
  // Digits may follow but not start an identifier; '-' may do both, so "-5" scans as one
  // identifier.
  if (c < 0x80) return IsIdentStart(c) || IsDecimal(c);
  return IsLetter(c);
}

// pos_ is set directly, so column_ stays 1 for the first real character.
Scanner::Scanner(std::string_view src) : src_(src) {
  // A byte-order mark at the very start is no part of the text.
  if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

// Returns the code point at byte at and sets its width; any malformed sequence gives kRuneError
// with width 1, so callers move one byte on. Example: C3 A9 gives len 2, cp 0x03, then (0x03 << 6)
// | 0x29 = 0xE9, width 2. Requires at < size.
int32_t Scanner::Decode(size_t at, size_t* width) const {
  const auto* s = reinterpret_cast<const unsigned char*>(src_.data());
  size_t n = src_.size();
  unsigned char b0 = s[at];
  *width = 1;
  if (b0 < 0x80) return b0;
  int len;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (at + static_cast<size_t>(len) > n) return kRuneError;
  for (int i = 1; i < len; ++i) {
    unsigned char b = s[at + static_cast<size_t>(i)];
    if ((b & 0xC0) != 0x80) return kRuneError;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 AF gives 0x2F, below min 0x80), values past U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kRuneError;
  *width = static_cast<size_t>(len);
  return cp;
}

int32_t Scanner::Peek() const {
  if (pos_ >= src_.size()) return kEofChar;
  size_t w;
  return Decode(pos_, &w);
}

// Columns count characters: a two-byte é moves pos_ by 2 but column_ by 1. Only '\n' starts a new
// line; '\r' counts as a column.
void Scanner::Consume() {
  if (pos_ >= src_.size()) return;
  char c = src_[pos_];
  size_t w = 1;
  if (static_cast<unsigned char>(c) >= 0x80) Decode(pos_, &w);
  pos_ += w;
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
}

int32_t Scanner::Next() {
  int32_t c = Peek();
  Consume();
  return c;
}

// Stops after the closing quote, after the line break, or at the end of input. For the text a\"b"
// the backslash takes the inner quote, so the literal ends at the last one.
void Scanner::ScanQuoted(char quote) {
  // The opening quote is consumed. A backslash keeps the next character in
  // the literal unless that ends the line.
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == quote) {
      Consume();
      return;
    }
    if (c == '\n') {
      Consume();  // an unterminated literal ends with its line
      return;
    }
    Consume();
    if (c == '\\' && pos_ < src_.size() && src_[pos_] != '\n') Consume();
  }
}

// A lone leading 0 selects octal, and bases up to 10 accept any decimal digit, so "09" scans
// whole; only base 16 takes letters, hence "0x1e" stays kInt because its e is a hex digit.
void Scanner::ScanNumber(bool seen_dot, TokenKind* kind) {
  int base = 10;
  char prefix = 0;
  auto digits = [&] {
    while (true) {
      int32_t c = Peek();
      bool ok = c == '_' || (base <= 10 ? IsDecimal(c) : IsHexDigit(c));
      if (!ok) return;
      Consume();
    }
  };
  *kind = TokenKind::kInt;
  if (!seen_dot) {
    if (Peek() == '0') {
      Consume();
      switch (Lower(Peek())) {
        case 'x':
          Consume();
          base = 16, prefix = 'x';
          break;
        case 'o':
          Consume();
          base = 8, prefix = 'o';
          break;
        case 'b':
          Consume();
          base = 2, prefix = 'b';
          break;
        default:
          base = 8, prefix = '0';
          break;
      }
    }
    digits();
    if (Peek() == '.') {
      Consume();
      seen_dot = true;
    }
  }
  if (seen_dot) {
    *kind = TokenKind::kFloat;
    digits();
  }
  int32_t e = Peek();
  // e >= 0 keeps kEofChar out; base returns to 10 so exponent digits are decimal: "1.5e-3" reads
  // 1, the dot, 5, then e, - and 3 as kFloat.
  if (e >= 0 && (Lower(e) == 'e' || Lower(e) == 'p')) {
    Consume();
    *kind = TokenKind::kFloat;
    if (Peek() == '+' || Peek() == '-') Consume();
    base = 10;
    digits();
  }
  (void)prefix;
}

// Each round skips line breaks, stamps the start position, then reads one token; comments end the
// round with continue so they never surface. Spaces and tabs reach the default case and come out
// as one-character kOther tokens.
Token Scanner::Scan() {
  while (true) {
    while (pos_ < src_.size() && (src_[pos_] == '\n' || src_[pos_] == '\r')) Consume();
    Token tok;
    tok.line = line_;
    tok.column = column_;
    size_t start = pos_;
    if (pos_ >= src_.size()) {
      tok.kind = TokenKind::kEof;
      // An empty view at the very end of the source, not a null one.
      tok.text = std::string_view(src_.data() + src_.size(), 0);
      return tok;
    }
    int32_t c = Peek();
    if (IsIdentStart(c)) {
      Consume();
      while (IsIdentPart(Peek())) Consume();
      tok.kind = TokenKind::kIdent;
    } else if (IsDecimal(c)) {
      ScanNumber(false, &tok.kind);
    } else {
      tok.kind = TokenKind::kOther;
      Consume();
      switch (c) {
        case '"':
          ScanQuoted('"');
          tok.kind = TokenKind::kString;
          break;
        case '\'':
          ScanQuoted('\'');
          tok.kind = TokenKind::kChar;
          break;
        case '.':
          // ".5" scans as a float; a lone dot stays kOther.
          if (IsDecimal(Peek())) ScanNumber(true, &tok.kind);
          break;
        case '/':
          if (Peek() == '/') {
            while (pos_ < src_.size() && src_[pos_] != '\n') Consume();
            continue;
          }
          if (Peek() == '*') {
            Consume();
            // An unclosed block comment swallows the rest of the input; the next round then
            // returns kEof.
            while (pos_ < src_.size()) {
              if (src_[pos_] == '*' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
                Consume();
                Consume();
                break;
              }
              Consume();
            }
            continue;
          }
          break;
        case '`':
          // No escapes: the raw text runs to the next back quote or to the end of input.
          while (pos_ < src_.size()) {
            char r = src_[pos_];
            Consume();
            if (r == '`') break;
          }
          tok.kind = TokenKind::kRawString;
          break;
        default:
          break;
      }
    }
    // The text includes any quotes or back quotes that delimit the token.
    tok.text = src_.substr(start, pos_ - start);
    return tok;
  }
}

}  // namespace vireth::common::hocon::internal
