/*
 * Looks up an object member the way a case-insensitive decoder does.
 */
#include "common/utils/json_member.h"

#include "common/utils/strings.h"

namespace vireth::common::utils {

const nlohmann::json* FindMemberFold(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (auto exact = obj.find(name); exact != obj.end()) {
    found = &*exact;
  } else {
    // The scan takes the first fold match in iteration order, which for nlohmann::json's default
    // object is sorted by key.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (EqualFold(it.key(), name)) {
        found = &it.value();
        break;
      }
    }
  }
  return found != nullptr && found->is_null() ? nullptr : found;
}

}  // namespace vireth::common::utils
