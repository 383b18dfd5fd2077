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

// Who may read a written file: its owner alone (0600) or everyone (0644),
// less the umask, whether the file is new or replaced.
enum class Readers { Owner, Everyone };

// The data as the whole content of the file, or the file left as it was:
// written beside it under another name, then renamed over it. A symbolic
// link is followed to the file it names, which a dangling link creates; an
// existing file that is not a regular file is refused. std::system_error
// naming the file when it cannot be written.
void WriteAll(const std::string& name, std::span<const std::uint8_t> data, Readers readers);

}  // namespace HostFile
