/*
 * Minimal libkelvane program in C: list the cameras, open the first one, set the
 * integration time and read a number of bytes of line data.
 *
 * Build against an installed libkelvane:
 *     cc minimal.c $(pkg-config --cflags --libs kelvane) -o minimal
 * Usage: minimal [BYTES [INTEGRATION_TIME]]
 */
#include <kelvane.h>

#include <stdio.h>
#include <stdlib.h>

#define TIMEOUT_MS 1000u

static int fail(const char *what, int code)
{
    fprintf(stderr, "minimal: %s: %s (%d)\n", what, ls_geterrorstring(code), code);
    ls_closedevice();
    return 1;
}

int main(int argc, char **argv)
{
    long want = argc > 1 ? strtol(argv[1], NULL, 0) : 65536;
    unsigned int inttime = argc > 2 ? (unsigned int)strtoul(argv[2], NULL, 0) : 5000u;
    int count, i, rc, idle = 0;
    long got = 0;
    unsigned char *data;

    count = ls_enumdevices();
    printf("%d camera(s) attached\n", count);
    for (i = 0; i < count; i++)
        printf("  %d: %s, %s, serial %s, MCU1 version 0x%04x\n", i, ls_getvendorname(i),
               ls_getproductname(i), ls_getserialnumber(i), ls_getmcu1version(i));
    if (count == 0)
        return 1;

    rc = ls_opendevicebyindex(0);
    if (rc != 0)
        return fail("opening camera 0", rc);
    rc = ls_setinttime(inttime, TIMEOUT_MS);
    if (rc != 0)
        return fail("setting the integration time", rc);

    data = malloc(want > 0 ? (size_t)want : 1);
    if (data == NULL)
        return fail("allocating the buffer", 12);
    /* The stream runs from the open on; wait for data and take what is waiting. Give up
     * after five seconds without any. */
    while (got < want && idle < 50) {
        if (ls_waitforpipe(100) <= 0) {
            idle++;
            continue;
        }
        idle = 0;
        got += ls_getpipe(data + got, (int)(want - got));
    }
    printf("read %ld of %ld bytes (integration time %u)\n", got, want, inttime);
    if (got >= 4)
        printf("first bytes: %02x %02x %02x %02x\n", data[0], data[1], data[2], data[3]);
    free(data);

    rc = ls_closedevice();
    if (rc != 0)
        return fail("closing the camera", rc);
    return got == want ? 0 : 1;
}
