// A report of named values in sections, printed as aligned text or as JSON. A value that
// could not be read is kept as its error: null in JSON (with the message under "errors"),
// the message in the text form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kelvane_tool {

class Report {
public:
    // Starts a new section; later entries belong to it.
    void section(const std::string& name);

    // An entry with its JSON value and its text form.
    void add(const std::string& key, nlohmann::ordered_json value, std::string text);
    void add(const std::string& key, unsigned value) { add(key, value, std::to_string(value)); }
    void add_hex(const std::string& key, unsigned value, int digits = 4);
    void add_text(const std::string& key, const std::string& value) { add(key, value, value); }

    // An entry whose read failed with code.
    void add_error(const std::string& key, int code);

    nlohmann::ordered_json json() const;
    std::string text() const;

private:
    struct Entry {
        std::string key;
        nlohmann::ordered_json value;
        std::string text;
        bool failed;
    };
    std::vector<std::pair<std::string, std::vector<Entry>>> sections_;
};

} // namespace kelvane_tool
