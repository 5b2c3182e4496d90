/*
 * libkelvane: drive a USB line-scan camera.
 *
 * The library holds one camera object; every function acts on it, so one process drives
 * at most one open camera at a time. Call the functions from one thread at a time.
 *
 * Result codes: 0 is success; 1 and above is a C library error number (errno); -1 to -9999
 * is a libusb error code; -10000 and below are the library's own codes (KQ_ERR_* and
 * KQ_ERROR_* below).
 * ls_geterrorstring turns any code into a message.
 *
 * Out-pointers: a function given a null out-pointer returns EINVAL (22) and sends nothing
 * to the camera. A null data buffer is not an error: the request goes out without data.
 *
 * timeout: the USB transfer time-out in milliseconds; 0 means no time-out, except for the
 * CPU2 register functions below, whose fetch of CPU2's reply holds the time-out within 1000
 * to 25500 ms (0 gives 1000 ms; the bytes sent to CPU2 use the time-out as given), and for
 * ls_waitforpipe, whose time-out is the wait for line data.
 *
 * fork(): a child process does not share the parent's camera. Right after the fork the
 * child's library lets go of everything the parent had (the open camera, its stream, the
 * device list and the USB context belong to the parent's threads) without touching it,
 * and sees no camera from then on: ls_currentdeviceindex gives -1, ls_devicecount and
 * ls_enumdevices 0, the stream functions 0 at once, ls_closedevice 0, an open
 * KQ_ERR_NO_DEVICES_ATTACHED and every device command KQ_ERR_USB_INVALID_HANDLE.
 * ls_libversion, ls_geterrorstring and the sensor catalogue work as in the parent. A child
 * may call any function and may end with exit() (the library's unload returns at once);
 * the parent's camera and stream carry on undisturbed. To drive a camera from a child,
 * let it exec a program that loads the library anew.
 *
 * Each prototype stands on one line with named parameters; tools/tests read it that way.
 */
#ifndef KELVANE_H
#define KELVANE_H

#include "kelvane_config.h"

#if defined(__GNUC__)
#define KELVANE_API __attribute__((visibility("default")))
#else
#define KELVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the library. Each name is also the code's message. */
/* Device list and connection */
#define KQ_ERR_NO_DEVICES_ATTACHED        (-10001)
#define KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE  (-10002)
#define KQ_ERR_SERIAL_NUM_NOT_FOUND       (-10003)
#define KQ_ERR_USB_INVALID_HANDLE         (-10004)
#define KQ_ERR_DEVICE_ACTIVE              (-10005)
#define KQ_ERR_CONTROL_TRANSFER           (-10006)
/* Transfers and reply formats */
#define KQ_ERR_I2C_INVALID_SIZE           (-10051)
#define KQ_ERR_I2C_TRANSFER               (-10052)
#define KQ_ERR_SER_INVALID_SIZE           (-10053)
#define KQ_ERR_SER_READ_ZERO_LENGTH       (-10054) /* never returned */
#define KQ_ERR_LENGTH_FLASH_FILE          (-10055) /* never returned */
#define KQ_ERR_OPEN_FLASH_FILE            (-10056) /* never returned */
#define KQ_ERR_GET_INVALID_FORMAT         (-10057)
#define KQ_ERR_CPU2_REGISTER              (-10058)
/* Errors reported by CPU2: CPU2 error number n gives KQ_ERR_CPU2_BASE - n */
#define KQ_ERR_CPU2_BASE                  (-10150)
#define KQ_ERR_CPU2_UNKNOWN_CMD           (-10151)
#define KQ_ERR_CPU2_UNKNOWN_SET_CMD       (-10152)
#define KQ_ERR_CPU2_UNKNOWN_GET_CMD       (-10153)
#define KQ_ERR_CPU2_SET_CMD_PARAM         (-10154)
#define KQ_ERR_CPU2_GET_CMD_PARAM         (-10155)
#define KQ_ERR_CPU2_SET_CMD_VALUE         (-10156)
#define KQ_ERR_CPU2_FLASH_F0_CMD          (-10157)
#define KQ_ERR_CPU2_FLASH_F1_CMD          (-10158)
#define KQ_ERR_CPU2_FLASH_F1_PARAM        (-10159)
#define KQ_ERR_CPU2_FLASH_SIZE            (-10160)
#define KQ_ERR_CPU2_FLASH_F2_CMD          (-10161)
#define KQ_ERR_CPU2_FLASH_WRITE           (-10162)
/* Sensor head */
#define KQ_ERROR_SENSOR_TYPE              (-10201)
#define KQ_ERROR_SENSOR_NOT_CONNECTED     (-10202)
#define KQ_ERROR_SENSOR_EEP_INVALID       (-10203)
/* Guarded power and protection commands */
#define KQ_ERR_POWER_SECURITY             (-10251)

