#pragma once
// The strict reader of model-hub download ("resolve") links.

#include <optional>
#include <string>
#include <string_view>

namespace corvel_model_artifact {

struct HfResolveUrlParts {
    std::string repository;
    std::string revision;
    std::string file;
    friend bool operator==(const HfResolveUrlParts&, const HfResolveUrlParts&) = default;
};

// Repository, revision and file of an http(s) resolve link of the model hub, keeping the
// input's letter case; nothing for any other text or for a link that fails the checks.
std::optional<HfResolveUrlParts> parse_hf_resolve_url_parts(std::string_view text);

}  // namespace corvel_model_artifact
