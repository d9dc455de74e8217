// Whether a JSON tree can be written out: nlohmann's writer refuses strings
// (values and keys) that are not UTF-8 by throwing; results are checked here
// first, so that the refusal comes back as an error value.
#pragma once

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace norvo::util {

// Ok when every string and key of `tree` is valid UTF-8; otherwise a Json
// error carrying the writer's own text, e.g. "[json.exception.type_error.316]
// invalid UTF-8 byte at index 0: 0xFF".
Status json_writable(const nlohmann::json& tree);

}  // namespace norvo::util
