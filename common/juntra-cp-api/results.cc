#include "common/juntra-cp-api/results.h"

#include <algorithm>
#include <cctype>

namespace vireth::common::juntra_cp_api {

using utils::Result;

Result<std::string> EncodeBody(const cloudsdk::common::RecordDesc& desc, const void* record) {
  Result<std::string> text = cloudsdk::common::EncodeJson(desc, record);
  if (!text.ok()) return text;
  const std::string& in = *text;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A backslash as the last byte has no pair and is copied as is.
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out.push_back(in[i]);
      continue;
    }
    // An escape pair: only the three HTML escapes are undone.
    std::string_view rest(in.data() + i, std::min<size_t>(6, in.size() - i));
    if (rest == "\\u003c" || rest == "\\u003e" || rest == "\\u0026") {
      out.push_back(rest == "\\u003c" ? '<' : rest == "\\u003e" ? '>' : '&');
      i += 5;
      continue;
    }
    out.push_back(in[i]);
    out.push_back(in[++i]);
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    h = h.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "localhost" || h == "::1") return true;
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace vireth::common::juntra_cp_api
