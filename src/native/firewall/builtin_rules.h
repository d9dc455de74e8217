// The firewall's built-in tables: the production-default policy, the
// standard-library module list and the popular packages used by the
// similarity check. Constants of the build; nothing is read from disk.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "firewall/policy.h"

namespace norvo::firewall {

// A fresh copy of the production defaults (version "2.0", strict, 120
// allowed packages, 27 blocked patterns, 8 known-typo groups).
Policy production_defaults();

// The standard-library module list as one text of 300 lines, each ending in
// a line feed. The validator splits it into its set of top-level names.
std::string_view stdlib_module_text();

// The 26 popular package names, in the order that decides ties.
extern const std::array<std::string_view, 26> kPopularPackages;

// Distributions whose import name differs from the distribution name
// (pyyaml -> yaml, scikit-learn -> sklearn, ...). Keys are normalised as
// by normalize_distribution; one distribution may have several rows.
struct DistributionImport {
  std::string_view distribution;
  std::string_view import_name;
};
std::span<const DistributionImport> distribution_imports();

// Lower case, every run of '-', '_' and '.' as one '-' (how installers
// compare distribution names).
std::string normalize_distribution(std::string_view name);

// The most downloaded PyPI distributions, one normalised name a line, most
// downloaded first; '#' lines are comments. Generated at build time from
// src/norvo/data/popular_distributions.txt.
std::string_view popular_distribution_text();

}  // namespace norvo::firewall
