// kelvane-virtual-camera [OPTIONS] -- COMMAND [ARGS...]
//
// Plugs virtual cameras into an emulated USB bus and runs the unmodified COMMAND
// against them (LD_PRELOAD and UMOCKDEV_DIR set), serving until it exits; exits
// with COMMAND's status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "VirtualBus.h"
#include "LampLines.h"
#include "OpticalScene.h"

namespace {

// The numeric fields that start at -1 mean "not given": main copies them into a CameraConfig only
// when they are 0 or more, so the config keeps its own default otherwise.
struct Options {
    int cameras = 1;
    std::vector<std::string> serials;
    bool no_serial = false;
    std::vector<int> locked;
    long sensor_type = -1;
    std::string trace_file;
    long long unplug_after_bytes = -1;
    bool stall_bulk = false;
    struct Fault { int request; kvsim::Direction dir; kvsim::ControlFault fault; };
    std::vector<Fault> control_faults;
    // The stream options write straight into this struct and main copies it whole into every
    // camera's config, so it needs no "not given" marker.
    kvsim::StreamConfig stream;
    bool never_answer_bulk = false;
    // I2C bus, ADC and the sensor head's record
    long sensor_word2 = -1;
    // 0 is a real value here, stored by --no-sensor-head, and must stay distinct from the -1 of an
    // option that was not given.
    long sensor_status = -1;
    long sensor_marker = -1;
    long eeprom_address = -1;
    long flash_address = -1;
    // CPU2
    std::vector<std::string> cpu2_replies;                       // queued next replies
    // The option admits only registers 0 to 255, so the later cast to uint8_t loses nothing.
    std::vector<std::pair<int, std::string>> cpu2_register_replies;
    long long cpu2_inttime = -1;
    std::string cpu2_firmware_out;
    // Run-time control and reports
    std::string control_fifo;
    std::string served_out;
};

// Used for start-up errors, before COMMAND is forked. std::exit does not unwind the stack, so
// destructors of the callers' local objects do not run.
[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "kelvane-virtual-camera: %s (see --help)\n", msg.c_str());
    std::exit(2);
}

// A value the options cannot take: reported as CLI11 reports its own errors (and, on the
// control FIFO, without ending the runner).
[[noreturn]] void bad_value(const std::string& msg) {
    // ValidationError is a CLI::ParseError. Thrown from an option callback it travels through
    // app.parse to the handler in parse(); thrown by a FIFO command it is caught in
    // ControlFifo::run.
    throw CLI::ValidationError(msg);
}

// Takes the whole string or nothing: "12x" is refused because strtol stops at the x.
long parse_number(const std::string& s, const char* what) {
    char* end = nullptr;
    // Base 0 lets the prefix choose the base, so 16, 0x10 and 020 all give 16. A leading zero
    // therefore means octal.
    long v = std::strtol(s.c_str(), &end, 0);
    // The empty string needs its own test: strtol returns 0 for it and leaves end on the
    // terminator, which looks like success.
    if (s.empty() || *end) bad_value(std::string("bad ") + what + ": " + s);
    return v;
}

// Same whole-string rule as parse_number, with strtod's syntax, so 1e3 gives 1000. Ranges are left
// to the caller.
double parse_real(const std::string& s, const char* what) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end) bad_value(std::string("bad ") + what + ": " + s);
    return v;
}

// Two digits make one byte, in the order written: "A5F0" gives 0xA5, 0xF0. An empty string gives
// an empty vector, not an error.
std::vector<uint8_t> parse_hex_bytes(const std::string& s) {
    if (s.size() % 2) bad_value("odd number of hex digits: " + s);
    std::vector<uint8_t> out;
    // The 0x prefix forces base 16 on each pair. It also catches wrong digits: for "0xG1" strtol
    // stops at the x, and parse_number refuses what is left over.
    for (size_t i = 0; i < s.size(); i += 2) out.push_back(uint8_t(parse_number("0x" + s.substr(i, 2), "hex byte")));
    return out;
}