/* ---- Version ---- */
/* Returns the major version times 256 plus the minor version (KELVANE_VERSION_MAJOR,
 * KELVANE_VERSION_MINOR): 259 (0x0103) for 1.3. */
KELVANE_API int ls_libversion(void);

/* ---- Device list ---- */
/* Closes any open camera and lists the attached cameras; returns their number. */
KELVANE_API int ls_enumdevices(void);
/* Number of listed cameras, modulo 256. */
KELVANE_API unsigned char ls_devicecount(void);
/* Index of the open camera, -1 when none is open. */
KELVANE_API int ls_currentdeviceindex(void);
/* bcdDevice of a listed camera (the MCU1 firmware version); 0 for an index outside the list. */
KELVANE_API unsigned short ls_getmcu1version(int index);
/* String descriptors of a listed camera; "" for an index outside the list. The text stays
 * valid until the next ls_enumdevices. */
KELVANE_API const char *ls_getvendorname(int index);
KELVANE_API const char *ls_getproductname(int index);
KELVANE_API const char *ls_getserialnumber(int index);

/* ---- Messages ---- */
/* Message for any result code; never NULL, never to be freed. */
KELVANE_API const char *ls_geterrorstring(int code);

/* ---- Connection and stream ---- */
/* Closes the open camera (stopping its stream); 0 when none was open. */
KELVANE_API int ls_closedevice(void);
/* Closes any open camera, then opens the listed camera at index and claims interface 0. */
KELVANE_API int ls_opendevicebyindex(int index);
/* Closes any open camera, then opens the first listed camera whose serial number equals
 * serial (Latin-1; NULL is the empty text). */
KELVANE_API int ls_opendevicebyserial(const char *serial);
/* Sets the ring-buffer size in bytes (at least 1,048,576) and the bulk transfer length in
 * bytes (the stream uses at least 2048) for the next open; the open camera keeps its own. */
KELVANE_API void ls_initialize(int fifosize, int packetlength);
/* Copies up to length waiting bytes of line data, oldest first, into data and returns their
 * number; does not wait. length 0 or less: returns the number waiting (data may be NULL).
 * NULL data with a positive length, or no camera open: 0. */
KELVANE_API int ls_getpipe(void *data, int length);
/* Waits until line data is waiting or timeout milliseconds have passed (4294967295: no
 * limit) and returns the number of bytes waiting then (0 after a time-out or with no
 * camera open). Returns at once when bytes are already waiting. Once the stream has ended
 * on its own (camera unplugged, endpoint stalled), a wait without limit returns at once
 * with the number waiting (0 when all are read); a wait with a time-out still waits for
 * its time-out. */
KELVANE_API int ls_waitforpipe(unsigned int timeout);
/* Sets the bulk transfer length for the next open; KQ_ERR_DEVICE_ACTIVE while a camera is
 * open. Transfers shorter than this length are dropped. */
KELVANE_API int ls_setpacketlength(int packetlength);
/* Throughput of the stream in bytes per second, measured about once a second; 0 with no
 * camera open or before the first second of data. */
KELVANE_API int ls_getfps(void);

/* ---- Device commands ---- */
/* Status byte of MCU1's endpoint 6 (the line-data endpoint). */
KELVANE_API int ls_ep6stat(unsigned char *status, unsigned int timeout);
/* Resets MCU1's FIFO; the host's ring buffer is not touched. */
KELVANE_API int ls_resetfifo(unsigned int timeout);
/* Guarded commands: key must be KELVANE_CONFIRMATION_KEY, else KQ_ERR_POWER_SECURITY and
 * nothing is sent. */
KELVANE_API int ls_cwp(unsigned char setting, unsigned int key, unsigned int timeout);
KELVANE_API int ls_dwp(unsigned char setting, unsigned int key, unsigned int timeout);
KELVANE_API int ls_psy(unsigned char setting, unsigned int key, unsigned int timeout);
/* State of the camera's power pins. */
KELVANE_API int ls_getpowerpins(unsigned char *pins, unsigned int timeout);
/* Sensor head's identification record: type code and second word. */
KELVANE_API int ls_getsensortype(unsigned short *type, unsigned short *word2, unsigned int timeout);

