/* The C floor's speed and framing step of SerialBus.open: TCGETS2, then
 * TCSETS2 with 8 data bits, no parity, one stop bit, no flow control and the
 * speed as a plain number (BOTHER). Only this file speaks termios2: the
 * kernel's <asm/termbits.h> and the C library's <termios.h> cannot meet in
 * one translation unit. */
#include <asm/termbits.h>
#include <sys/ioctl.h>

int floor_write_line_settings(int fd, unsigned baud) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) < 0) return -1;
  t.c_cflag = (t.c_cflag & ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD)) | CS8 | BOTHER;
  t.c_iflag = (t.c_iflag & ~(tcflag_t)(INPCK | IXON | IXOFF)) | IGNPAR;
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t) < 0) return -1;
  return 0;
}
