#include "outputs/png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstring>

namespace kelvane_tool {
namespace {

struct PngContext {
    std::FILE* out;
    char message[256];
};

void on_png_error(png_structp png, png_const_charp message)
{
    auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
    if (context->message[0] == '\0')
        std::snprintf(context->message, sizeof context->message, "%s", message);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// libpng's own writer says only "Write Error"; this one keeps the system's reason.
void write_data(png_structp png, png_bytep data, png_size_t length)
{
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    errno = 0;
    if (std::fwrite(data, 1, length, context->out) != length) {
        std::snprintf(context->message, sizeof context->message, "%s", std::strerror(errno != 0 ? errno : EIO));
        png_error(png, context->message);
    }
}

void flush_data(png_structp png)
{
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    errno = 0;
    if (std::fflush(context->out) != 0) {
        std::snprintf(context->message, sizeof context->message, "%s", std::strerror(errno != 0 ? errno : EIO));
        png_error(png, context->message);
    }
}

} // namespace

// libpng reports errors by longjmp; this function therefore holds no object with a
// destructor between setjmp and the end.
std::string write_gray_png(std::FILE* out, const PngImage& image, std::uint8_t* row, PngRowSource source,
                           void* context)
{
    PngContext io{out, {}};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, on_png_error, on_png_warning);
    if (png == nullptr)
        return "cannot set up libpng";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return io.message[0] != '\0' ? io.message : "libpng failed";
    }
    // libpng refuses images over 1,000,000 pixels wide or high unless told otherwise; a
    // waterfall of a long capture is far higher than that.
    png_set_user_limits(png, kPngMaxDimension, kPngMaxDimension);
    png_set_write_fn(png, &io, write_data, flush_data);
    png_set_IHDR(png, info, image.width, image.height, image.depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        source(context, y, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return {};
}

} // namespace kelvane_tool
