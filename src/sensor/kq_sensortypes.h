// Sensor head and analog front end: the catalogue of supported sensors, with name, ADC register
// masks, default parameters and integration-time limits per sensor type code. Constant data; no
// state, no device.
#pragma once

class kq_sensortypes {
public:
    // Each lookup with a result code returns 0 for a known type code and
    // KQ_ERROR_SENSOR_TYPE otherwise.

    // Configuration register mask and forced bits; unknown code: both left as they were.
    int get_sensor_configmask(unsigned short type, unsigned short& mask, unsigned short& bits);
    // Multiplexer register mask and forced bits; unknown code: both left as they were.
    int get_sensor_muxmask(unsigned short type, unsigned short& mask, unsigned short& bits);
    // The eight default parameters; all eight are 0 for an unknown code.
    int get_sensor_default_parameter(unsigned short type, unsigned short& p1, unsigned short& p2,
                                     unsigned short& p3, unsigned short& p4, unsigned short& p5,
                                     unsigned short& p6, unsigned short& p7, unsigned short& p8);
    // The sensor's name, "-?-" for an unknown code; never null, lives as long as the library.
    const char* get_sensor_name(unsigned short type);
    // Shortest and longest integration time; both 0 for an unknown code.
    int get_minmax_time(unsigned short type, unsigned int& mintime, unsigned int& maxtime);
};