/* ---- Sensor catalogue ---- */
/* Lookups by sensor type code (0x1000 to 0x1012; 13 known codes). An unknown code gives
 * KQ_ERROR_SENSOR_TYPE: the mask functions then leave mask and bits untouched, the default
 * parameters are all 0, and both times are 0. Needs no camera. */
/* Configuration register write: (value AND mask) OR bits. */
KELVANE_API int ls_getsensorconfigmask(unsigned short type, unsigned short *mask, unsigned short *bits);
/* Multiplexer register write: (value AND mask) OR bits. */
KELVANE_API int ls_getsensormuxmask(unsigned short type, unsigned short *mask, unsigned short *bits);
/* The eight default parameters of a sensor type, first to eighth. */
KELVANE_API int ls_getsensordefaultparameter(unsigned short type, unsigned short *p1, unsigned short *p2, unsigned short *p3, unsigned short *p4, unsigned short *p5, unsigned short *p6, unsigned short *p7, unsigned short *p8);
/* Name of a sensor type, "-?-" for an unknown code; never NULL, never to be freed. */
KELVANE_API const char *ls_getsensorname(unsigned short type);
/* Shortest and longest integration time of a sensor type (unsigned 32-bit). */
KELVANE_API int ls_getminmaxtime(unsigned short type, unsigned int *mintime, unsigned int *maxtime);

/* ---- I2C bridge ---- */
/* address: the 8-bit write-address form (7-bit address shifted left by one; bit 0 is
 * dropped). length: 1 to 64, else KQ_ERR_I2C_INVALID_SIZE and nothing is sent. status: the
 * bridge status after the transfer (8 "I2C_OK"; 255 when it could not be read); a status
 * other than 8 gives KQ_ERR_I2C_TRANSFER. Reads return the number of bytes received in
 * *length: 0 when the data request fails or the status is not 8, the bytes received when
 * only the status read fails (status 255); a refused length leaves *length and *status as
 * they were, and a failed data request leaves *status. The flash forms work the same on
 * the flash memory. */
KELVANE_API int ls_readi2c(unsigned char address, void *data, unsigned short *length, unsigned char *status, unsigned int timeout);
KELVANE_API int ls_writei2c(unsigned char address, void *data, unsigned short length, unsigned char *status, unsigned int timeout);
/* Bus frequency setting: bit 0 only. */
KELVANE_API int ls_seti2cfreq(unsigned char setting, unsigned int timeout);
KELVANE_API int ls_geti2cfreq(unsigned char *setting, unsigned int timeout);
/* Status of the last bus transfer; 255 on failure. */
KELVANE_API int ls_geti2cstat(unsigned char *status, unsigned int timeout);
/* Name of a bridge status ("I2C_OK", "I2C_NACK", ...); never NULL, never to be freed. */
KELVANE_API const char *ls_geti2cstring(unsigned char status);
KELVANE_API int ls_writei2cflash(unsigned char address, void *data, unsigned short length, unsigned char *status, unsigned int timeout);
KELVANE_API int ls_readi2cflash(unsigned char address, void *data, unsigned short *length, unsigned char *status, unsigned int timeout);

/* ---- ADC registers ---- */
/* Asks the camera to save its current settings, or to reset them. */
KELVANE_API int ls_savesettings(unsigned int timeout);
KELVANE_API int ls_resetsettings(unsigned int timeout);
/* Register reads: the 16-bit word as the camera gives it (0 on failure). pga1 to pga3 are
 * the red, green and blue gains, offset1 to offset3 the red, green and blue offsets. */
KELVANE_API int ls_getadcconfig(unsigned short *value, unsigned int timeout);
KELVANE_API int ls_getadcmux(unsigned short *value, unsigned int timeout);
KELVANE_API int ls_getadcpga1(unsigned short *value, unsigned int timeout);
KELVANE_API int ls_getadcpga2(unsigned short *value, unsigned int timeout);
KELVANE_API int ls_getadcpga3(unsigned short *value, unsigned int timeout);
KELVANE_API int ls_getadcoffset1(unsigned short *value, unsigned int timeout);
KELVANE_API int ls_getadcoffset2(unsigned short *value, unsigned int timeout);
KELVANE_API int ls_getadcoffset3(unsigned short *value, unsigned int timeout);
/* Configuration and multiplexer: masked for the attached sensor (its type is read from the
 * sensor head on every call; see ls_getsensorconfigmask and ls_getsensormuxmask). */
