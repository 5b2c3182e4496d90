/*
 * Writes a JSON description of a data file: its name without the directory, then the caller's
 * entries in their order, then the metadata. Data sent to standard output gets none.
 */
#include "sidecar.h"

#include "outputs.h"

#include <cstdio>

namespace kelvane_tool {

void Sidecar::write(nlohmann::ordered_json contents) const
{
    if (data_path_ == "-")
        return;
    const auto slash = data_path_.rfind('/');
    nlohmann::ordered_json doc = {{"file", slash == std::string::npos ? data_path_ : data_path_.substr(slash + 1)}};
    for (const auto& [key, value] : contents.items())
        doc[key] = value;
    // Set last, so it replaces any "metadata" entry in contents.
    doc["metadata"] = metadata_;
    const std::string text = doc.dump(2) + "\n";
    File file = open_file(path(), "w");
    std::fwrite(text.data(), 1, text.size(), file.get());
    close_file(file, path());
}

} // namespace kelvane_tool
