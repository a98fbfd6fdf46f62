// The payloads that the tool reads: the bytes of put --file PATH and of put KEY - (the standard
// input), and the standard descriptors that must stay in place for the latter.
//
// The standard input is read from descriptor 0 itself, not through std::cin, since only the
// descriptor tells a closed input, a folder or a pause of a non-blocking pipe from the end of
// the payload.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/error.h"

namespace ormix::host {

// The largest file that `put --file` takes, and the largest standard input that `put KEY -` does.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;

// Reads the bytes of the regular file at `path` to its end, at most kMaxFileBytes. A pipe, a
// device or a folder is refused without blocking on it. Fails with "put: cannot read PATH:
// REASON", or "put: cannot read PATH: it is larger than 64 MiB, the most that put --file takes".
Result<std::vector<std::uint8_t>> read_file(const std::string& path);

// Reads the descriptor `fd`, the standard input of put KEY -, to its end, at most
// kMaxFileBytes. It may be a regular file, a pipe, a socket, a terminal or another character
// device; when it is non-blocking and has nothing to read yet, it is waited on (poll), so that
// only its end ends the payload. Fails with "put: cannot read the standard input: REASON" for
// a descriptor that is closed or not open for reading, a folder, another kind of file or a
// failing read, and with "put: the standard input is larger than 64 MiB, the most that put
// KEY - takes" past the limit.
Result<std::vector<std::uint8_t>> read_standard_input(int fd = STDIN_FILENO);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no descriptor
// that the process opens later (a socket, the runtime's eventfd) takes a standard stream's
// number. It is opened for writing on 0 and for reading on 1 and 2, so that using one fails
// with EBADF as if it were still closed. To be called first in main, before any thread starts.
void reserve_standard_descriptors();

}  // namespace ormix::host
