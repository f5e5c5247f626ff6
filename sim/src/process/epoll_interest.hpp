// What this process knows of an epoll set: the simulated and traced
// descriptors in its interest list, with what they were registered for.
// The kernel holds the real registrations (of the descriptors that stand
// for the devices); this is what the simulator needs besides, to report a
// planned event with the caller's own data.
#pragma once

#include <sys/epoll.h>

#include <map>
#include <memory>
#include <string>

#include "sim_file.hpp"

namespace devsim {

struct EpollMember {
  std::string path;             // the device path (a line handle carries its chip's)
  std::weak_ptr<SimFile> file;  // the open file registered (empty for a traced real file)
  uint32_t events = 0;          // EPOLLIN, ..., EPOLLET, EPOLLONESHOT as given
  epoll_data_t data{};          // handed back with each event
  bool disarmed = false;        // EPOLLONESHOT after its event, until EPOLL_CTL_MOD
};

// Members by descriptor number. Copies of an epoll descriptor (dup, fork)
// are one set, as they are one epoll file in the kernel.
using EpollInterest = std::map<int, EpollMember>;

}  // namespace devsim
