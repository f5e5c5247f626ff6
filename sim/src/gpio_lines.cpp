/*
 * Keeps the record of who holds a line and turns it into v1 and v2 line information. Taking and
 * freeing a line write the holder fields together, and the check for a holder frees the line when
 * that process has gone, so a mere information request can change the shared record. Changed
 * output levels are passed on to the models through a socket.
 */
#include "gpio_lines.hpp"

#include <unistd.h>

#include "model_link.hpp"
#include "process_start.hpp"
#include "simulator.hpp"

namespace devsim {

bool line_held(LineRecord& line) {
  if (!line.requested) return false;
  // Held by a kernel driver, or by a handle of a process that is still there.
  if (!line.holder_handle) return true;
  if (line.holder_pid == static_cast<uint32_t>(getpid())) return true;
  // The pid alone is not enough, as the system may give it to a new process; the start value must
  // match too.
  if (process_start(line.holder_pid) == line.holder_start) return true;
  free_line(line);
  return false;
}

void take_line(LineRecord& line, uint64_t holder, const char* consumer, size_t consumer_size) {
  line.requested = 1;
  line.holder_handle = holder;
  line.holder_pid = static_cast<uint32_t>(getpid());
  line.holder_start = own_start();
  copy_name(line.consumer, consumer, consumer_size);
  // Settings of the previous holder do not carry over, so a caller that wants flags or a debounce
  // period sets them after this call.
  line.held_flags = 0;
  line.debounce_us = 0;
  line.line_seqno = 0;
}

void free_line(LineRecord& line) {
  line.requested = 0;
  line.holder_handle = 0;
  line.holder_pid = 0;
  line.holder_start = 0;
  line.held_flags = 0;
  line.debounce_us = 0;
  line.line_seqno = 0;
  std::memset(line.consumer, 0, sizeof line.consumer);
}

uint32_t line_info_flags_v1(LineRecord& line) {
  uint32_t f = 0;
  // Must run before held_flags is read below, because it clears them when the holder has gone.
  if (line_held(line)) f |= GPIOLINE_FLAG_KERNEL;
  if (line.output) f |= GPIOLINE_FLAG_IS_OUT;
  if (line.active_low) f |= GPIOLINE_FLAG_ACTIVE_LOW;
  const uint32_t held = line.held_flags;
  if (held & GPIO_V2_LINE_FLAG_OPEN_DRAIN) f |= GPIOLINE_FLAG_OPEN_DRAIN;
  if (held & GPIO_V2_LINE_FLAG_OPEN_SOURCE) f |= GPIOLINE_FLAG_OPEN_SOURCE;
  if (held & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) f |= GPIOLINE_FLAG_BIAS_PULL_UP;
  if (held & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) f |= GPIOLINE_FLAG_BIAS_PULL_DOWN;
  if (held & GPIO_V2_LINE_FLAG_BIAS_DISABLED) f |= GPIOLINE_FLAG_BIAS_DISABLE;
  return f;
}

void line_info_v2(LineRecord& line, uint32_t offset, gpio_v2_line_info& info) {
  std::memset(&info, 0, sizeof info);
  info.offset = offset;
  copy_name(info.name, line.name, sizeof line.name);
  copy_name(info.consumer, line.consumer, sizeof line.consumer);
  uint64_t f = line.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
  if (line_held(line)) f |= GPIO_V2_LINE_FLAG_USED;
  if (line.active_low) f |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
  // Held flags are stored in their v2 form and need no translation here, unlike in v1.
  f |= line.held_flags;
  info.flags = f;
  // The debounce period is the one attribute a line reports, when it has one.
  if (line.debounce_us) {
    info.attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
    info.attrs[0].debounce_period_us = line.debounce_us;
    info.num_attrs = 1;
  }
}

long tell_models(Simulator& sim, const std::string& chip_path, const LevelChanges& changed) {
  if (changed.empty()) return 0;
  const char* socket = sim.world().header().model_socket;
  // The models are asked without the world lock, so other users of the world need not wait for
  // their answers.
  return sim.outside_world_lock([&] {
    long status = 0;
    for (const auto& [offset, level] : changed) {
      ModelAnswer a = ask_model(socket, ModelRequest::kGpioOutput, chip_path, offset, &level, 1);
      // A failure does not stop the loop: the remaining changes are still sent, and the last
      // negative status is the one returned.
      if (a.status < 0) status = a.status;
    }
    return status;
  });
}

}  // namespace devsim
