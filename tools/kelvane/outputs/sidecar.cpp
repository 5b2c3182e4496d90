#include "outputs/sidecar.h"

#include "outputs/target_file.h"

namespace kelvane_tool {

void Sidecar::write(nlohmann::ordered_json contents) const
{
    if (data_path_ == "-")
        return;
    const auto slash = data_path_.rfind('/');
    nlohmann::ordered_json doc = {{"file", slash == std::string::npos ? data_path_ : data_path_.substr(slash + 1)}};
    for (const auto& [key, value] : contents.items())
        doc[key] = value;
    doc["metadata"] = metadata_;
    const std::string text = doc.dump(2) + "\n";
    TargetFile file(path());
    try {
        file.begin();
        file.write(text.data(), text.size());
        file.close();
    } catch (...) {
        // A sidecar that cannot be complete is not left half-written, if the tool made it.
        file.cancel();
        throw;
    }
}

} // namespace kelvane_tool
