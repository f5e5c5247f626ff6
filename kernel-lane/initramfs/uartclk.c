/*
 * uartclk TTY BAUD_BASE: set a serial port's base rate, as setserial's
 * baud_base does (busybox has no setserial).
 * uartclk TTY: print its base rate.
 *
 * The legacy PC ports come up as 16550s clocked at 1.8432 MHz, so the
 * fastest rate the 8250 driver accepts on them is 115200; a request above
 * it is refused and the port keeps its previous rate. Many 8250-family
 * UARTs on SoCs run from a 24 MHz clock (base rate 1500000), which makes
 * the usual non-standard rates (250000 for DMX, 500000, 1000000) exact
 * divisors. The driver derives the clock from baud_base (uartclk =
 * 16 * baud_base); QEMU's 16550 model does not care about the divisor.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <linux/serial.h>

int main(int argc, char **argv)
{
	if (argc != 2 && argc != 3) {
		fprintf(stderr, "usage: %s TTY [BAUD_BASE]\n", argv[0]);
		return 2;
	}
	int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (fd < 0) {
		fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	struct serial_struct info;
	if (ioctl(fd, TIOCGSERIAL, &info) < 0) {
		fprintf(stderr, "TIOCGSERIAL %s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	if (argc == 2) {
		printf("%d\n", info.baud_base);
		close(fd);
		return 0;
	}
	info.baud_base = atoi(argv[2]);
	if (ioctl(fd, TIOCSSERIAL, &info) < 0) {
		fprintf(stderr, "TIOCSSERIAL %s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	close(fd);
	return 0;
}
