#include "util/json_check.h"

#include <vector>

#include "util/text.h"

namespace norvo::util {

namespace {

// An explicit stack: result trees can be deep, the C stack is not.
bool all_utf8(const nlohmann::json& tree) {
  std::vector<const nlohmann::json*> todo{&tree};
  while (!todo.empty()) {
    const nlohmann::json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      if (!is_utf8(j->get_ref<const std::string&>())) return false;
    } else if (j->is_object()) {
      for (const auto& [key, value] : j->items()) {
        if (!is_utf8(key)) return false;
        todo.push_back(&value);
      }
    } else if (j->is_array()) {
      for (const auto& item : *j) todo.push_back(&item);
    }
  }
  return true;
}

}  // namespace

Status json_writable(const nlohmann::json& tree) {
  if (all_utf8(tree)) return {};
  // Only the refused tree is written, for the writer's exact text.
  try {
    (void)tree.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(AtlasError::json(e.what()));
  }
  return fail(AtlasError::json("invalid UTF-8"));
}

}  // namespace norvo::util
