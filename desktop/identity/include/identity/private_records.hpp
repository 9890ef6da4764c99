// The read-state and thread-follow records: their slots, coordinates and record checks. Signing
// and opening them are operations of the identity host (IdentityHost::sign_read_state, ...).
#pragma once

#include <optional>
#include <string_view>

#include "identity/templates.hpp"

namespace identity {

// 32 characters of 0-9 and a-f.
bool valid_read_slot(std::string_view slot);
// "read-state:" + slot gives 1, "read-state-unread-v2:" + slot gives 2; nothing otherwise.
std::optional<int> read_coordinate_version(std::string_view coordinate);
// "thread-follows:" + slot.
bool valid_follow_coordinate(std::string_view coordinate);
// The record version (1 or 2), or "Unsupported read-state blob".
Outcome<int> validate_read_blob(const json::Value& blob);
// Success, or "Unsupported thread-follows payload".
Outcome<void> validate_follow_payload(const json::Value& payload);

// Sizes of the private records.
inline constexpr std::size_t kSidebarPlaintextBudget = 131072;
inline constexpr std::size_t kSidebarRecordBound = 196608;
inline constexpr std::size_t kSidebarMaxRecords = 5;
inline constexpr std::size_t kSidebarMaxBatchBytes = 983040;
inline constexpr std::size_t kPrivateRecordSigningLimit = 40960;
inline constexpr std::size_t kPrivateRecordMaxEvents = 16;
inline constexpr std::size_t kPrivateRecordMaxBatchBytes = 524288;
inline constexpr std::size_t kPrivateRecordMaxEventBytes = 98304;
inline constexpr std::uint64_t kClockSkewSeconds = 60;

}  // namespace identity
