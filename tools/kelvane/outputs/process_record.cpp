/*
 * Writes the NXprocess group in two layers: single fields picked from the processing record, then
 * the whole record and calibration as JSON text. write_process_record() opens the group and lends
 * it to the two helpers, which add a subgroup when their JSON is an object. The group handles
 * close as they go out of scope.
 */
#include "outputs/process_record.h"

#include "camera/metadata.h"

namespace kelvane_tool {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A dark or reference of the processing record: "electrical" as text, a saved spectrum
// ({"origin", "time", "settings"}) as an NXnote of those fields (settings as JSON); nothing
// without one.
void write_note(const NexusWriter& nexus, hid_t process, const char* name, const json& entry)
{
    if (entry.is_string()) {
        nexus.value(process, name, entry.get<std::string>());
        return;
    }
    if (!entry.is_object())
        return;
    Hdf5Handle group = nexus.group(process, name, "NXnote");
    for (const char* key : {"origin", "time", "settings"}) {
        // A key that is absent becomes a null value and is stored as the text null; settings given
        // as an object are stored as their JSON. The conditional makes a copy, which the reference
        // keeps alive for the loop body.
        const json& v = entry.contains(key) ? entry[key] : json();
        nexus.value(group.get(), key, v.is_string() ? v.get<std::string>() : v.dump());
    }
}

void write_calibration(const NexusWriter& nexus, hid_t process, const json& calibration)
{
    if (!calibration.is_object())
        return;
    Hdf5Handle group = nexus.group(process, "calibration", "NXnote");
    nexus.value(group.get(), "coefficients", ordered_json(calibration["coefficients"]));
    // With coefficients 400 and 0.5, pixel 100 lies at 400 + 0.5 * 100 = 450 nm.
    nexus.attribute(group.get(), "description", "wavelength in nm of pixel p: sum of c[i] p^i");
    nexus.value(group.get(), "rms_nm", calibration.value("rms_nm", 0.0), "nm");
    for (const char* key : {"date", "lamp", "file"})
        nexus.value(group.get(), key, calibration.value(key, std::string()));
}

} // namespace

void write_process_record(const NexusWriter& nexus, hid_t entry, const SpectraSetup& setup)
{
    const json& record = setup.record;
    Hdf5Handle process = nexus.group(entry, "process", "NXprocess");
    nexus.value(process.get(), "program", "kelvane");
    nexus.value(process.get(), "version", tool_version());
    nexus.value(process.get(), "date", utc_timestamp_now());
    nexus.value(process.get(), "quantity", record.value("quantity", std::string("counts")));
    nexus.value(process.get(), "average", static_cast<std::uint64_t>(setup.average));
    nexus.value(process.get(), "boxcar", record.value("boxcar", 1));
    nexus.value(process.get(), "peaks", static_cast<std::uint64_t>(setup.peaks));
    nexus.value(process.get(), "saturation_level", setup.chain.saturation_level, "counts");
    // A name missing from the record becomes null, for which write_note() writes nothing.
    for (const char* name : {"dark", "reference"})
        write_note(nexus, process.get(), name, record.value(name, json()));
    if (record.contains("nonlinearity") && record["nonlinearity"].is_array())
        nexus.value(process.get(), "nonlinearity", ordered_json(record["nonlinearity"]));
    write_calibration(nexus, process.get(), setup.calibration);
    // The full text keeps record keys that have no field of their own above.
    nexus.value(process.get(), "processing", record.dump());
    nexus.value(process.get(), "calibration_record", setup.calibration.dump());
}

} // namespace kelvane_tool
