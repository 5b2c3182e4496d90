/* libkelvane-spectra: spectra from line-scan camera lines, for programs that cannot link
 * the C++ classes (the Python package). The same code as the kelvane tool and view use.
 *
 * Every function returns KSP_OK (0) or a negative KSP_ERR_ code; ksp_last_error() then gives
 * the reason in words (per thread, valid until the thread's next call). Functions that
 * return JSON text write it into `out` of `*size` bytes; when it does not fit they return
 * KSP_ERR_SPACE and set `*size` to the bytes needed (the terminating NUL included).
 * A chain is used from one thread at a time; different chains are independent. */
#ifndef KELVANE_SPECTRA_H
#define KELVANE_SPECTRA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KSP_OK 0
#define KSP_ERR_ARGUMENT (-1) /* options or values that do not fit; the reason says which */
#define KSP_ERR_FILE (-2)     /* a camera or lamp file that cannot be read or is damaged */
#define KSP_ERR_SPACE (-3)    /* the output buffer is too small; *size has the size needed */
#define KSP_ERR_REFUSED (-4)  /* a calibration that was refused; the reason says why */
#define KSP_ERR_NOT_FOUND (-5) /* no camera file for the serial */

#define KSP_API __attribute__((visibility("default")))

typedef struct ksp_chain ksp_chain;

KSP_API int ksp_version(void); /* major * 256 + minor */
KSP_API const char* ksp_last_error(void);

/* A processing chain from JSON options: {"pixels": P, "dark": [...], "dark_pixels":
 * [[first, end], ...], "nonlinearity": [c0, c1, ...], "boxcar": W, "quantity": "counts" |
 * "transmittance" | "reflectance" | "absorbance", "reference": [...], "saturation_level": S}. */
KSP_API int ksp_chain_new(const char* options_json, ksp_chain** chain);
KSP_API void ksp_chain_free(ksp_chain* chain);
/* `lines` lines of P samples each, one after the other. */
KSP_API int ksp_chain_add_lines(ksp_chain* chain, const uint16_t* samples, size_t lines);
/* The spectrum of the lines added since the last finish: P values, and per pixel 1/0 for
 * saturated and invalid (either may be NULL); `lines` (may be NULL) gets the count. */
KSP_API int ksp_chain_finish(ksp_chain* chain, double* values, uint8_t* saturated, uint8_t* invalid, size_t* lines);

/* Peaks of `pixels` values as JSON: [{"pixel", "fwhm_pixels", "height", "saturated"}, ...].
 * Options (JSON, may be NULL): {"min_signal_to_noise", "min_height", "saturation_level",
 * "max_peaks"}. `saturated` may be NULL. */
KSP_API int ksp_find_peaks(const double* values, const uint8_t* saturated, size_t pixels, const char* options_json,
                   char* out, size_t* size);

/* Wavelength calibration of a lamp spectrum. Options (JSON): {"lamp": "hg" | "ar" | "ne" |
 * "hg-ar" | FILE, "range": [first_nm, last_nm], "order": N, "max_rms_nm": R,
 * "min_signal_to_noise": S, "saturation_level": L}. Result (JSON): {"coefficients",
 * "rms_nm", "max_residual_nm", "lines": [{"pixel", "reference_nm", "fitted_nm",
 * "residual_nm"}], "saturated": [pixel, ...], "pixel_range"}. */
KSP_API int ksp_calibrate(const double* values, size_t pixels, const char* options_json, char* out, size_t* size);

/* The camera file for `serial` (or the file `override_path` names, when not NULL or empty),
 * as JSON with its "path". KSP_ERR_NOT_FOUND when there is none. */
KSP_API int ksp_camera_file_find(const char* serial, const char* override_path, char* out, size_t* size);

/* The lines of a built-in lamp or a lamp file: [[wavelength_nm, relative_intensity], ...]. */
KSP_API int ksp_lamp_lines(const char* lamp, char* out, size_t* size);

#ifdef __cplusplus
}
#endif

#endif
