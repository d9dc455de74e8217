// The stored form of one file's FastAPI facts (parser/fastapi.h): a JSON
// document kept with the file's record, so that an incremental scan builds
// the project's application model from every file without parsing the
// unchanged ones again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "atlas/parser/fastapi.h"

namespace norvo::atlas::project {

// Facts format version inside the document; a document of another version
// decodes to nullopt (its file is then parsed again).
inline constexpr int kFastapiFactsVersion = 2;

// True when the facts hold nothing the application model reads.
bool facts_empty(const parser::FastapiFacts& facts);

std::string encode_facts(const parser::FastapiFacts& facts);

// nullopt for text that is not a document of the current version.
std::optional<parser::FastapiFacts> decode_facts(std::string_view text);

}  // namespace norvo::atlas::project
