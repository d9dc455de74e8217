// Duplicate detection. Structural: functions and methods whose bodies have
// the same fingerprint (parser/fingerprint.h), and copied blocks of
// consecutive statements inside longer bodies, reported as groups (the first
// member paired with each other one): exact_duplicate when the tokens agree,
// similar_structure when only the shapes do (other names or constants). By
// signature: functions whose parameter annotations (names removed, as the
// parse read them) are identical, reported pairwise. Both within a bounded amount of work. Reads
// the stored facts only; stores nothing and does not check the index for
// freshness.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atlas/artifact.h"
#include "atlas/storage/repository.h"
#include "atlas/analysis/records.h"
#include "core/result.h"

namespace norvo::atlas {
class Atlas;
}

namespace norvo::atlas::analysis {

// The limits that keep the work bounded on large projects.
inline constexpr size_t kMaxGroupSize = 100;         // larger groups are sampled
inline constexpr uint64_t kMaxComparisons = 10000;   // pair comparisons per call
inline constexpr uint64_t kNearbyDistance = 20;      // same-file start lines closer than this are skipped

// The shape of a signature: parameter names, the function name and the return
// annotation dropped, each annotation kept up to the next "," or ")", and
// spaces removed. process(data: list[int], limit: int) -> dict gives
// (list[int],int)->.
std::string signature_shape(std::string_view signature);

// Pairs of artifacts with equal signature shapes, in the order found (groups
// by first appearance of their shape, pairs i<j within a group). Logs the
// sampling and budget WARN records and the DEBUG completion record.
std::vector<DuplicateMatch> find_duplicates_in(const std::vector<Artifact>& artifacts);

// Bounds of the structural search on hostile input.
inline constexpr size_t kMaxGroupMembers = 50;            // members reported per group
inline constexpr size_t kMaxWindowOccurrences = 32;       // occurrences of one statement window compared
inline constexpr size_t kMaxBlockCandidates = 2000000;    // matching window pairs considered per call

// Structural matches over the stored body fingerprints, deterministic for the
// same rows: exact_duplicate (similarity 1.0) before similar_structure (0.9),
// larger first, then by file and line. A block is maximal: it extends as far
// as both copies agree. Logs WARN when a bound cuts the search. Polls for an
// interrupt and returns nothing once one is requested.
std::vector<DuplicateMatch> find_structural_duplicates(const std::vector<storage::BodyPrintRow>& bodies,
                                                       const StructureLimits& limits);

// Structural matches, then find_duplicates_in over the stored artifacts with
// annotated signatures (storage::annotated_signatures), ordered by
// similarity (stable).
Result<std::vector<DuplicateMatch>> find_duplicates(Atlas& atlas, const StructureLimits& limits = {});

}  // namespace norvo::atlas::analysis
