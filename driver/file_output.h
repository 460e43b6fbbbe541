// Writing output files so that a file is either whole under its final name or not
// there at all.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle {

// A file that could not be written. The message names the file and says why, e.g.
//   cannot write "out/NNF1.bmp": No space left on device
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes all `size` bytes at `data` to the open descriptor `fd`, continuing after
// partial writes and retrying writes interrupted by a signal. Throws OutputError
// "cannot write \"<nameForMessages>\": <reason>" on the first failure; the
// descriptor's position is then unknown.
void writeAll(int fd, const void* data, std::size_t size, const std::string& nameForMessages);

// Writes `size` bytes at `data` as the file `path`: first into a new hidden file in
// the same folder, which is renamed over `path` only when every byte was written and
// the file was closed without error. Readers therefore see either the old file or the
// complete new one. The new file's permissions are 0666 less the umask, as for any
// file a program creates.
//
// Throws OutputError naming `path`, with nothing left behind next to it:
//   cannot write "<path>": <reason from strerror>
//   cannot write "<path>": not a regular file
// The second is given when `path` exists and is a directory, a device (such as
// /dev/full), a FIFO or a socket; nothing is created then. A symbolic link at `path`
// is replaced by the new file, its target is left untouched.
void writeFileAtomically(const std::string& path, const void* data, std::size_t size);
void writeFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes);
void writeFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace brindle
