/*
 * Encodes an 8-bit grayscale image one row at a time: the caller's source fills the single row
 * buffer, and libpng takes that row before the next one is asked for. An error inside libpng jumps
 * back to the setjmp branch, which frees libpng's structures and returns the stored message as the
 * result.
 */
#include "png_writer.h"

#include <png.h>

#include <cstring>

namespace kelvane_tool {
namespace {

struct PngError {
    char message[256];
};

void on_png_error(png_structp png, png_const_charp message)
{
    auto* error = static_cast<PngError*>(png_get_error_ptr(png));
    // The text has to be stored before the jump, since libpng does not allow its error handler to
    // return. Messages longer than 255 characters are cut.
    std::snprintf(error->message, sizeof error->message, "%s", message);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

} // namespace

// libpng reports errors by longjmp; this function therefore holds no object with a
// destructor between setjmp and the end.
std::string write_gray_png(std::FILE* out, std::uint32_t width, std::uint32_t height, std::uint8_t* row,
                           PngRowSource source, void* context)
{
    PngError error{};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
    if (png == nullptr)
        return "cannot set up libpng";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return error.message[0] != '\0' ? error.message : "libpng failed";
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y) {
        source(context, y, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return {};
}

} // namespace kelvane_tool
