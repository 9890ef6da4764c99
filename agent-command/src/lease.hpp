// Attention-command leases: one launch at a time per identifier, and none outliving its host.
#pragma once

#include "error.hpp"

namespace agent_command::lifetime {

// Takes the lease named by WENDLE_ATTENTION_COMMAND (waiting for an earlier holder) and starts
// the host watch. Returns the inheritable lease descriptor, or -1 when no lease was asked for.
Result<int> watch();

}  // namespace agent_command::lifetime
