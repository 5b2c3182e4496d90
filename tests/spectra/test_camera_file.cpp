// The camera file: its fields read back as written, every damaged field named, and the
// order in which the file is looked for.
#include "CameraFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace kelvane_spectra;
namespace fs = std::filesystem;

namespace {

// Drives CameraFile from JSON text to fields and back, then through lookup and writing on disk.
// kComplete is the undamaged sample for the round trip and the write test, while the error cases
// are short texts with one fault each. Tests that touch the disk work inside a TempDir, and the
// lookup test points the environment at it so that the user's own camera files play no part.
const char* kComplete = R"({
  "serial": "KV000001",
  "pixels": 2048,
  "wavelength": {"coefficients": [340.0, 0.25, -8e-06], "pixel_range": [0, 2047], "rms_nm": 0.012,
                 "lamp": "hg-ar", "date": "2026-12-19T03:00:00Z",
                 "lines": [{"pixel": 101.5, "reference_nm": 365.015}]},
  "nonlinearity": {"coefficients": [1.0, -1e-06]},
  "dark_pixels": [[0, 16], [2040, 2048]]
})";

// Owns a folder named after the process id, so test processes running at once do not collide. Two
// objects alive in one process would share the folder, and the first one destroyed would remove it
// for both.
class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / ("camfile-" + std::to_string(::getpid()))) { fs::create_directories(path_); }
    ~TempDir() { fs::remove_all(path_); }
    fs::path write(const std::string& name, const std::string& text) const
    {
        const fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is returned.
        std::ofstream(p) << text;
        return p;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

} // namespace

TEST(CameraFile, ReadsEveryFieldAndWritesThemBack)
{
    const CameraFile f = CameraFile::parse(kComplete, "x.json");
    EXPECT_EQ(f.serial, "KV000001");
    EXPECT_EQ(f.pixels, 2048u);
    ASSERT_TRUE(f.wavelength);
    // By hand: 0.25 * 100 = 25 and 8e-6 * 100 * 100 = 0.08, which gives 364.92 nm.
    EXPECT_DOUBLE_EQ(f.wavelength->axis()(100), 340.0 + 25.0 - 0.08);
    EXPECT_EQ(f.wavelength->lamp, "hg-ar");
    ASSERT_EQ(f.wavelength->lines.size(), 1u);
    EXPECT_EQ(f.nonlinearity.size(), 2u);
    EXPECT_EQ(f.dark_pixels.size(), 2u);
    const CameraFile back = CameraFile::parse(f.to_json(), "y.json");
    // Comparing two outputs of to_json() leaves the layout and number format of kComplete out of
    // the test.
    EXPECT_EQ(back.to_json(), f.to_json());
}

TEST(CameraFile, DamagedFieldsAreNamed)
{
    // Each text is paired with the path of the field to be blamed. Broken JSON has no field, hence
    // the empty string. An unknown key such as "pixel" is an error too, so a misspelt name does
    // not pass unnoticed. The range [90, 110] is wrong only because the file gives 100 pixels.
    const std::pair<const char*, const char*> cases[] = {
        {"{", ""},
        {"[]", "the file"},
        {R"({"pixels": 0})", "pixels"},
        {R"({"pixels": "2048"})", "pixels"},
        {R"({"pixel": 2048})", "pixel"},
        {R"({"wavelength": {"coefficients": [340]}})", "wavelength.coefficients"},
        {R"({"wavelength": {"coefficients": [340, "x"]}})", "wavelength.coefficients[1]"},
        {R"({"wavelength": {"pixel_range": [0, 10]}})", "wavelength.coefficients"},
        {R"({"wavelength": {"coefficients": [1, 2], "pixel_range": [10, 0]}})", "wavelength.pixel_range"},
        {R"({"wavelength": {"coefficients": [1, 2], "lines": [{"pixel": 1}]}})", "wavelength.lines[0]"},
        {R"({"nonlinearity": {}})", "nonlinearity.coefficients"},
        {R"({"pixels": 100, "dark_pixels": [[90, 110]]})", "dark_pixels[0]"},
        {R"({"dark_pixels": [[5]]})", "dark_pixels[0]"},
    };
    for (const auto& [text, field] : cases) {
        try {
            // The path is only a label for the error; parse() works on the text, so no such file
            // needs to exist.
            CameraFile::parse(text, "/etc/kelvane/cameras/KV1.json");
            ADD_FAILURE() << "accepted: " << text;
        } catch (const CameraFileError& e) {
            EXPECT_EQ(e.field(), field) << text << ": " << e.what();
            EXPECT_EQ(e.file(), "/etc/kelvane/cameras/KV1.json");
            EXPECT_NE(std::string(e.what()).find("/etc/kelvane/cameras/KV1.json"), std::string::npos);
        }
    }
}

TEST(CameraFile, LookupOrderAndOverride)
{
    TempDir dir;
    const std::string xdg = (dir.path() / "xdg").string();
    const std::string home = (dir.path() / "home").string();
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    // No file in the search folders is a normal, empty result. A missing file at an explicitly
    // given path throws instead, as checked further down.
    EXPECT_FALSE(CameraFile::find("KV9"));

    dir.write("home/.config/kelvane/cameras/KV9.json", R"({"pixels": 10})");
    EXPECT_FALSE(CameraFile::find("KV9")) << "with XDG_CONFIG_HOME set, ~/.config is not looked at";
    ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(CameraFile::find("KV9"));
    EXPECT_EQ(CameraFile::find("KV9")->pixels, 10u);

    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    dir.write("xdg/kelvane/cameras/KV9.json", R"({"pixels": 20})");
    // Both files exist now; 20 rather than 10 shows that the XDG folder wins.
    EXPECT_EQ(CameraFile::find("KV9")->pixels, 20u);

    const auto other = dir.write("other.json", R"({"pixels": 30})");
    EXPECT_EQ(CameraFile::find("KV9", other.string())->pixels, 30u);
    EXPECT_THROW(CameraFile::find("KV9", (dir.path() / "missing.json").string()), CameraFileError);

    dir.write("xdg/kelvane/cameras/KV8.json", "{broken");
    EXPECT_THROW(CameraFile::find("KV8"), CameraFileError) << "a damaged file is never skipped";
    EXPECT_FALSE(CameraFile::find("../KV8")) << "a serial with a path in it names no file";
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(CameraFile, WriteCreatesTheFoldersAndReplacesWhole)
{
    TempDir dir;
    CameraFile f = CameraFile::parse(kComplete, "x");
    const std::string target = (dir.path() / "a" / "b" / "KV000001.json").string();
    f.write(target);
    EXPECT_EQ(CameraFile::read(target).to_json(), f.to_json());
    f.pixels = 1024;
    // The range [2040, 2048] would lie outside 1024 pixels and make the file unreadable. The text
    // also gets shorter, so remains of the first version would show up as broken JSON.
    f.dark_pixels.clear();
    f.write(target);
    EXPECT_EQ(CameraFile::read(target).pixels, 1024u);
    // One entry in the folder means that only the target itself is left after two writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "a" / "b"), fs::directory_iterator()), 1)
        << "no temporary file stays behind";
}
