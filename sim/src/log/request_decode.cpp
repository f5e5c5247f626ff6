/*
 * Turns the arguments of ioctl and wait calls into named fields for the request log.
 * decode_ioctl_input records what the caller filled in, decode_ioctl_output what the kernel wrote
 * back, and both append to the Fields they are given, so the log keeps the order of the calls made
 * here. Each picks the structure behind the untyped pointer by the request number, so a wrong
 * pairing reads foreign memory. Terminal attributes first become TermiosWords, which lets one
 * routine log both kernel layouts. Counts supplied by the caller are clamped or checked before an
 * array is walked.
 */
#include "request_decode.hpp"

// The kernel's own struct termios and termios2; this file must not see the C
// library's <termios.h>, whose struct termios has another layout.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <string>

#include "termios_fields.hpp"

namespace devsim {

namespace {

// The low four bits index one of two tables, and CBAUDEX chooses which. B9600 is octal 15, so
// low[13] gives 9600; B115200 is CBAUDEX with 2, so high[1] gives 115200. The high table starts at
// code 1, because CBAUDEX alone is BOTHER.
unsigned baud_of_code(unsigned code, bool& known) {
  static const unsigned low[] = {0,   50,   75,   110,  134,  150,  200,   300,
                                 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400};
  static const unsigned high[] = {57600,   115200,  230400,  460800,  500000,
                                  576000,  921600,  1000000, 1152000, 1500000,
                                  2000000, 2500000, 3000000, 3500000, 4000000};
  // Set on every call, so the caller need not initialise it. A rate of 0 with known true is B0
  // (hang up), which differs from a rate that cannot be told.
  known = true;
  if (!(code & CBAUDEX)) return low[code & 017];
  unsigned n = code & 017;
  if (n >= 1 && n <= 15) return high[n - 1];
  known = false;  // BOTHER: the rate is not in a struct termios
  return 0;
}

// Serves termios and termios2, whose flag members share their names. The speeds are not touched
// here, since struct termios has no members for them.
template <class T>
TermiosWords words_of(const T& t) {
  TermiosWords w;
  w.iflag = t.c_iflag;
  w.oflag = t.c_oflag;
  w.cflag = t.c_cflag;
  w.lflag = t.c_lflag;
  w.line = t.c_line;
  // Both bounds count: kKernelNccs limits w.cc and NCCS limits the kernel's array, and the smaller
  // one ends the copy.
  for (int i = 0; i < kKernelNccs && i < NCCS; ++i) w.cc[i] = t.c_cc[i];
  return w;
}

// termios2 carries the speeds themselves, beside the same flag words.
TermiosWords words_of_termios2(const termios2& t) {
  TermiosWords w = words_of(t);
  w.has_speeds = true;
  w.ispeed = t.c_ispeed;
  w.ospeed = t.c_ospeed;
  return w;
}

void rdwr_fields(const i2c_rdwr_ioctl_data* set, long result, Fields& f) {
  // The count is logged before it is checked, so a request with an absurd count still shows what
  // was asked.
  f.unum("nmsgs", set->nmsgs);
  // Past this limit i2c-dev refuses the transfer, and walking the array would follow a count that
  // nothing vouches for.
  if (!set->msgs || set->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return;
  f.objects("msgs", set->nmsgs, [&](size_t i, Fields& mf) {
    const i2c_msg& m = set->msgs[i];
    mf.unum("addr", m.addr);
    mf.unum("flags", m.flags);
    mf.unum("len", m.len);
    // A read message's bytes mean something only when the transfer succeeded.
    bool show = m.buf && m.len <= 8192 && (!(m.flags & I2C_M_RD) || result >= 0);
    // A write message's bytes are the caller's own, so they are shown even when the transfer
    // failed. 8192 is the longest message i2c-dev accepts; a longer one is logged as null, which
    // keeps the key present in every message.
    if (show)
      mf.bytes("buf", m.buf, m.len);
    else
      mf.null("buf");
  });
}

// The bytes of the SMBus data block that the caller hands in: the byte or
// word to write, a block with its length byte, or the length of an I2C block
// read. Only the part that the transaction uses: the rest of the union is
// whatever the caller's memory held.
size_t smbus_input_size(const i2c_smbus_ioctl_data& s) {
  // Some transactions, such as a quick command, carry no data block at all.
  if (!s.data) return 0;
  const bool writing = s.read_write == I2C_SMBUS_WRITE;
  switch (s.size) {
    case I2C_SMBUS_BYTE_DATA: return writing ? 1 : 0;
    case I2C_SMBUS_WORD_DATA: return writing ? 2 : 0;
    case I2C_SMBUS_PROC_CALL: return 2;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
      // A plain block read takes nothing from the caller, but a block process call sends a block
      // whatever read_write says.
      if (!writing && s.size == I2C_SMBUS_BLOCK_DATA) return 0;
      // The first byte is the block's length and is logged with it: a length of 4 gives 5 bytes. A
      // length above I2C_SMBUS_BLOCK_MAX, say 40, gives just the length byte, so the read stays
      // inside the union and the bad length is still visible.
      return s.data->block[0] <= I2C_SMBUS_BLOCK_MAX ? s.data->block[0] + 1u : 1u;
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
      if (!writing) return 1;
      return s.data->block[0] <= I2C_SMBUS_BLOCK_MAX ? s.data->block[0] + 1u : 1u;
    // Quick and byte transactions end here: a byte write sends its value in the command, which is
    // logged separately.
    default: return 0;
  }
}

// A v2 attribute: its id, and the member of its union that the id names.
void attribute_fields(const gpio_v2_line_attribute& a, Fields& f) {
  // Logged first and for any id, so an attribute of an unknown kind still appears, with its id
  // alone.
  f.unum("id", a.id);
  switch (a.id) {
    case GPIO_V2_LINE_ATTR_ID_FLAGS: f.unum("flags", a.flags); break;
    case GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES: f.unum("values", a.values); break;
    case GPIO_V2_LINE_ATTR_ID_DEBOUNCE: f.unum("debounce_period_us", a.debounce_period_us); break;
    default: break;
  }
}

// A line configuration: its flags and the attributes it names (at most
// the kernel's ten, whatever num_attrs says).
void config_fields(const gpio_v2_line_config& c, Fields& f) {
  f.unum("flags", c.flags);
  // The raw count goes into the log beside the clamped list: with num_attrs at 12 the field says
  // 12 and the list holds 10.
  f.unum("num_attrs", c.num_attrs);
  const size_t n = c.num_attrs < GPIO_V2_LINE_NUM_ATTRS_MAX ? c.num_attrs : GPIO_V2_LINE_NUM_ATTRS_MAX;
  // af is f itself: objects() hands the same buffer to the callback and ends each object with a
  // marker, so whatever is written inside the callback belongs to object i.
  f.objects("attrs", n, [&](size_t i, Fields& af) {
    attribute_fields(c.attrs[i].attr, af);
    af.unum("mask", c.attrs[i].mask);
  });
}

// Leaves out the offset, which decode_ioctl_input has already logged, and num_attrs, which the
// encoder takes from the length of the list.
void line_info_v2_fields(const gpio_v2_line_info& l, Fields& f) {
  f.cstr("name", l.name, sizeof l.name);
  f.cstr("consumer", l.consumer, sizeof l.consumer);
  f.unum("flags", l.flags);
  const size_t n = l.num_attrs < GPIO_V2_LINE_NUM_ATTRS_MAX ? l.num_attrs : GPIO_V2_LINE_NUM_ATTRS_MAX;
  f.objects("attrs", n, [&](size_t i, Fields& af) { attribute_fields(l.attrs[i], af); });
}

}  // namespace

// What i2c-dev copies back to the caller after a read (or a process call):
// the byte, the word, or the whole block.
size_t smbus_reply_size(const i2c_smbus_ioctl_data& s) {
  // The encoder asks this same function how many bytes a recorded reply must have, so a change
  // here also changes which recordings can be replayed.
  if (!s.data) return 0;
  // Process calls write and then read in one transaction, so they hand data back even when
  // read_write says write.
  const bool calls = s.size == I2C_SMBUS_PROC_CALL || s.size == I2C_SMBUS_BLOCK_PROC_CALL;
  if (s.read_write != I2C_SMBUS_READ && !calls) return 0;
  switch (s.size) {
    case I2C_SMBUS_QUICK: return 0;
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA: return sizeof s.data->byte;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL: return sizeof s.data->word;
    // The whole block array counts, whatever its length byte says: I2C_SMBUS_BLOCK_MAX plus 2,
    // which is 34 bytes.
    default: return sizeof s.data->block;
  }
}

// The untyped pointer keeps the kernel's struct termios out of the interface, where it would clash
// with the C library's. It must not be null.
TermiosWords words_of_kernel_termios(const void* kernel_termios) {
  return words_of(*static_cast<const termios*>(kernel_termios));
}

// The counterpart of words_of_kernel_termios. Speeds held in w are dropped, since this structure
// expresses them through the codes in c_cflag.
void put_kernel_termios(const TermiosWords& w, void* kernel_termios) {
  auto* t = static_cast<termios*>(kernel_termios);
  t->c_iflag = w.iflag;
  t->c_oflag = w.oflag;
  t->c_cflag = w.cflag;
  t->c_lflag = w.lflag;
  t->c_line = w.line;
  for (int i = 0; i < kKernelNccs && i < NCCS; ++i) t->c_cc[i] = w.cc[i];
}

// Code that cannot include the kernel's header relies on this constant for the size; the build
// stops if the two drift apart.
static_assert(sizeof(termios) == kKernelTermiosSize);

// Does not see the request's result, so the caller must ask only after success: before that, the
// fd member holds whatever the caller's memory held.
int handed_out_descriptor(unsigned long request, const void* arg) {
  if (!arg) return -1;
  switch (request) {
    case GPIO_GET_LINEHANDLE_IOCTL: return static_cast<const gpiohandle_request*>(arg)->fd;
    case GPIO_GET_LINEEVENT_IOCTL: return static_cast<const gpioevent_request*>(arg)->fd;
    case GPIO_V2_GET_LINE_IOCTL: return static_cast<const gpio_v2_line_request*>(arg)->fd;
    default: return -1;
  }
}

// Logs the speeds from the structure when it carries them, and otherwise works them out from the
// codes in c_cflag. A rate that cannot be worked out is logged as null, not left out.
void add_termios_fields(const TermiosWords& t, Fields& f) {
  f.unum("c_iflag", t.iflag);
  f.unum("c_oflag", t.oflag);
  f.unum("c_cflag", t.cflag);
  f.unum("c_lflag", t.lflag);
  f.unum("c_line", t.line);
  f.bytes("c_cc", t.cc, kKernelNccs);
  if (t.has_speeds) {
    f.unum("c_ispeed", t.ispeed);
    f.unum("c_ospeed", t.ospeed);
    return;
  }
  bool known;
  unsigned out = baud_of_code(t.cflag & CBAUD, known);
  if (known)
    f.unum("c_ospeed", out);
  else
    f.null("c_ospeed");
  // The input code sits IBSHIFT bits above the output code in the same word.
  unsigned in_code = (t.cflag >> IBSHIFT) & CBAUD;
  // An input code of zero means "same as output".
  unsigned in = in_code ? baud_of_code(in_code, known) : out;
  if (known)
    f.unum("c_ispeed", in);
  else
    f.null("c_ispeed");
}

// Exclusive-or turns a set bit off and a clear one on, so the same masks applied twice restore the
// structure. The line discipline and control characters stay as they are.
void flip_kernel_termios(void* arg, const FlagMasks& flip) {
  auto* t = static_cast<termios*>(arg);
  t->c_iflag ^= flip.iflag;
  t->c_oflag ^= flip.oflag;
  t->c_cflag ^= flip.cflag;
  t->c_lflag ^= flip.lflag;
}

void decode_ioctl_input(unsigned long request, const void* arg, Fields& f) {
  const unsigned long value = reinterpret_cast<unsigned long>(arg);
  // These requests pass a plain number in place of a pointer. They must be handled before the null
  // check below, because 0 is a meaningful argument: TCFLSH with 0 flushes the input queue.
  switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
    case I2C_TENBIT:
    case I2C_PEC:
    case I2C_RETRIES:
    case I2C_TIMEOUT:
    case TCSBRK:
    case TCXONC:
    case TCFLSH: f.unum("arg", value); return;
    default: break;
  }
  if (!arg) return;
  switch (request) {
    case I2C_SMBUS: {
      auto* s = static_cast<const i2c_smbus_ioctl_data*>(arg);
      f.unum("read_write", s->read_write);
      f.unum("command", s->command);
      f.unum("size", s->size);
      if (size_t n = smbus_input_size(*s)) f.bytes("data", s->data, n);
      return;
    }
    case GPIO_GET_LINEINFO_IOCTL:
    case GPIO_GET_LINEINFO_WATCH_IOCTL:
      f.unum("line_offset", static_cast<const gpioline_info*>(arg)->line_offset);
      return;
    case GPIOHANDLE_SET_CONFIG_IOCTL: {
      auto* c = static_cast<const gpiohandle_config*>(arg);
      f.unum("flags", c->flags);
      // This structure has no line count, so the full array is logged; nums() stores it only up to
      // the last nonzero value.
      f.nums("default_values", c->default_values, GPIOHANDLES_MAX);
      return;
    }
    case GPIO_GET_LINEHANDLE_IOCTL: {
      auto* r = static_cast<const gpiohandle_request*>(arg);
      f.nums("lineoffsets", r->lineoffsets, GPIOHANDLES_MAX);
      f.unum("flags", r->flags);
      f.nums("default_values", r->default_values, GPIOHANDLES_MAX);
      // Logged as the full array of raw bytes, unlike the consumer of a v2 request, which is cut
      // at its terminating zero.
      f.bytes("consumer_label", r->consumer_label, sizeof r->consumer_label);
      f.unum("lines", r->lines);
      return;
    }
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL:
      f.nums("values", static_cast<const gpiohandle_data*>(arg)->values, GPIOHANDLES_MAX);
      return;
    case GPIO_GET_LINEEVENT_IOCTL: {
      auto* r = static_cast<const gpioevent_request*>(arg);
      f.unum("lineoffset", r->lineoffset);
      f.unum("handleflags", r->handleflags);
      f.unum("eventflags", r->eventflags);
      f.bytes("consumer_label", r->consumer_label, sizeof r->consumer_label);
      return;
    }
    case GPIO_V2_GET_LINEINFO_IOCTL:
    case GPIO_V2_GET_LINEINFO_WATCH_IOCTL:
      f.unum("offset", static_cast<const gpio_v2_line_info*>(arg)->offset);
      return;
    case GPIO_GET_LINEINFO_UNWATCH_IOCTL:
      // This request points at a bare offset, not at a line info structure.
      f.unum("offset", *static_cast<const uint32_t*>(arg));
      return;
    case GPIO_V2_GET_LINE_IOCTL: {
      auto* r = static_cast<const gpio_v2_line_request*>(arg);
      // The list of offsets is clamped to the array, while num_lines below keeps the caller's own
      // number.
      const size_t n = r->num_lines < GPIO_V2_LINES_MAX ? r->num_lines : GPIO_V2_LINES_MAX;
      f.nums("offsets", r->offsets, n);
      f.cstr("consumer", r->consumer, sizeof r->consumer);
      config_fields(r->config, f);
      f.unum("num_lines", r->num_lines);
      f.unum("event_buffer_size", r->event_buffer_size);
      return;
    }
    case GPIO_V2_LINE_SET_CONFIG_IOCTL:
      config_fields(*static_cast<const gpio_v2_line_config*>(arg), f);
      return;
    case GPIO_V2_LINE_GET_VALUES_IOCTL:
      // The mask says which lines are asked about; the bits are the kernel's answer and are logged
      // by decode_ioctl_output.
      f.unum("mask", static_cast<const gpio_v2_line_values*>(arg)->mask);
      return;
    case GPIO_V2_LINE_SET_VALUES_IOCTL: {
      auto* v = static_cast<const gpio_v2_line_values*>(arg);
      f.unum("bits", v->bits);
      f.unum("mask", v->mask);
      return;
    }
    case TCSETS:
    case TCSETSW:
    case TCSETSF: add_termios_fields(words_of(*static_cast<const termios*>(arg)), f); return;
    case TCSETS2:
    case TCSETSW2:
    case TCSETSF2:
      add_termios_fields(words_of_termios2(*static_cast<const termios2*>(arg)), f);
      return;
    case FIONBIO:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: f.num("value", *static_cast<const int*>(arg)); return;
    default: return;
  }
}

void decode_ioctl_output(unsigned long request, const void* arg, long result, Fields& f) {
  if (!arg) return;
  // Handled before the failure check, because the messages are logged nowhere else and a failed
  // transfer should still show what it tried to write.
  if (request == I2C_RDWR) {
    rdwr_fields(static_cast<const i2c_rdwr_ioctl_data*>(arg), result, f);
    return;
  }
  // After a failure the structure holds no answer from the kernel, so nothing is logged from it.
  if (result < 0) return;
  switch (request) {
    case I2C_SMBUS: {
      auto* s = static_cast<const i2c_smbus_ioctl_data*>(arg);
      if (size_t n = smbus_reply_size(*s)) f.bytes("reply", s->data, n);
      return;
    }
    case I2C_FUNCS: f.unum("funcs", *static_cast<const unsigned long*>(arg)); return;
    case GPIO_GET_CHIPINFO_IOCTL: {
      auto* c = static_cast<const gpiochip_info*>(arg);
      f.cstr("name", c->name, sizeof c->name);
      f.cstr("label", c->label, sizeof c->label);
      f.unum("lines", c->lines);
      return;
    }
    case GPIO_GET_LINEINFO_IOCTL:
    case GPIO_GET_LINEINFO_WATCH_IOCTL: {
      auto* l = static_cast<const gpioline_info*>(arg);
      f.unum("flags", l->flags);
      f.cstr("name", l->name, sizeof l->name);
      f.cstr("consumer", l->consumer, sizeof l->consumer);
      return;
    }
    case GPIO_GET_LINEHANDLE_IOCTL:
      f.num("fd", static_cast<const gpiohandle_request*>(arg)->fd);
      return;
    case GPIO_GET_LINEEVENT_IOCTL: f.num("fd", static_cast<const gpioevent_request*>(arg)->fd); return;
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL:
      f.nums("values", static_cast<const gpiohandle_data*>(arg)->values, GPIOHANDLES_MAX);
      return;
    case GPIO_V2_GET_LINEINFO_IOCTL:
    case GPIO_V2_GET_LINEINFO_WATCH_IOCTL:
      line_info_v2_fields(*static_cast<const gpio_v2_line_info*>(arg), f);
      return;
    case GPIO_V2_GET_LINE_IOCTL: f.num("fd", static_cast<const gpio_v2_line_request*>(arg)->fd); return;
    case GPIO_V2_LINE_GET_VALUES_IOCTL:
      f.unum("bits", static_cast<const gpio_v2_line_values*>(arg)->bits);
      return;
    case TCGETS: add_termios_fields(words_of(*static_cast<const termios*>(arg)), f); return;
    case TCGETS2:
      add_termios_fields(words_of_termios2(*static_cast<const termios2*>(arg)), f);
      return;
    case FIONREAD:
    case TIOCOUTQ:
    case TIOCMGET:
    case TIOCGEXCL: f.num("value", *static_cast<const int*>(arg)); return;
    default: return;
  }
}

// The timeout becomes one count of nanoseconds, multiplied as long long: 2 s and 500000000 ns give
// 2500000000, more than 32 bits hold.
void decode_wait(long long events, long long revents, const timespec* timeout, Fields& f) {
  f.num("events", events);
  f.num("revents", revents);
  if (timeout)
    f.num("timeout_ns", timeout->tv_sec * 1000000000LL + timeout->tv_nsec);
  else
    f.null("timeout_ns");
}

}  // namespace devsim
