// Naming rule of vuvi memberships.
#pragma once

#include <string_view>

namespace tarnet_config::memberships {

// 1 to 64 bytes of a-z, 0-9, '-', '.', '_', not starting with '.'.
bool valid_membership_name(std::string_view name);

}  // namespace tarnet_config::memberships
