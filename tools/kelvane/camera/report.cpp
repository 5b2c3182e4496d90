/*
 * Collects named values section by section and renders them as JSON or as aligned text. New
 * entries go into the section begun last, so section() has to come before the first entry. Both
 * renderings walk the same list, and a failed read stays in it as an entry with a null value and
 * its message as text.
 */
#include "camera/report.h"

#include "camera/format.h"
#include "kelvane.h"

#include <algorithm>

namespace kelvane_tool {

void Report::section(const std::string& name)
{
    sections_.push_back({name, {}});
}

void Report::add(const std::string& key, nlohmann::ordered_json value, std::string text)
{
    sections_.back().second.push_back({key, std::move(value), std::move(text), false});
}

void Report::add_hex(const std::string& key, unsigned value, int digits)
{
    add(key, value, hex(value, digits) + " (" + std::to_string(value) + ")");
}

void Report::add_error(const std::string& key, int code)
{
    const std::string message = std::string(ls_geterrorstring(code)) + " (" + std::to_string(code) + ")";
    sections_.back().second.push_back({key, nullptr, "n/a: " + message, true});
}

nlohmann::ordered_json Report::json() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    nlohmann::ordered_json errors = nlohmann::ordered_json::object();
    for (const auto& [name, entries] : sections_) {
        nlohmann::ordered_json& section = out[name] = nlohmann::ordered_json::object();
        for (const auto& e : entries) {
            section[e.key] = e.value;
            // add_error puts the five characters "n/a: " in front of the message; substr(5) takes
            // them off again for the JSON errors.
            if (e.failed)
                errors[name + "." + e.key] = e.text.substr(5);
        }
    }
    out["errors"] = errors;
    return out;
}

std::string Report::text() const
{
    // The longest key of all sections sets one column for the whole report: with a longest key of
    // 10, a key of 4 is followed by 8 spaces.
    std::size_t width = 0;
    for (const auto& s : sections_)
        for (const auto& e : s.second)
            width = std::max(width, e.key.size());
    std::string out;
    for (const auto& [name, entries] : sections_) {
        out += name + "\n";
        for (const auto& e : entries)
            out += "  " + e.key + std::string(width + 2 - e.key.size(), ' ') + e.text + "\n";
    }
    return out;
}

} // namespace kelvane_tool
