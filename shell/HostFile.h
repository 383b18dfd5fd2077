// Files of the host, named as the operator typed them (relative to the
// working directory unless absolute).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace HostFile {

// A regular file, or a link to one; false for an empty name, a missing file
// or a directory.
bool IsRegularFile(const std::string& name) noexcept;

// The whole file. std::system_error naming the file when it cannot be read.
std::vector<std::uint8_t> ReadAll(const std::string& name);

// The data as the whole content of the file, created or replaced.
// std::system_error naming the file when it cannot be written.
void WriteAll(const std::string& name, const std::vector<std::uint8_t>& data);

}  // namespace HostFile
