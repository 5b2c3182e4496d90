// Choosing and opening the camera that a subcommand works on.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace kelvane_tool {

// USB transfer time-out of every request the tool sends, in milliseconds.
constexpr unsigned int kTimeoutMs = 1000;

// --index N or --serial S; neither means the first listed camera.
struct CameraSelection {
    int index = 0;
    std::string serial;
    bool by_serial = false;
};

void add_selection_options(CLI::App& command, CameraSelection& selection);

// --fifo-size and --packet-length, the stream's settings for the open (ls_initialize);
// packet_length stays 0 unless given (automatic: see transfer_length.h).
void add_stream_options(CLI::App& command, int& fifo_size, int& packet_length, const std::string& fifo_help);

// Lists the cameras and opens the selected one; returns the library's result (0: open).
int open_selected(const CameraSelection& selection);

// Lists the cameras and opens the selected one; returns its list index. Throws a Failure
// that explains a failed open with what the device list and the USB bus show: the same
// meaning and try lines for every command and the view.
int open_camera(const CameraSelection& selection);

// Closes the open camera and opens the selected one again (open_camera) with a stream of
// transfers of packet_length bytes; returns its list index.
int open_camera_again(const CameraSelection& selection, int packet_length);

// Lists the cameras and opens the selected one (open_camera); closes it when destroyed.
class OpenCamera {
public:
    explicit OpenCamera(const CameraSelection& selection);
    ~OpenCamera();
    OpenCamera(const OpenCamera&) = delete;
    OpenCamera& operator=(const OpenCamera&) = delete;

    // Closes the camera now (stopping its stream); returns the library's result.
    int close();
    // Closes the camera and opens it again with a stream of transfers of packet_length bytes.
    void reopen(int packet_length);
    int index() const { return index_; }

private:
    CameraSelection selection_;
    int index_ = -1;
    bool open_ = false;
};

} // namespace kelvane_tool