// REQ[/in|/out]:KIND[:ARG][:once]   KIND = short:N | empty | stall | replace:HEX | never
Options::Fault parse_control_fault(const std::string& text) {
    // The text is cut at every colon and the last piece is added after the loop, so there is at
    // least one piece. "0x10/out:short:4:once" gives "0x10/out", "short", "4" and "once".
    std::vector<std::string> parts;
    size_t start = 0, pos;
    while ((pos = text.find(':', start)) != std::string::npos) {
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    parts.push_back(text.substr(start));
    if (parts.size() < 2) bad_value("bad --control-fault: " + text);
    // Value-initialised, because each kind below fills in only the fields it uses.
    Options::Fault f{};
    std::string req = parts[0];
    f.dir = kvsim::Direction::in;
    bool dir_given = false;
    // The direction is cut off the request before the number is parsed; parse_number would refuse
    // "0x10/in" as it stands.
    if (auto slash = req.find('/'); slash != std::string::npos) {
        const std::string d = req.substr(slash + 1);
        if (d != "in" && d != "out") bad_value("direction must be in or out: " + text);
        f.dir = d == "in" ? kvsim::Direction::in : kvsim::Direction::out;
        dir_given = true;
        req = req.substr(0, slash);
    }
    f.request = int(parse_number(req, "request code"));
    const std::string& kind = parts[1];
    // Index of the first piece after the kind and its argument: 2 for kinds without an argument, 3
    // for short and replace. Only "once" may stand there.
    size_t next = 2;
    using K = kvsim::ControlFault::Kind;
    if (kind == "short") {
        if (parts.size() < 3) bad_value("short needs a length: " + text);
        f.fault.kind = K::short_reply;
        f.fault.length = size_t(parse_number(parts[2], "length"));
        next = 3;
    } else if (kind == "replace") {
        if (parts.size() < 3) bad_value("replace needs hex bytes: " + text);
        f.fault.kind = K::replace;
        f.fault.bytes = parse_hex_bytes(parts[2]);
        next = 3;
    } else if (kind == "empty") {
        f.fault.kind = K::empty;
    } else if (kind == "stall") {
        f.fault.kind = K::stall;
    } else if (kind == "never") {
        f.fault.kind = K::never;
    } else {
        bad_value("unknown fault kind: " + kind);
    }
    if (parts.size() > next) {
        // "once" must also be the last piece: in "16:stall:once:x" next is 2 and there are 4
        // pieces, more than next + 1, so the text is refused.
        if (parts[next] != "once" || parts.size() > next + 1) bad_value("bad --control-fault: " + text);
        f.fault.once = true;
    }
    (void)dir_given;
    return f;
}

// C-like escapes of the CPU2 reply options: \r \n \t \\ \xNN.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash that ends the string has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) { out += s[i]; continue; }
        const char c = s[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == '\\') out += '\\';
        else if (c == 'x') {
            // i stands on the x here, so both digits exist only if i + 2 is still inside the
            // string. "\x41" has size 4 and i = 1, which passes; "\x4" has size 3 and is refused.
            if (i + 2 >= s.size()) bad_value("bad \\x escape: " + s);
            // "\x41" becomes "0x41" and gives the letter A. "\x00" is allowed too and puts a NUL
            // into the string, which std::string carries like any other character.
            out += char(parse_number("0x" + s.substr(i + 1, 2), "hex byte"));
            // Steps over the two digits; the x was consumed by ++i above and the loop's own ++i
            // moves on from the second digit.
            i += 2;
        } else bad_value("bad escape in: " + s);
    }
    return out;
}

// The child that receives forwarded signals. It is a global because a signal handler gets no
// argument beyond the signal number.
pid_t g_child = 0;

void forward_signal(int sig) {
    // The test matters: kill with pid 0 would signal the runner's whole process group. kill is
    // async-signal-safe, so a handler may call it.
    if (g_child > 0) kill(g_child, sig);
}

// Must run after the fork. An ignored signal stays ignored across execvp, so setting SIG_IGN
// earlier would leave COMMAND deaf to Ctrl-C.
void forward_signals_to(pid_t child) {
    // Set before the handlers are installed, so the first forwarded signal already finds its
    // target.
    g_child = child;
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    // The empty initialiser leaves sa_flags without SA_RESTART, so a forwarded signal interrupts
    // waitpid with EINTR; the wait loops in main retry for that reason.
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGHUP, &forward, nullptr);
}

// Called by main for each camera it creates at start. Queued replies go in one by one in
// command-line order, which is the order of the --cpu2-reply options.
void apply_cpu2_options(const Options& o, kvsim::VirtualCamera& cam) {
    cam.with_lock([&](kvsim::VirtualCamera& c) {
        kvsim::Cpu2& cpu2 = c.cpu2();
        for (const auto& r : o.cpu2_replies) cpu2.replace_next_reply(r);
        for (const auto& [reg, text] : o.cpu2_register_replies) cpu2.replace_register_replies(uint8_t(reg), text);
        return 0;
    });
}

void write_cpu2_firmware(const Options& o, kvsim::VirtualBus& bus) {
    // Only the first camera's image is written. With no camera on the bus no file is created.
    if (o.cpu2_firmware_out.empty() || bus.cameras().empty()) return;
    // Takes a copy under the camera's lock, so that the file is written and the figures are
    // printed without holding it.
    const kvsim::Cpu2::Flash flash =
        bus.cameras().front()->with_lock([](kvsim::VirtualCamera& c) { return c.cpu2().flash(); });
    std::ofstream out(o.cpu2_firmware_out, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.written.data()), std::streamsize(flash.written.size()));
    std::fprintf(stderr, "kelvane-virtual-camera: CPU2 firmware: %zu bytes, %u updates, checksum %u (0x%04x)\n",
                 flash.written.size(), flash.updates, unsigned(flash.checksum), unsigned(flash.checksum));
}

