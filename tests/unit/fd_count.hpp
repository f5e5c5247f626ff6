// The number of descriptors the process has open, for leak checks.
#pragma once

namespace testing_support {

int open_fd_count();
// Whether `fd` is an open descriptor of this process.
bool fd_is_open(int fd);

}  // namespace testing_support
