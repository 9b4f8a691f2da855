// Small file helpers shared by the record modules of the data folder:
// reading a whole file with the system's reason for a failure, and the
// indented JSON form the records are written in (two blanks a level, no
// newline at the end; text that is not UTF-8 is written with replacement
// characters rather than failing). Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace qiv_p2p_base::records {

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path);
// The system's error for a failed read, as the program prints it.
support::Error read_error(std::error_code ec);

// Writes all bytes to an open file, repeating interrupted and partial writes;
// the descriptor stays open. Errors: the system's, or "failed to write whole
// buffer" when the system accepts nothing.
support::Status write_all(int fd, std::string_view bytes);

// Creates or truncates the file and writes all bytes; no flush, no rename.
// Errors: the system's, or "failed to write whole buffer".
support::Status write_file(const std::filesystem::path& path, std::string_view bytes);

std::string indented(const nlohmann::json& value);
std::string indented(const nlohmann::ordered_json& value);
std::string compact(const nlohmann::json& value);

}  // namespace qiv_p2p_base::records