// Writes one object per camera in bus order, for example {"cameras": [{"bytes_served": 4096,
// "lines_lost": 0}]}. A bus without cameras gives an empty array, which is still valid JSON.
void write_served(const Options& o, kvsim::VirtualBus& bus) {
    if (o.served_out.empty()) return;
    std::ofstream out(o.served_out, std::ios::trunc);
    out << "{\"cameras\": [";
    // Empty before the first object and a comma afterwards, so commas stand only between objects.
    const char* sep = "";
    for (kvsim::VirtualCamera* cam : bus.cameras()) {
        out << sep << "{\"bytes_served\": " << cam->bulk_bytes_served() << ", \"lines_lost\": " << cam->lines_lost()
            << "}";
        sep = ", ";
    }
    out << "]}\n";
}

// The line pattern of --pattern and of the control FIFO's pattern command, by its name.
std::optional<kvsim::LinePattern> pattern_named(const std::string& name) {
    // Names are compared exactly, case included. A new pattern needs a row here to be reachable
    // from both the option and the FIFO.
    const std::pair<const char*, kvsim::LinePattern> patterns[] = {
        {"counter", kvsim::LinePattern::counter}, {"spectrum", kvsim::LinePattern::spectrum},
        {"lamp", kvsim::LinePattern::lamp}, {"continuum", kvsim::LinePattern::continuum}};
    for (const auto& [known, pattern] : patterns)
        if (name == known) return pattern;
    // The caller words the error: the option throws through bad_value, while the FIFO command
    // prints a message and carries on.
    return std::nullopt;
}

// Commands on the control FIFO: unplug the cameras, plug them in again.
class ControlFifo {
public:
    // Takes the configs by value because set_pattern edits them; main's own vector stays as it
    // was.
    ControlFifo(const std::string& path, kvsim::VirtualBus& bus, std::vector<kvsim::CameraConfig> configs)
        : path_(path), bus_(bus), configs_(std::move(configs)) {
        ::unlink(path.c_str());
        // mkfifo fails with EEXIST if the path exists, so a FIFO left by an earlier run has to be
        // unlinked first. Mode 0600 limits it to the runner's user.
        if (mkfifo(path.c_str(), 0600) != 0) fail("cannot make the FIFO " + path + ": " + std::strerror(errno));
        // Opened for writing too, so that it never reads end-of-file when a writer closes.
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // O_NONBLOCK keeps read from ever stalling the runner, and O_CLOEXEC keeps the descriptor
        // out of COMMAND, which is forked while it is open.
        if (fd_ < 0) fail("cannot open the FIFO " + path + ": " + std::strerror(errno));
    }
    ~ControlFifo() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Waits up to timeout_ms for commands and runs them.
    void serve(int timeout_ms) {
        // Also serves as the pause of main's wait loop. A time-out and a signal both return here
        // without work, and the caller then checks the child again.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return;
        char buf[256];
        // Reads at most 256 bytes a call; anything beyond that stays in the pipe and makes the
        // next poll return at once.
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        pending_.append(buf, size_t(n));
        size_t eol;
        // A command may arrive in pieces. After "unpl" nothing runs; after "ug\nplug\n" the loop
        // runs unplug and then plug. Text without its newline waits in pending_.
        while ((eol = pending_.find('\n')) != std::string::npos) {
            run(pending_.substr(0, eol));
            pending_.erase(0, eol + 1);
        }
    }

private:
    // Words are matched exactly, without trimming, so "plug" followed by a blank counts as
    // unknown. Errors are printed and the runner goes on, since COMMAND is still running against
    // the cameras.
    void run(const std::string& command) {
        // The trailing blank is part of both prefixes, so cutting off the prefix's length leaves
        // just the argument. rfind(prefix, 0) == 0 is a starts-with test.
        static const std::string fault_command = "control-fault ";
        static const std::string pattern_command = "pattern ";
        if (command == "unplug") {
            for (kvsim::VirtualCamera* cam : bus_.cameras()) bus_.unplug(*cam);
        } else if (command == "plug") {
            // Builds new cameras from the stored configs, including a pattern changed on the FIFO,
            // and then gives them the faults received there.
            for (const kvsim::CameraConfig& cfg : configs_) add_faults(bus_.add_camera(cfg));
        } else if (command.rfind(fault_command, 0) == 0) {
            try {
                // A malformed fault throws before push_back, so faults_ holds only faults that
                // parsed.
                faults_.push_back(parse_control_fault(command.substr(fault_command.size())));
            } catch (const CLI::ParseError& e) {
                // The exception has to stop here: let through, it would leave main's wait loop
                // while COMMAND is running.
                std::fprintf(stderr, "kelvane-virtual-camera: control command \"%s\": %s\n", command.c_str(), e.what());
                return;
            }
            for (kvsim::VirtualCamera* cam : bus_.cameras()) add_faults(*cam);
        } else if (command.rfind(pattern_command, 0) == 0) {
            set_pattern(command.substr(pattern_command.size()));
        } else if (scene_command(command)) {
        } else if (!command.empty()) {
            // A blank line is ignored in silence. A scene command has already done its work inside
            // the condition above, which is why that branch is empty.
            std::fprintf(stderr, "kelvane-virtual-camera: unknown control command \"%s\"\n", command.c_str());
        }
    }

