/* libkelvane-capture: the HDF5 file of `kelvane capture` (NeXus, written in SWMR mode), made
 * by the tool's own writer, for programs that read the camera themselves (the Python
 * package's kelvane.recording, the Tango device server). It makes no call into libkelvane:
 * what the file tells about the camera comes in as metadata.
 *
 * Every function returns KCAP_OK (0) or a negative KCAP_ERR_ code; kcap_last_error() then
 * gives the reason in words (per thread, valid until the thread's next call). A recording is
 * used from one thread at a time; different recordings are independent. */
#ifndef KELVANE_CAPTURE_H
#define KELVANE_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KCAP_OK 0
#define KCAP_ERR_ARGUMENT (-1) /* a missing argument, pixels below 1, metadata that is no JSON object */
#define KCAP_ERR_FILE (-2)     /* the file could not be created or written; the reason says why */

#define KCAP_API __attribute__((visibility("default")))

typedef struct kcap_recording kcap_recording;

KCAP_API int kcap_version(void); /* major * 256 + minor */
KCAP_API const char* kcap_last_error(void);

/* Creates the file at `path` for lines of `pixels` samples. metadata_json is what `kelvane
 * capture` stores beside the lines: a JSON object of sections ({"camera": {"serial": ...},
 * "sensor": {...}, "catalogue": {...}, "adc": {...}, "cpu2": {...}, "capture": {"pixels": P,
 * "start_time": "2026-01-02T03:04:05.678Z", "tool_version": ...}}); the root attributes are
 * its values by their dotted names, and the NXdetector's fields are taken from them. Writing
 * in SWMR mode begins here: a reader can follow the file from now on. A file that existed is
 * overwritten: refuse it before, where the policy is known. On failure nothing is left
 * behind that this call created. */
KCAP_API int kcap_open(const char* path, int pixels, const char* metadata_json, kcap_recording** recording);

/* `count` bytes of the line stream as they left the ring buffer at host_time (seconds since
 * 1970-01-01 UTC); the first call starts on a line boundary, and a line may be cut anywhere
 * between two calls. The lines go to the file a chunk at a time, flushed once a second.
 * After a failure to write the recording takes nothing more and every call returns
 * KCAP_ERR_FILE with the reason; kcap_close still ends the file as far as it can. */
KCAP_API int kcap_write(kcap_recording* recording, const uint8_t* data, size_t count, double host_time);

/* Completes the file with its end reason ("complete", "interrupted", "terminated", "camera
 * lost", at most 32 bytes) and frees the recording, whatever the result. `lines` (may be
 * NULL) gets the number of complete lines the file holds. */
KCAP_API int kcap_close(kcap_recording* recording, const char* end_reason, uint64_t* lines);

#ifdef __cplusplus
}
#endif

#endif
