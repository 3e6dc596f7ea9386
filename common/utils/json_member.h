#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace vireth::common::utils {

// The member of `obj` named `name` as a case-insensitive decoder finds it: an
// exact match first, else the first member whose name differs only in ASCII
// case. Null when `obj` is not an object, the member is absent, or it is JSON
// null (which leaves a decoded field as it was).
const nlohmann::json* FindMemberFold(const nlohmann::json& obj, std::string_view name);

}  // namespace vireth::common::utils
