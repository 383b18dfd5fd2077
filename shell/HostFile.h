// Whole files of the host, named as the operator typed them (relative to the
// working directory unless absolute).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace HostFile {

// The file's bytes; std::system_error whose message names the file and the
// system's reason.
std::vector<std::uint8_t> ReadAll(const std::string& name);

// Creates the file, or replaces the content of an existing one, with data;
// the same error on failure.
void WriteAll(const std::string& name, std::span<const std::uint8_t> data);

}  // namespace HostFile
