// filesppt.hpp -- bounded forms of the file name utilities, for use inside
// the library (not installed).
#ifndef KESTRIX_FILESPPT_HPP
#define KESTRIX_FILESPPT_HPP

#include <cstddef>

namespace kx {

// Size of the working buffers of the path utilities; a path that does not
// fit (4095 characters and the terminator) is refused.
inline constexpr std::size_t kPathBufSize = 4096;

// splice_fname into a buffer of outsize bytes.  Returns false, and leaves
// out empty, when fname is null or empty, when the current directory cannot
// be read, or when the result does not fit whole.
bool splice_fname_into(const char* fname, const char* path, char* out, std::size_t outsize) noexcept;

}  // namespace kx

#endif  // KESTRIX_FILESPPT_HPP