    // The faults given on the FIFO, for the cameras plugged in now and later.
    void add_faults(kvsim::VirtualCamera& cam) const {
        for (const auto& f : faults_) cam.set_control_fault(uint8_t(f.request), f.dir, f.fault);
    }

    // The line data of the cameras plugged in now (from the next byte on) and of those that
    // `plug` plugs in later (from the start of their stream).
    void set_pattern(const std::string& name) {
        const auto pattern = pattern_named(name);
        if (!pattern) {
            std::fprintf(stderr, "kelvane-virtual-camera: control command \"pattern %s\": unknown pattern\n", name.c_str());
            return;
        }
        // The configs change along with the live cameras; otherwise a later plug would bring back
        // the old pattern.
        for (kvsim::CameraConfig& cfg : configs_) cfg.stream.pattern = *pattern;
        for (kvsim::VirtualCamera* cam : bus_.cameras())
            cam->with_lock([&pattern](kvsim::VirtualCamera& c) { c.line_source().set_pattern(*pattern); });
    }

    // The light behind the grating, on every camera: "shutter close", "shutter open",
    // "absorber in", "absorber out". Cameras plugged in later start as configured.
    bool scene_command(const std::string& command) {
        using Change = void (*)(kvsim::SceneConfig&);
        // The lambdas capture nothing, so they convert to plain function pointers. Each one
        // changes a single field.
        const std::pair<const char*, Change> changes[] = {
            {"shutter close", [](kvsim::SceneConfig& s) { s.shutter_closed = true; }},
            {"shutter open", [](kvsim::SceneConfig& s) { s.shutter_closed = false; }},
            {"absorber in", [](kvsim::SceneConfig& s) { s.absorber.present = true; }},
            {"absorber out", [](kvsim::SceneConfig& s) { s.absorber.present = false; }},
        };
        for (const auto& [name, change] : changes) {
            if (command != name) continue;
            for (kvsim::VirtualCamera* cam : bus_.cameras()) {
                cam->with_lock([change](kvsim::VirtualCamera& c) {
                    // Works on a copy of the current scene and puts it back whole, so the lamp,
                    // the dispersion and earlier shutter or absorber commands survive.
                    kvsim::SceneConfig scene = c.line_source().format().scene();
                    change(scene);
                    c.line_source().set_scene(scene);
                });
            }
            // True means the command was recognised, even if no camera is plugged in; run reports
            // it as unknown only on false.
            return true;
        }
        return false;
    }

    std::string path_;
    // A reference, so the bus must outlive this object. main declares the bus first and the FIFO
    // later, which destroys them in the right order.
    kvsim::VirtualBus& bus_;
    std::vector<kvsim::CameraConfig> configs_;
    std::vector<Options::Fault> faults_;
    int fd_ = -1;
    std::string pending_;
};

// One row supplies the name, the help text and the effect of an option; add_options turns each
// into a CLI11 option. To add an option, add a row.
struct Option {
    const char* name;
    const char* arg;   // nullptr: a flag
    const char* help;
    // Receives the option's text, or an empty string for a flag. It may throw through bad_value to
    // refuse the value.
    std::function<void(Options&, const std::string&)> apply;
};

