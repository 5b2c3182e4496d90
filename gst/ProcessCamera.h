// The camera of this process. libkelvane holds one camera per process and is called from one
// thread at a time, so every element of the process reaches it through this class: one
// element at a time owns it (claim), and every ls_ call, from the streaming thread, from a
// state change or from a property set by the application, runs under one process-wide lock.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane_gst {

// 0 on success, else the library's code and what went wrong in plain words.
struct Outcome {
    int code = 0;
    std::string message;
    bool ok() const { return code == 0; }
};

struct OpenRequest {
    std::string owner;   // who asks, named in the refusal another owner gets
    std::string serial;  // empty: the first listed camera
    int fifo_size = 0;
    int packet_length = 0;
};

// What the open camera told about itself.
struct CameraFacts {
    std::string serial;
    unsigned short sensor_type = 0;
    std::string sensor_name;
    unsigned int shortest_us = 0;  // the sensor's integration-time limits
    unsigned int longest_us = 0;
    std::string limits_unknown;    // why the limits could not be read; empty when they were
    unsigned int integration_us = 0;  // as the camera reports it now
};

class ProcessCamera {
public:
    // USB time-out of every command, in milliseconds.
    static constexpr unsigned int kTimeoutMs = 1000;

    ProcessCamera() = default;
    ~ProcessCamera() { close(); }
    ProcessCamera(const ProcessCamera&) = delete;
    ProcessCamera& operator=(const ProcessCamera&) = delete;

    // Takes the process's camera for this object (refused while another object has it),
    // lists the cameras and opens the requested one with the request's ring buffer and
    // transfer length, and reads its facts.
    Outcome open(const OpenRequest& request);
    // Closes and opens the same camera again with another transfer length.
    Outcome reopen(int packet_length);
    // Closes the camera and gives the process's camera up; nothing when not open.
    void close();
    // A copy: the integration time may change from another thread.
    CameraFacts facts();

    // Sets the integration time after checking it against the sensor's limits.
    Outcome set_integration_time(unsigned int microseconds);

    // Waits up to wait_ms for line data, then copies up to max waiting bytes into
    // destination; returns how many (0 after the wait found none).
    int read(std::uint8_t* destination, int max, unsigned int wait_ms);
    // Bytes in the ring buffer now, and the most that a read found waiting since the open.
    int waiting();
    int peak_waiting();
    // Asks the camera for its line endpoint's status: fails once the camera is gone.
    Outcome probe();

private:
    Outcome open_locked();
    Outcome read_facts_locked();
    void close_locked();

    OpenRequest request_;
    bool open_ = false;
    CameraFacts facts_;
    int peak_waiting_ = 0;
};

} // namespace kelvane_gst
