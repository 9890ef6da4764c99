// The page's door to the local event archive: it checks the community and that the request
// comes from the user signed in now, proves an event to keep by opening it with the user's key,
// runs the request on the archive store on a blocking thread, and opens the stored events of a
// read before the page sees them.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "archive/archive.hpp"
#include "relay/commands.hpp"

namespace relay::commands {

inline constexpr std::string_view kArchiveViewerChanged = "Archive viewer changed";
inline constexpr std::string_view kArchiveTaskFailed = "Archive task failed";

struct ArchiveServices {
    Services relay;  // the key owner and the clock
    std::shared_ptr<archive::ArchiveHost> archive;
    // The application data directory, or why it cannot be found.
    std::expected<std::filesystem::path, std::string> data_dir =
        std::unexpected(std::string("not resolved"));
};

// "community", "viewer", "request" (an archive request tagged by "action"): the store's reply,
// or for a read {"records", "skipped", "agents", "before", "revision"}.
Answer relay_archive(ArchiveServices s, json::Value args);

}  // namespace relay::commands
