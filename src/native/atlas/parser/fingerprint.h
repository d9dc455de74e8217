// Body fingerprints of functions and methods, the facts duplicate detection
// compares: the statements of a body in source order, nested blocks
// flattened (a compound statement contributes its header, then the
// statements of its blocks one level deeper), each with two hashes of its
// syntax tree. `exact` covers every token; `shape` replaces identifiers,
// attribute names and constants by their kind (a Name's id, an attribute,
// an argument, a str constant, an int constant, ...), so a copy with renamed
// variables or other literals has the same shapes. A docstring is dropped.
// A header does not count the statements of its blocks (those follow it); the
// first statement of an else or finally block carries a mark instead, so a
// block copied up to the middle of a compound statement still matches.
//
// Copies also hide inside one statement: the same long run of arguments or
// of items of a tuple, list or set. Each call or display with at least
// kMinSequenceItems items spanning at least kMinSequenceLines lines adds its
// items as elements: an exact hash per item, numbered by sequence.
//
// The hashes are stable across processes and hosts (they never use
// Python's randomised string hash), since they are stored in the index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvo::atlas::parser {

struct StatementPrint {
  uint64_t shape = 0;
  uint64_t exact = 0;
  uint32_t line = 0;      // first line of the statement
  uint32_t end_line = 0;  // last line of a simple statement; the first line of a compound one's header
  uint32_t nodes = 0;     // syntax-tree nodes of the statement without its nested blocks
  uint16_t depth = 0;     // 0 for the body's own statements, one more per enclosing block

  bool operator==(const StatementPrint&) const = default;
};

// One item of a long argument list or display.
struct ElementPrint {
  uint64_t exact = 0;
  uint32_t line = 0, end_line = 0;
  uint32_t nodes = 0;
  uint32_t sequence = 0;  // which list of the body it belongs to, counted from 0

  bool operator==(const ElementPrint&) const = default;
};

inline constexpr size_t kMinSequenceItems = 5;
inline constexpr uint32_t kMinSequenceLines = 6;

struct BodyPrint {
  std::vector<StatementPrint> statements;
  std::vector<ElementPrint> elements;  // in source order of their lists
  // The definition's parameters with their annotations as the source writes
  // them, and its return annotation: "load(self, rows: list[int], n: int) ->
  // None" (defaults left out; *args and **kwargs with their stars). Empty
  // when nothing is annotated.
  std::string signature;
  uint64_t shape = 0, exact = 0;  // of the whole body (body_hash)
  uint64_t nodes = 0;             // sum over the statements
};

// Statements kept per body: a longer body is fingerprinted up to here, so a
// generated function of a million lines costs a bounded amount of storage.
inline constexpr size_t kMaxBodyStatements = 10000;

// The hash of a run of statements with their depths relative to the first
// one: equal for two runs exactly when (with overwhelming probability) their
// shapes (or exact hashes) and their nesting agree statement by statement.
uint64_t run_hash(const StatementPrint* first, size_t count, bool exact);

// Bytes of one rendered annotation; a longer one ends in "...".
inline constexpr size_t kMaxAnnotationBytes = 200;

// Elements kept per body.
inline constexpr size_t kMaxBodyElements = 10000;

// Fixed-width little-endian encoding for storage, and its inverse. A text
// whose length is not a whole number of records decodes as no statements:
// stored data is never a reason to fail.
std::string encode_statements(const std::vector<StatementPrint>& statements);
std::vector<StatementPrint> decode_statements(std::string_view bytes);

// The stored form of a body's statements and elements: the statement
// records, then (when there are elements) one record of all 0xFF bytes and
// the element records in the same width. A text without the separator holds
// statements only; one that does not split into whole records reads as
// nothing.
std::string encode_body(const BodyPrint& print);
void decode_body(std::string_view bytes, BodyPrint& print);

}  // namespace norvo::atlas::parser
