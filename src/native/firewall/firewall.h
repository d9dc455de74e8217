// The native state behind a Python `Firewall`: the project root as given,
// the policy in effect (with where it came from and why a file was
// rejected) and its compiled validator. Immutable once built.
#pragma once

#include <string>
#include <vector>

#include "firewall/policy.h"
#include "firewall/validator.h"

namespace norvo::firewall {

class Firewall {
 public:
  // Loads the policy of `project_root` (or the production defaults, with a
  // warning), finds the project's own top-level names, compiles the policy
  // with `host_stdlib` (the interpreter's standard-library module names) and
  // logs "Firewall initialized". Never fails because of the policy file.
  // The root is neither resolved nor required to exist.
  Firewall(std::string project_root, std::vector<std::string> host_stdlib);

  const std::string& project_root() const { return project_root_; }
  const Policy& policy() const { return loaded_.policy; }
  const ImportValidator& validator() const { return validator_; }

  // True when the policy in effect was read from the project's file.
  bool policy_from_file() const { return loaded_.from_file; }
  // Why the project's policy file was rejected (empty when it was used or
  // is absent).
  const std::vector<PolicyProblem>& policy_problems() const { return loaded_.problems; }

  // Where the policy comes from, looking at the file system now.
  PolicySource source() const { return policy_source(project_root_); }

 private:
  std::string project_root_;
  LoadedPolicy loaded_;
  ImportValidator validator_;
};

}  // namespace norvo::firewall