const std::vector<Option>& option_table() {
    static const std::vector<Option> table = {
        {"--cameras", "N", "number of cameras to plug in (default 1; 0 is allowed)",
         [](Options& o, const std::string& v) { o.cameras = int(parse_number(v, "camera count")); }},
        {"--serial", "S", "serial number of the next camera (repeat per camera; default KV000001, KV000002, ...)",
         [](Options& o, const std::string& v) { o.serials.push_back(v); }},
        {"--no-serial", nullptr, "cameras have no serial-number string (iSerialNumber 0)",
         [](Options& o, const std::string&) { o.no_serial = true; }},
        {"--locked", "I", "camera I (0-based) cannot be opened: access denied (repeatable)",
         [](Options& o, const std::string& v) { o.locked.push_back(int(parse_number(v, "camera index"))); }},
        {"--sensor-type", "HEX", "sensor type code in the sensor head's record (default 0x1000)",
         [](Options& o, const std::string& v) { o.sensor_type = parse_number(v.rfind("0x", 0) == 0 ? v : "0x" + v, "sensor type"); }},
        {"--trace", "FILE", "write every control transfer as one JSON object per line to FILE",
         [](Options& o, const std::string& v) { o.trace_file = v; }},
        {"--unplug-after-bytes", "N", "unplug the cameras once N bytes of line data were sent; the transfer that would pass N fails",
         [](Options& o, const std::string& v) { o.unplug_after_bytes = parse_number(v, "byte count"); }},
        {"--stall-bulk", nullptr, "bulk endpoint 0x86 answers STALL until the host clears the halt",
         [](Options& o, const std::string&) { o.stall_bulk = true; }},
        {"--control-fault", "REQ[/in|/out]:KIND[:ARG][:once]",
         "fault for control request REQ (decimal or 0x..; direction default in):\n"
         "short:N (answer N bytes), empty, stall, replace:HEX (answer these bytes), never (no answer);\n"
         "':once' applies it to the next such request only. Repeatable.",
         [](Options& o, const std::string& v) { o.control_faults.push_back(parse_control_fault(v)); }},
        {"--pattern", "NAME", "line data: counter (running 32-bit LE counter, default), spectrum\n"
         "(lines of 16-bit LE samples; format in sim/README.md), lamp (a calibration lamp's lines\n"
         "behind the grating) or continuum (a smooth lamp behind the grating)",
         [](Options& o, const std::string& v) {
             // Looked up while parsing, so a mistyped name ends the runner before any camera
             // exists.
             const auto pattern = pattern_named(v);
             if (!pattern) bad_value("unknown pattern: " + v);
             o.stream.pattern = *pattern;
         }},
        {"--lamp", "NAME", "the lamp of --pattern lamp: hg, ar, ne or hg-ar (default)",
         [](Options& o, const std::string& v) {
             // The lookup only tests that the name exists; the config carries the name itself.
             if (!kelvane_spectra::LampLines::builtin(v)) bad_value("unknown lamp: " + v + " (hg, ar, ne, hg-ar)");
             o.stream.scene.lamp = v;
         }},
        {"--dispersion", "C0,C1[,C2[,C3]]",
         "the grating: pixel p sees the wavelength C0 + C1*p + C2*p^2 + C3*p^3 nm\n"
         "(default 340,0.25,-8e-6: about 340 to 818 nm over 2048 pixels)",
         [](Options& o, const std::string& v) {
             // With the default 340,0.25,-8e-6 the last of 2048 pixels, p = 2047, sees 340 +
             // 511.75 - 33.52, about 818.2 nm.
             if (!kvsim::OpticalScene::parse_dispersion(v, o.stream.scene.dispersion))
                 bad_value("bad --dispersion: " + v + " (two to four numbers, C0 and C1 above 0)");
         }},
        {"--absorber", "CENTRE,FWHM,A",
         "a known absorber in the beam: a Gaussian band at CENTRE nm, FWHM nm wide, of absorbance A\n"
         "at its centre (control commands 'absorber in' / 'absorber out'; default band 550,40,0.5)",
         [](Options& o, const std::string& v) {
             double c = 0, w = 0, a = 0;
             // Catches trailing text: "550,40,0.5" converts three items, while "550,40,0.5x" also
             // fills tail and converts four, which is refused. The negated comparisons refuse NaN
             // as well, since every comparison with NaN is false.
             char tail = 0;
             if (std::sscanf(v.c_str(), "%lf,%lf,%lf%c", &c, &w, &a, &tail) != 3 || !(c > 0) || !(w > 0) || !(a >= 0))
                 bad_value("bad --absorber: " + v + " (CENTRE_NM,FWHM_NM,ABSORBANCE)");
             // Giving the option puts the absorber in the beam from the start. The FIFO's
             // 'absorber out' clears only the first field and keeps the band.
             o.stream.scene.absorber = {true, c, w, a};
         }},
        {"--nonlinearity", "K", "the sensor's response: counts = s * (1 + K * s / 65535) for a linear signal s\n"
         "(default 0: linear)",
         [](Options& o, const std::string& v) { o.stream.scene.nonlinearity = parse_real(v, "nonlinearity"); }},
        {"--dark-rate", "COUNTS", "dark signal in counts per second of integration time (default 2000)",
         [](Options& o, const std::string& v) { o.stream.scene.dark_counts_per_second = parse_real(v, "dark rate"); }},
        {"--shutter-closed", nullptr, "the shutter starts closed (control commands 'shutter open' / 'shutter close')",
         [](Options& o, const std::string&) { o.stream.scene.shutter_closed = true; }},
        {"--pixels", "P", "samples per line (default 2048); a line is 2*P bytes",
         [](Options& o, const std::string& v) { o.stream.pixels = uint32_t(parse_number(v, "pixel count")); }},
        {"--line-rate", "HZ|inttime", "lines per second (default 0: as fast as the host reads); 'inttime': one line per integration time, following ls_setinttime",
         [](Options& o, const std::string& v) {
             // The word has to be tested before the number, as parse_real would refuse it.
             if (v == "inttime") o.stream.line_rate_follows_integration = true;
             else o.stream.line_rate = parse_real(v, "line rate");
         }},
        {"--fifo-size", "BYTES", "the camera's line FIFO with a line rate (default 8388608): a line that finds it full\n"
         "is lost whole (the counter pattern shows the gap, --served-out counts it)",
         [](Options& o, const std::string& v) { o.stream.fifo_bytes = size_t(parse_number(v, "FIFO size")); }},
        {"--gain", "F", "analog gain factor for the spectrum's level (default 1.0)",
         [](Options& o, const std::string& v) { o.stream.gain = parse_real(v, "gain"); }},
        {"--offset", "COUNTS", "dark level of the spectrum in counts (default 256)",
         [](Options& o, const std::string& v) { o.stream.offset = int32_t(parse_number(v, "offset")); }},
        {"--short-every", "N", "every Nth bulk transfer is short (see --short-length); the stream goes on after it",
         [](Options& o, const std::string& v) { o.stream.short_every = uint32_t(parse_number(v, "transfer count")); }},
        {"--short-length", "BYTES", "length of a short bulk transfer (default: half of what the host asked)",
         [](Options& o, const std::string& v) { o.stream.short_length = size_t(parse_number(v, "length")); }},
        {"--never-answer-bulk", nullptr, "bulk transfers are never answered (the host sees its time-outs)",
         [](Options& o, const std::string&) { o.never_answer_bulk = true; }},
        // I2C bus, ADC and the sensor head's record
        {"--sensor-word2", "N", "second word of the sensor head's record (default 0)",
         [](Options& o, const std::string& v) { o.sensor_word2 = parse_number(v, "second word") & 0xFFFF; }},
        {"--sensor-status", "N", "status byte of the sensor head's record (default 8; any other: no head answers)",
         [](Options& o, const std::string& v) { o.sensor_status = parse_number(v, "sensor status") & 0xFF; }},
        {"--no-sensor-head", nullptr, "no sensor head answers (record status 0)",
         [](Options& o, const std::string&) { o.sensor_status = 0; }},
        {"--bad-sensor-marker", nullptr, "the sensor head's record has no valid marker (0x0000 instead of 0xA5A5)",
         [](Options& o, const std::string&) { o.sensor_marker = 0; }},
        {"--eeprom-address", "N", "7-bit I2C address of the EEPROM on request 16 (default 0x50)",
         [](Options& o, const std::string& v) { o.eeprom_address = parse_number(v, "I2C address") & 0x7F; }},
        {"--flash-address", "N", "7-bit I2C address of the flash on request 240 (default 0x50)",
         [](Options& o, const std::string& v) { o.flash_address = parse_number(v, "I2C address") & 0x7F; }},
        {"--cpu2-reply", "TEXT", "CPU2's next reply (serial fetch or firmware command) is TEXT; repeat to queue more.\n"
         "TEXT takes the escapes \\r \\n \\t \\\\ \\xNN",
         [](Options& o, const std::string& v) { o.cpu2_replies.push_back(unescape(v)); }},
        {"--cpu2-register-reply", "REG=TEXT", "every fetch of CPU2 register REG is answered with TEXT (escapes as above)",
         [](Options& o, const std::string& v) {
             // Splits at the first '=', so the reply may contain more of them: "0x0A=v=1" is
             // register 10 with the text "v=1".
             const size_t eq = v.find('=');
             if (eq == std::string::npos) bad_value("bad --cpu2-register-reply: " + v);
             const long reg = parse_number(v.substr(0, eq), "register");
             if (reg < 0 || reg > 255) bad_value("register out of range: " + v);
             o.cpu2_register_replies.emplace_back(int(reg), unescape(v.substr(eq + 1)));
         }},
        {"--integration-time", "US", "CPU2's integration time at start, in microseconds (default 10000); sets the signal level",
         [](Options& o, const std::string& v) { o.cpu2_inttime = parse_number(v, "integration time"); }},
        {"--control", "FIFO", "make FIFO a named pipe that takes commands while COMMAND runs, one a line:\n"
         "'unplug' (every camera is unplugged), 'plug' (the cameras are plugged in again, as at start),\n"
         "'control-fault FAULT' (a fault in the form --control-fault takes, for the cameras plugged in now\n"
         "and later), 'pattern NAME' (the line data, as --pattern, of the cameras plugged in now and later),\n"
         "'shutter close' / 'shutter open' and 'absorber in' / 'absorber out' (the light of the\n"
         "lamp and continuum patterns, on every camera attached)",
         [](Options& o, const std::string& v) { o.control_fifo = v; }},
        {"--served-out", "FILE", "at exit, write the bulk bytes each camera plugged in then has sent and the lines\n"
         "its full FIFO lost while the host read, as JSON",
         [](Options& o, const std::string& v) { o.served_out = v; }},
        {"--cpu2-firmware-out", "FILE", "at exit, write the image of CPU2's last completed firmware update to FILE\n"
         "and print its size and checksum",
         [](Options& o, const std::string& v) { o.cpu2_firmware_out = v; }},
    };
    return table;
}

