#include "common/compress/compress.h"

#include "common/compress/codecs.h"

namespace vireth::common::compress {

namespace {
class StringWriter : public Writer {
 public:
  utils::Status Write(std::string_view data) override {
    out.append(data);
    return utils::Ok();
  }
  std::string out;
};
}  // namespace

std::string HtmlSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  // These bytes only occur inside JSON strings, so replacing them everywhere
  // keeps the text valid.
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    // U+2028 and U+2029 end lines in JavaScript; they are escaped as well.
    if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

utils::Result<std::string> Compress(std::string_view json, const logging::Logger& logger) {
  StringWriter sink;
  GzipWriter gz(sink, 9);
  std::string text = HtmlSafeJson(json);
  text.push_back('\n');
  if (utils::Status s = gz.Write(text); !s.ok()) return s.error();
  if (utils::Status s = gz.Close(); !s.ok()) return s.error();
  logger.Debug("compressed data size",
               {logging::Int("length", static_cast<int64_t>(sink.out.size()))});
  return std::move(sink.out);
}

}  // namespace vireth::common::compress
