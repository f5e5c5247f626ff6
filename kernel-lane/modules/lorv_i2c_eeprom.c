// SPDX-License-Identifier: GPL-2.0
/*
 * A plain-I2C bus adapter with one 256-byte EEPROM on it.
 *
 * i2c-stub only speaks SMBus, so I2C_RDWR on it ends in EOPNOTSUPP before
 * a combined transfer ever reaches an adapter. This adapter is the other
 * kind: it advertises I2C_FUNC_I2C and implements master_xfer, so a
 * user-space I2C_RDWR goes through i2c-dev's real checks (message count,
 * message length, RECV_LEN rules) and then arrives here as the list of
 * messages the caller built.
 *
 * The device behind it behaves like a small serial EEPROM with an 8-bit
 * register pointer (24C02 style) at address 0x50:
 *   - a write message sets the pointer from its first byte and stores the
 *     remaining bytes from there on, the pointer advancing with each byte;
 *   - a read message returns bytes from the pointer on, advancing it;
 *   - the pointer wraps from 0xff to 0x00 in both directions of transfer;
 *   - a zero-length write only addresses the chip (an SMBus "quick"
 *     probe) and leaves the pointer where it was.
 * At 0x52 sits a second one with its write protection on, of the kind that
 * refuses data it may not store: it acknowledges its address and the word
 * address byte, and NAKs the first data byte of a write; the transfer then
 * fails with -EIO, as i2c-algo-bit reports a NAK after a data byte (the
 * messages before it have happened). Its reads give 0xff, erased memory.
 * Any other address is not acknowledged: the transfer fails with -ENXIO,
 * as bus drivers report a missing ACK after the address byte.
 *
 * The memory starts zeroed at module load and keeps its contents for the
 * lifetime of the module.
 */

#include <linux/errno.h>
#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/types.h>

#define LORV_EEPROM_ADDR 0x50
#define LORV_PROTECTED_ADDR 0x52
#define LORV_EEPROM_SIZE 256

struct lorv_eeprom {
	u8 mem[LORV_EEPROM_SIZE];
	u8 pointer;	/* u8 arithmetic gives the 256-byte wrap for free */
};

static struct lorv_eeprom eeprom;

static void lorv_eeprom_write(struct lorv_eeprom *chip,
			      const struct i2c_msg *msg)
{
	u16 i;

	if (msg->len == 0)
		return;
	chip->pointer = msg->buf[0];
	for (i = 1; i < msg->len; i++)
		chip->mem[chip->pointer++] = msg->buf[i];
}

static void lorv_eeprom_read(struct lorv_eeprom *chip, struct i2c_msg *msg)
{
	u16 i;

	for (i = 0; i < msg->len; i++)
		msg->buf[i] = chip->mem[chip->pointer++];
}

/*
 * The i2c core holds the adapter's bus lock around this call, so the
 * EEPROM state needs no lock of its own.
 */
static int lorv_eeprom_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs,
			    int num)
{
	int i;

	/*
	 * Addressing is checked for the whole transfer first: on a real bus
	 * a NAK on any message's address byte aborts the transfer, and the
	 * caller sees -ENXIO rather than a partly applied transfer.
	 */
	for (i = 0; i < num; i++) {
		if (msgs[i].flags & I2C_M_TEN)
			return -ENXIO;
		if (msgs[i].addr != LORV_EEPROM_ADDR && msgs[i].addr != LORV_PROTECTED_ADDR)
			return -ENXIO;
		/*
		 * A length byte supplied by the slave is an SMBus block
		 * read; a serial EEPROM has no such framing.
		 */
		if (msgs[i].flags & I2C_M_RECV_LEN)
			return -EOPNOTSUPP;
	}

	for (i = 0; i < num; i++) {
		if (msgs[i].addr == LORV_PROTECTED_ADDR) {
			if (msgs[i].flags & I2C_M_RD)
				memset(msgs[i].buf, 0xff, msgs[i].len);
			else if (msgs[i].len > 1)
				return -EIO;
			continue;
		}
		if (msgs[i].flags & I2C_M_RD)
			lorv_eeprom_read(&eeprom, &msgs[i]);
		else
			lorv_eeprom_write(&eeprom, &msgs[i]);
	}
	return num;
}

static u32 lorv_eeprom_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C;
}

static const struct i2c_algorithm lorv_eeprom_algorithm = {
	.master_xfer = lorv_eeprom_xfer,
	.functionality = lorv_eeprom_functionality,
};

static struct i2c_adapter lorv_eeprom_adapter = {
	.owner = THIS_MODULE,
	.class = 0,
	.algo = &lorv_eeprom_algorithm,
	.name = "lorv i2c eeprom adapter",
};

static int __init lorv_eeprom_init(void)
{
	return i2c_add_adapter(&lorv_eeprom_adapter);
}

static void __exit lorv_eeprom_exit(void)
{
	i2c_del_adapter(&lorv_eeprom_adapter);
}

module_init(lorv_eeprom_init);
module_exit(lorv_eeprom_exit);

MODULE_DESCRIPTION("Plain-I2C adapter with a 256-byte register-pointer EEPROM at 0x50");
MODULE_LICENSE("GPL");
