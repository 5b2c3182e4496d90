/*
 * Packs a frame and its waterfall rows into one byte string: a length word, the JSON header, then
 * the bare sample arrays. The header text is made first, because its size goes out ahead of it.
 * The arrays carry no lengths of their own, so a reader has to work out their places from the
 * header's pixels and its list of rows.
 */
#include "FrameEncoder.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>

namespace kelvane_view {

namespace {

void pad4(QByteArray& out)
{
    while (out.size() % 4 != 0)
        out.append('\0');
}

template <class T>
void append_values(QByteArray& out, const T* values, std::size_t count)
{
    // Little-endian machines only (x86-64, arm64): the bytes go out as they are.
    out.append(reinterpret_cast<const char*>(values), static_cast<qsizetype>(sizeof(T) * count));
}

double wall_clock_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

} // namespace

QByteArray encode_frame(const Frame& newest, const std::vector<const WaterfallRow*>& rows, int pixels)
{
    nlohmann::json row_list = nlohmann::json::array();
    for (const WaterfallRow* r : rows)
        row_list.push_back({{"first", r->first_line}, {"count", r->line_count}, {"marker", r->marker}});
    const nlohmann::json header = {{"seq", newest.sequence},     {"last_line", newest.last_line},
                                   {"arrival_ms", newest.arrival_ms}, {"sent_ms", wall_clock_ms()},
                                   {"average", newest.average},  {"pixels", pixels},
                                   {"quantity", newest.quantity}, {"unit", newest.unit},
                                   {"peaks", newest.peaks},      {"rows", row_list}};
    const std::string text = header.dump();
    const auto p = static_cast<std::size_t>(pixels);

    QByteArray out;
    // Per pixel: two floats, two mark bytes and one float per row, so 18 bytes with two rows. The
    // 12 covers the length word and both paddings.
    out.reserve(static_cast<qsizetype>(12 + text.size() + p * (4 + 4 + 1 + 1 + 4 * rows.size())));
    const std::uint32_t length = static_cast<std::uint32_t>(text.size());
    append_values(out, &length, 1);
    out.append(text.data(), static_cast<qsizetype>(text.size()));
    pad4(out);
    append_values(out, newest.latest.data(), p);
    append_values(out, newest.mean.data(), p);
    append_values(out, newest.latest_saturated.data(), p);
    append_values(out, newest.mean_saturated.data(), p);
    // The marks take 2 * pixels bytes, so an odd pixel count leaves two bytes to fill.
    pad4(out);
    for (const WaterfallRow* r : rows)
        append_values(out, r->samples.data(), p);
    return out;
}

} // namespace kelvane_view
