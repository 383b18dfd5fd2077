// Files of the host, named as the operator typed them (relative to the
// working directory unless absolute).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace HostFile {

// A regular file, or a link to one; false for an empty name, a missing file
// or a directory.
bool IsRegularFile(const std::string& name) noexcept;

// The file's first limit bytes, or all of it when it is shorter: what the
// caller can use, however large the file. Only a regular file (or a link to
// one) is read; a FIFO, a device or a directory is refused without waiting
// on it. std::system_error naming the file when it cannot be read.
std::vector<std::uint8_t> Read(const std::string& name, std::size_t limit);

// The data as the whole content of the file, created or replaced.
// std::system_error naming the file when it cannot be written.
void WriteAll(const std::string& name, std::span<const std::uint8_t> data);

}  // namespace HostFile
