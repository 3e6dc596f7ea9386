#pragma once

// Reads keys of one section and keeps the first value of the wrong kind it
// met, so a section reader can read all of its keys and then ask once.

#include <optional>
#include <string>
#include <string_view>

#include "common/config/document.h"

namespace vireth::common::config {

class SectionReader {
 public:
  explicit SectionReader(const Document& doc) : doc_(doc) {}

  std::string String(std::string_view path) { return Take(doc_.GetString(path), path, "text"); }
  // Text with every leading and trailing double-quote character removed.
  std::string Unquoted(std::string_view path);
  int64_t Int(std::string_view path) { return Take(doc_.GetInt(path), path, "an integer"); }
  double Float(std::string_view path) { return Take(doc_.GetFloat64(path), path, "a number"); }
  bool Bool(std::string_view path) { return Take(doc_.GetBoolean(path), path, "a boolean"); }
  Duration Dur(std::string_view path) { return Take(doc_.GetDuration(path), path, "a duration"); }
  std::optional<std::vector<std::string>> List(std::string_view path) {
    return Take(doc_.GetStringSlice(path), path, "a list");
  }
  std::vector<std::string> Keys(std::string_view path) {
    return Take(doc_.GetObjectKeys(path), path, "an object");
  }
  std::map<std::string, std::string> Map(std::string_view path) {
    return Take(doc_.GetStringMapString(path), path, "an object");
  }

  // The first value of the wrong kind, if any.
  const std::optional<utils::Error>& error() const { return error_; }

 private:
  template <typename T>
  T Take(utils::Result<T> r, std::string_view path, std::string_view kind) {
    if (r.ok()) return std::move(r).value();
    if (!error_) error_ = KindError(path, kind, r.error());
    return T{};
  }

  const Document& doc_;
  std::optional<utils::Error> error_;
};

}  // namespace vireth::common::config
