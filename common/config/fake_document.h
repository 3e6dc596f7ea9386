/*
 * Keeps leaves in a map sorted by dotted path and never stores objects: an object exists only as
 * the prefix of deeper paths. Each getter goes through Find, which rejects paths that run through
 * a leaf. An absent path yields the getter's zero value, and a leaf of the wrong kind yields an
 * error. Set and Erase return the document so that calls can be chained.
 */
#pragma once

// A Document for tests, built from dotted paths and typed leaf values. Objects
// are implied by the paths beneath them.

#include <charconv>
#include <chrono>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/config/document.h"
#include "common/utils/format.h"

namespace vireth::common::config {

class FakeDocument : public Document {
 public:
  using Leaf = std::variant<std::string, int64_t, double, bool, std::chrono::nanoseconds,
                            std::vector<std::string>>;

  // Replaces any leaf at the same path. Setting "a" while "a.b" exists makes later reads of "a.b"
  // fail in Find.
  FakeDocument& Set(std::string path, Leaf value) {
    leaves_[std::move(path)] = std::move(value);
    return *this;
  }
  FakeDocument& Erase(const std::string& path) {
    leaves_.erase(path);
    return *this;
  }

  utils::Result<std::string> GetString(std::string_view path) const override {
    auto leaf = Find(path);
    if (!leaf.ok()) return leaf.error();
    // Any leaf kind reads as text through Render: int 60 gives "60", true gives "true", and a list
    // gives "[x,y]".
    if (*leaf == nullptr) return std::string();
    return Render(**leaf);
  }
  utils::Result<int64_t> GetInt(std::string_view path) const override {
    auto leaf = Find(path);
    if (!leaf.ok()) return leaf.error();
    if (*leaf == nullptr) return int64_t{0};
    if (auto* i = std::get_if<int64_t>(*leaf)) return *i;
    // A string leaf counts as an integer only when all of it parses: "60" gives 60, while "60s"
    // fails.
    if (auto* s = std::get_if<std::string>(*leaf)) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
      if (ec == std::errc() && end == s->data() + s->size()) return v;
    }
    return utils::Error("cannot parse value: " + Render(**leaf) + " to int!");
  }
  utils::Result<double> GetFloat64(std::string_view path) const override {
    auto leaf = Find(path);
    if (!leaf.ok()) return leaf.error();
    if (*leaf == nullptr) return 0.0;
    if (auto* d = std::get_if<double>(*leaf)) return *d;
    return utils::Error("cannot parse value: " + Render(**leaf) + "to float64!");
  }
  utils::Result<bool> GetBoolean(std::string_view path) const override {
    auto leaf = Find(path);
    if (!leaf.ok()) return leaf.error();
    if (*leaf == nullptr) return false;
    if (auto* b = std::get_if<bool>(*leaf)) return *b;
    return utils::Error("cannot parse value: " + Render(**leaf) + " to boolean!");
  }
  utils::Result<std::chrono::nanoseconds> GetDuration(std::string_view path) const override {
    auto leaf = Find(path);
    if (!leaf.ok()) return leaf.error();
    if (*leaf == nullptr) return std::chrono::nanoseconds(0);
    if (auto* d = std::get_if<std::chrono::nanoseconds>(*leaf)) return *d;
    return utils::Error("value " + Render(**leaf) + " is not a duration");
  }
  utils::Result<std::optional<std::vector<std::string>>> GetStringSlice(
      std::string_view path) const override {
    auto leaf = Find(path);
    if (!leaf.ok()) return leaf.error();
    if (*leaf == nullptr) return std::optional<std::vector<std::string>>();
    if (auto* l = std::get_if<std::vector<std::string>>(*leaf)) {
      return std::optional<std::vector<std::string>>(*l);
    }
    return utils::Error("value " + Render(**leaf) + " is not an array");
  }
  utils::Result<std::map<std::string, std::string>> GetStringMapString(
      std::string_view path) const override {
    auto keys = GetObjectKeys(path);
    if (!keys.ok()) return keys.error();
    std::map<std::string, std::string> out;
    for (const auto& k : *keys) {
      // A key whose value is itself an object reads as absent here, so it maps to "".
      auto v = GetString(std::string(path) + "." + k);
      if (!v.ok()) return v.error();
      out[k] = *v;
    }
    return out;
  }
  // A leaf at the path itself is not an object. Otherwise the first segment after "path." is
  // collected from each matching leaf. For "p.x.a", "p.x.b" and "p.y" this gives x and y. A key is
  // added only when it differs from the previous one, so neighbouring entries under one key yield
  // it once.
  utils::Result<std::vector<std::string>> GetObjectKeys(std::string_view path) const override {
    auto leaf = Find(path);
    if (!leaf.ok()) return leaf.error();
    if (*leaf != nullptr) return utils::Error("value " + Render(**leaf) + " is not an object");
    std::string prefix = std::string(path) + ".";
    std::vector<std::string> keys;
    for (const auto& [p, v] : leaves_) {
      if (p.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = p.substr(prefix.size());
      std::string key = rest.substr(0, rest.find('.'));
      if (keys.empty() || keys.back() != key) keys.push_back(key);
    }
    return keys;
  }

 private:
  // The leaf at `path`, or null when nothing is there; a leaf on the way fails.
  utils::Result<const Leaf*> Find(std::string_view path) const {
    // Checks every proper prefix ending at a dot. With a leaf at "retry", reading "retry.max"
    // fails.
    std::string p(path);
    for (size_t dot = p.find('.'); dot != std::string::npos; dot = p.find('.', dot + 1)) {
      if (leaves_.count(p.substr(0, dot)) != 0) {
        return utils::Error("path " + p + " runs through a value that is not an object");
      }
    }
    auto it = leaves_.find(p);
    // Null means absent, which the getters turn into their zero values.
    if (it == leaves_.end()) return static_cast<const Leaf*>(nullptr);
    return &it->second;
  }

  // Doubles and durations use the shared formatters. A list is joined with commas and no spaces,
  // inside brackets.
  static std::string Render(const Leaf& leaf) {
    struct {
      std::string operator()(const std::string& s) const { return s; }
      std::string operator()(int64_t i) const { return std::to_string(i); }
      std::string operator()(double d) const { return utils::FormatFloatE(d); }
      std::string operator()(bool b) const { return b ? "true" : "false"; }
      std::string operator()(std::chrono::nanoseconds d) const { return utils::FormatDuration(d); }
      std::string operator()(const std::vector<std::string>& l) const {
        std::string out = "[";
        for (size_t i = 0; i < l.size(); ++i) out += (i ? "," : "") + l[i];
        return out + "]";
      }
    } render;
    return std::visit(render, leaf);
  }

  std::map<std::string, Leaf> leaves_;
};

}  // namespace vireth::common::config
