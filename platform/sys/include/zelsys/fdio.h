// Whole-buffer reads and writes on a descriptor, continuing after short
// transfers and EINTR.
#ifndef ZELSYS_FDIO_H
#define ZELSYS_FDIO_H

#include <cstddef>

namespace zel {

// Writes all n bytes; false on any error (errno tells which).
bool WriteAll(int fd, const void *data, size_t n);

// Reads until n bytes, end of file or an error; returns the count read.
size_t ReadAll(int fd, void *data, size_t n);

} // namespace zel

#endif
