/*
 * Constructs the firewall state; members initialise in declaration order, so project_root_ is set
 * before the policy loads from it and the validator compiles that policy.
 */
#include "firewall/firewall.h"

#include "core/logging.h"
#include "firewall/project_names.h"

namespace norvo::firewall {

Firewall::Firewall(std::string project_root, std::vector<std::string> host_stdlib)
    : project_root_(std::move(project_root)),
      loaded_(load_policy(project_root_)),
      validator_(loaded_.policy, ImportContext{std::move(host_stdlib), project_top_level_names(project_root_)}) {
  NLOG_INFO(kLogTarget, "Firewall initialized", {"project", project_root_});
}

}  // namespace norvo::firewall
