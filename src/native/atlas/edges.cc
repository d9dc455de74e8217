/*
 * Converts import types, import scopes and call types to and from their stored texts, using arrays
 * indexed by the enum value, so each array's order must match its enum's order. Out-of-range
 * values and unknown texts fall back to a default. Also turns one file's call sites into call
 * rows.
 */
#include "atlas/edges.h"

#include <array>
#include <cstddef>

namespace norvo::atlas {

namespace {
constexpr std::array<std::string_view, 4> kImportTypeTexts = {"module", "from", "wildcard", "relative"};
constexpr std::array<std::string_view, 3> kImportScopeTexts = {"module", "function", "type_checking"};
constexpr std::array<std::string_view, 7> kCallTypeTexts = {"direct", "async",  "callback", "method",
                                                            "super",  "static", "none"};
}  // namespace

std::string_view import_type_text(ImportType t) {
  auto i = static_cast<size_t>(t);
  // An out-of-range value reads as "module" rather than indexing past the array.
  return i < kImportTypeTexts.size() ? kImportTypeTexts[i] : kImportTypeTexts[0];
}

ImportType import_type_from_text(std::string_view text) {
  if (text == "from") return ImportType::From;
  if (text == "wildcard" || text == "star") return ImportType::Wildcard;
  if (text == "relative") return ImportType::Relative;
  return ImportType::Module;
}

std::string_view import_scope_text(ImportScope s) {
  auto i = static_cast<size_t>(s);
  return i < kImportScopeTexts.size() ? kImportScopeTexts[i] : kImportScopeTexts[0];
}

ImportScope import_scope_from_text(std::string_view text) {
  // The position found is cast straight back, relying on the array matching the enum's order.
  for (size_t i = 0; i < kImportScopeTexts.size(); ++i)
    if (kImportScopeTexts[i] == text) return static_cast<ImportScope>(i);
  return ImportScope::Module;
}

std::string_view call_type_text(CallType t) {
  auto i = static_cast<size_t>(t);
  return i < kCallTypeTexts.size() ? kCallTypeTexts[i] : kCallTypeTexts.back();
}

CallType call_type_from_text(std::string_view text) {
  // The loop stops before None's index, so "none" and any unknown text both reach the fallback.
  for (size_t i = 0; i < static_cast<size_t>(CallType::None); ++i)
    if (kCallTypeTexts[i] == text) return static_cast<CallType>(i);
  return CallType::None;
}

std::vector<CallEdge> call_rows(const std::vector<CallSite>& calls, std::string_view caller_file,
                               std::string_view module_path) {
  std::vector<CallEdge> rows;
  rows.reserve(calls.size());
  for (const auto& c : calls) {
    CallEdge row;
    // An empty module path leaves the scope as is, with no leading dot: module pkg.mod with scope
    // Service.get gives pkg.mod.Service.get.
    row.caller_qualified_name = module_path.empty() ? c.scope : std::string(module_path) + "." + c.scope;
    row.callee_qualified_name = c.callee;
    row.caller_file = std::string(caller_file);
    row.line_number = c.line_number;
    // Await is checked first, so an awaited attribute call such as `await self.load()` is stored
    // as Async, not Method.
    row.call_type = c.is_await ? CallType::Async : c.is_attribute ? CallType::Method : CallType::Direct;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace norvo::atlas
