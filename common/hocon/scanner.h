#pragma once

// The tokenizer of the HOCON reader. It skips line breaks and "//" and "/*"
// comments between tokens but hands out every space and tab as a token of its
// own; it never fails: what it cannot read it passes on as it stands.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vireth::common::hocon::internal {

enum class TokenKind : uint8_t {
  kEof,
  kIdent,      // a letter, "_" or "-", then letters, digits, "_" and "-"
  kInt,        // decimal digits (base prefixes and "_" are taken too)
  kFloat,      // a number with a fraction or an exponent
  kChar,       // text between single quotes
  kString,     // text between double quotes, or up to the end of its line
  kRawString,  // text between back quotes
  kOther,      // any other single character
};

struct Token {
  TokenKind kind = TokenKind::kEof;
  std::string_view text;  // exactly the input the token covers
  int line = 1;           // from 1
  int column = 1;         // characters from 1
};

constexpr int32_t kEofChar = -1;

class Scanner {
 public:
  explicit Scanner(std::string_view src);

  Token Scan();
  // The character right after the last token or character read.
  int32_t Peek() const;
  // Reads one raw character (nothing skipped).
  int32_t Next();

  // Byte offset of the next character.
  size_t offset() const { return pos_; }
  std::string_view source() const { return src_; }

 private:
  int32_t Decode(size_t at, size_t* width) const;
  void Consume();  // one character at pos_
  void ScanNumber(bool seen_dot, TokenKind* kind);
  void ScanQuoted(char quote);

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

// Whether the code point may start / continue an identifier.
bool IsIdentStart(int32_t c);
bool IsIdentPart(int32_t c);

}  // namespace vireth::common::hocon::internal