KELVANE_API int ls_setadcconfig(unsigned short value, unsigned int timeout);
KELVANE_API int ls_setadcmux(unsigned short value, unsigned int timeout);
/* All three gains at once (sent as 16-bit values); 3x: the same gain for all three. */
KELVANE_API int ls_setadcpga(unsigned short red, unsigned short green, unsigned short blue, unsigned int timeout);
KELVANE_API int ls_setadc3xpga(unsigned short value, unsigned int timeout);
/* Single-register writes keep the low 9 bits of value. */
KELVANE_API int ls_setadcpga1(unsigned short value, unsigned int timeout);
KELVANE_API int ls_setadcpga2(unsigned short value, unsigned int timeout);
KELVANE_API int ls_setadcpga3(unsigned short value, unsigned int timeout);
/* All three offsets at once (sent as 16-bit values); 3x: the same offset for all three. */
KELVANE_API int ls_setadcoffset(unsigned short red, unsigned short green, unsigned short blue, unsigned int timeout);
KELVANE_API int ls_setadc3xoffset(unsigned short value, unsigned int timeout);
KELVANE_API int ls_setadcoffset1(unsigned short value, unsigned int timeout);
KELVANE_API int ls_setadcoffset2(unsigned short value, unsigned int timeout);
KELVANE_API int ls_setadcoffset3(unsigned short value, unsigned int timeout);

/* ---- CPU2 registers ---- */
/* CPU2 keeps its settings in numbered registers, reached over MCU1's serial relay. A set sends
 * the value and then reads CPU2's verdict; CPU2's error number n comes back as
 * KQ_ERR_CPU2_BASE - n. Every get stores 0 in its out-value on any failure.
 * Each reply of CPU2 is fetched with the time-out held within 1000 to 25500 ms: a time-out
 * of 0 gives 1000 ms there, not an unlimited wait. */
/* Mode 0 to 3 (the value is cut to 2 bits), state 0 or 1 (cut to 1 bit), integration time. */
KELVANE_API int ls_setmode(unsigned char mode, unsigned int timeout);
KELVANE_API int ls_setstate(unsigned char state, unsigned int timeout);
KELVANE_API int ls_setinttime(unsigned int inttime, unsigned int timeout);
/* CPU2's version and CPU2's own sensor type code, each cut to 16 bits. */
KELVANE_API int ls_getmcu2version(unsigned short *version, unsigned int timeout);
KELVANE_API int ls_getmcu2sensortype(unsigned short *type, unsigned int timeout);
/* Mode and state as CPU2 reports them, cut to 8 bits. */
KELVANE_API int ls_getmode(unsigned char *mode, unsigned int timeout);
KELVANE_API int ls_getstate(unsigned char *state, unsigned int timeout);
/* Integration time, 0 to 4294967295. */
KELVANE_API int ls_getinttime(unsigned int *inttime, unsigned int timeout);
/* CPU2's packet length (not the host's bulk transfer length of ls_setpacketlength). */
KELVANE_API int ls_getpacketlength(int *packetlength, unsigned int timeout);
/* CPU2's custom-firmware indicator, not interpreted. */
KELVANE_API int ls_customfirmware(unsigned int *custom, unsigned int timeout);

/* ---- CPU2 firmware update ---- */
/* One function per step; the application orders the steps and splits the image. The out-value
 * of ls_cpu2flash_f2 and ls_cpu2flash_f2_lastbyte is written only on success. */
/* Sends length bytes of firmware data (length 0: a request without data). libusb on Linux
 * refuses control data over 4096 bytes (LIBUSB_ERROR_INVALID_PARAM): send pieces of at most 4096. */
KELVANE_API int ls_cpu2flashdata(unsigned short length, void *data, unsigned int timeout);
KELVANE_API int ls_cpu2flash_f0(unsigned int timeout);
/* CPU2 must echo value. */
KELVANE_API int ls_cpu2flash_f1(unsigned short value, unsigned int timeout);
KELVANE_API int ls_cpu2flash_f2(unsigned short *value, unsigned int timeout);
/* value is 65535 when CPU2 reports the update complete. */
KELVANE_API int ls_cpu2flash_f2_lastbyte(unsigned char lastbyte, unsigned short *value, unsigned int timeout);

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_H */