// Every option of the table, in CLI11; each occurrence applies at once, in the order of
// the command line, so a later option overrides an earlier one.
void add_options(CLI::App& app, Options& o) {
    // The callbacks hold a reference to o, so o must live until parsing is over.
    for (const Option& opt : option_table()) {
        const auto apply = opt.apply;
        CLI::Option* added =
            opt.arg ? app.add_option_function<std::string>(
                          opt.name, [apply, &o](const std::string& v) { apply(o, v); }, opt.help)
                          ->type_name(opt.arg)
                    : app.add_flag_callback(opt.name, [apply, &o] { apply(o, ""); }, opt.help);
        // Without this CLI11 would hold the callbacks back until the whole line is read. Order
        // counts where options share a field: "--no-sensor-head --sensor-status 8" ends with 8,
        // the reverse order with 0.
        added->trigger_on_parse();
    }
}

// The runner's usage line names the command after "--".
class RunnerFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: kelvane-virtual-camera [OPTIONS] -- COMMAND [ARGS...]\n";
    }
};

// Parses the options before "--"; command_at is the index of COMMAND in argv.
Options parse(int argc, char** argv, int& command_at) {
    // Declared before app, whose callbacks write into it during app.parse.
    Options o;
    CLI::App app{"Plugs virtual line-scan cameras into an emulated USB bus and runs COMMAND against\n"
                 "them through the real libusb (umockdev). Exits with COMMAND's status.",
                 "kelvane-virtual-camera"};
    app.formatter(std::make_shared<RunnerFormatter>());
    app.footer("Example: kelvane-virtual-camera --cameras 2 --serial A1 --serial B2 -- lsusb -v");
    app.get_formatter()->column_width(36);
    add_options(app, o);
    // Finds the first "--". For "runner --cameras 2 -- lsusb -v" split is 3 and command_at becomes
    // 4. A second "--" belongs to COMMAND.
    int split = 1;
    while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
    try {
        // split stands in for argc, so CLI11 never sees COMMAND's own options, such as the -v of
        // lsusb.
        app.parse(split, argv);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp is itself a ParseError, so it must be caught first or --help would end as an
        // error. app.exit prints the help and returns the exit status.
        std::exit(app.exit(e));
    } catch (const CLI::ParseError& e) {
        fail(e.what());
    }
    // Covers a missing "--", where split equals argc, and a "--" with nothing after it. It comes
    // after the parse so that --help works without a COMMAND.
    if (split + 1 >= argc) fail("no COMMAND given after --");
    command_at = split + 1;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    int command_at = 0;
    // Parsing comes first, so --help and bad options end the runner before any preload or bus
    // set-up.
    Options opt = parse(argc, argv, command_at);
    kvsim::VirtualBus::ensure_preloaded(argv);

    // Declared before the trace stream and its mutex, so it is destroyed after them; the trace
    // sinks must be removed before main returns.
    kvsim::VirtualBus bus;
    // All cameras' sinks write to the one trace stream; the mutex keeps their lines whole.
    std::mutex trace_mutex;
    std::ofstream trace;
    if (!opt.trace_file.empty()) {
        trace.open(opt.trace_file, std::ios::trunc);
        if (!trace) fail("cannot write " + opt.trace_file);
    }
    std::vector<kvsim::CameraConfig> configs;
    for (int c = 0; c < opt.cameras; ++c) {
        kvsim::CameraConfig cfg;
        char serial[32];
        std::snprintf(serial, sizeof serial, "KV%06d", c + 1);
        // Given serials go to the first cameras and the rest are numbered: three cameras with one
        // --serial A1 get A1, KV000002 and KV000003.
        cfg.serial = size_t(c) < opt.serials.size() ? opt.serials[c] : serial;
        cfg.has_serial = !opt.no_serial;
        // An index that matches no camera has no effect, and giving one twice changes nothing.
        for (int l : opt.locked) cfg.locked |= (l == c);
        if (opt.sensor_type >= 0) cfg.sensor_type = uint16_t(opt.sensor_type);
        if (opt.sensor_word2 >= 0) cfg.sensor_word2 = uint16_t(opt.sensor_word2);
        if (opt.sensor_status >= 0) cfg.sensor_status = uint8_t(opt.sensor_status);
        if (opt.sensor_marker >= 0) cfg.sensor_marker = uint16_t(opt.sensor_marker);
        if (opt.eeprom_address >= 0) cfg.i2c_eeprom_address = uint8_t(opt.eeprom_address);
        if (opt.flash_address >= 0) cfg.i2c_flash_address = uint8_t(opt.flash_address);
        cfg.stream = opt.stream;
        if (opt.cpu2_inttime >= 0) cfg.cpu2_inttime = uint32_t(opt.cpu2_inttime);
        // The configs are kept for the control FIFO, which needs them to plug the cameras in
        // again.
        configs.push_back(cfg);
        kvsim::VirtualCamera& cam = bus.add_camera(cfg);
        // From here on come settings made on the camera object itself, not through its
        // CameraConfig.
        if (opt.unplug_after_bytes >= 0) cam.unplug_after_bytes(uint64_t(opt.unplug_after_bytes));
        cam.set_bulk_stall(opt.stall_bulk);
        if (opt.never_answer_bulk) cam.with_lock([](kvsim::VirtualCamera& c) { c.line_source().set_never_answer(true); });
        for (const auto& f : opt.control_faults) cam.set_control_fault(uint8_t(f.request), f.dir, f.fault);
        apply_cpu2_options(opt, cam);
        if (trace.is_open())
            cam.set_trace_sink([&trace, &trace_mutex](const kvsim::ControlRecord& r) {
                // The flush below puts each record into the file at once, so the trace can be
                // followed while COMMAND runs.
                std::lock_guard<std::mutex> lock(trace_mutex);
                trace << kvsim::ControlTrace::to_json_line(r) << '\n' << std::flush;
            });
    }

    std::unique_ptr<ControlFifo> control;
    // Made before the fork, so the FIFO already exists when COMMAND starts.
    if (!opt.control_fifo.empty()) control = std::make_unique<ControlFifo>(opt.control_fifo, bus, configs);

    const bool any_locked = !opt.locked.empty();
    pid_t child = fork();
    if (child < 0) { std::perror("fork"); return 127; }
    if (child == 0) {
        // Runs in the forked child, so its effect on the process does not reach the runner.
        if (any_locked) kvsim::VirtualBus::drop_file_access_override_for_exec();
        // argv ends with a null pointer, as execvp requires, so the tail from command_at serves as
        // COMMAND's argument list. execvp returns only if it failed.
        execvp(argv[command_at], argv + command_at);
        std::fprintf(stderr, "kelvane-virtual-camera: cannot run %s: %s\n", argv[command_at], std::strerror(errno));
        // _exit runs no destructors; returning from main here would run ControlFifo's and remove
        // the FIFO the parent is serving. 127 is the status shells give for a command they cannot
        // find.
        _exit(127);
    }
    // The cameras must outlive the command. A terminal's Ctrl-C reaches the whole
    // foreground group, so the command gets it itself; the runner ignores it and keeps
    // serving until the command has ended. A SIGTERM or SIGHUP sent to the runner alone is
    // passed on to the command.
    forward_signals_to(child);
    int status = 0;
    // With WNOHANG waitpid returns 0 while COMMAND runs, and serve(100) then waits up to 100 ms
    // for input. The end of COMMAND is thus noticed within about that time.
    if (control) {
        // Serve the control FIFO while the command runs.
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 || (done < 0 && errno == EINTR)) control->serve(100);
    } else {
        // A forwarded SIGTERM or SIGHUP interrupts the wait; the loop goes back to waiting,
        // because COMMAND decides when to end.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    }
    // The sinks refer to trace and trace_mutex, which are destroyed before the bus, so they are
    // removed while both still exist.
    for (kvsim::VirtualCamera* cam : bus.cameras()) cam->set_trace_sink(nullptr);
    // Both reports read the cameras, so they are written after COMMAND has ended and before the
    // bus goes away.
    write_cpu2_firmware(opt, bus);
    write_served(opt, bus);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shells' convention: a COMMAND killed by SIGTERM, signal 15, gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
