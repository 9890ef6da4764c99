// The property the configuration loader's fuzzer checks on every input, shared with the test
// that replays the committed corpus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnet_config::fuzz {

// Parses the text as a configuration file. A configuration that is accepted must save, and the
// saved text must read back to the same configuration and save to the same text again. Returns
// what went wrong, or nothing. Refused input is fine; crashing is not.
std::optional<std::string> check_config_document(std::string_view text);

}  // namespace tarnet_config::fuzz
