// `kelvane view`: a web page, served from this machine, that shows the camera's line
// profile, waterfall, stream figures and settings while it streams.
#include "camera/errors.h"
#include "camera/open_camera.h"
#include "camera/stop_signals.h"
#include "commands/commands.h"
#include "commands/view_recorder.h"
#include "kelvane.h"
#include "view/AccessGuard.h"
#include "view/CameraWorker.h"
#include "view/TlsFiles.h"
#include "view/ViewServer.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

namespace kelvane_tool {
namespace {

constexpr int kDefaultPort = 8150;
// 32 MiB: about 0.6 s of line data at the full USB 2.0 rate (53 MB/s), so that a busy
// machine that holds up the camera's thread for a moment does not fill the ring buffer.
constexpr int kDefaultFifoSize = 32 << 20;

struct ViewOptions {
    CameraSelection selection;
    int pixels = 0;
    int port = kDefaultPort;
    std::string bind = "127.0.0.1";
    int fifo_size = kDefaultFifoSize;
    int packet_length = 0;  // 0: chosen from the camera's line rate
    std::string tls_cert;  // both or neither: HTTPS
    std::string tls_key;
    std::string camera_file;
    std::string record_dir = ".";
};

int run_view(const ViewOptions& o)
{
    // setAddress parses numeric addresses only and looks up no names, so "localhost" is refused
    // here, before the camera is touched.
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(o.bind)))
        throw UsageError("view: --bind takes an IP address (e.g. 127.0.0.1, ::1 or 0.0.0.0), not \"" + o.bind + "\"");

    StopSignals stop_signals;
    // QCoreApplication keeps references to argc and argv, so they must outlive it; declared before
    // app, they are destroyed after it.
    int argc = 1;
    char name[] = "kelvane";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Left empty, this means plain HTTP. Testing the certificate is enough, because the options
    // below demand the key whenever the certificate is given, and the other way round.
    std::optional<QSslConfiguration> tls;
    if (!o.tls_cert.empty())
        tls = kelvane_view::load_tls_files(QString::fromStdString(o.tls_cert), QString::fromStdString(o.tls_key));

    kelvane_view::WorkerOptions w;
    w.index = o.selection.index;
    w.serial = o.selection.serial;
    w.by_serial = o.selection.by_serial;
    w.pixels = o.pixels;
    w.fifo_size = o.fifo_size;
    w.packet_length = o.packet_length;
    w.camera_file = o.camera_file;
    w.record_dir = o.record_dir;
    // The worker gets a function instead of a finished recorder, since the path, line length and
    // spectra setup of a recording are known only when one is made.
    w.recorder = &ViewRecorder::make;
    kelvane_view::CameraWorker worker(w);
    worker.start();

    kelvane_view::AccessGuard guard;
    // Held by pointer so that it can be destroyed by hand before the worker is stopped; as a plain
    // local it would last until the function returns.
    auto server = std::make_unique<kelvane_view::ViewServer>(worker, guard);
    // The result is the port really bound, which differs from o.port when that is 0, and 0 reports
    // failure. The cast loses nothing, as --port is limited to 0 to 65535.
    const quint16 port = server->start(address, static_cast<quint16>(o.port), tls);
    if (port == 0) {
        // The worker is already running at this point, so it is stopped before the exception
        // leaves the function.
        worker.stop();
        throw Failure("view: cannot listen on " + o.bind + " port " + std::to_string(o.port) +
                      " (in use? --port 0 takes any free port)");
    }
    std::printf("view: %s://%s:%u/?token=%s\n", tls ? "https" : "http", guard.printable_host().toUtf8().constData(),
                unsigned(port), guard.token().constData());
    // main gives standard output a full buffer when it is not a terminal. Without this flush, a
    // script waiting on a pipe for the address would see nothing until the view had ended.
    std::fflush(stdout);
    std::fprintf(stderr, "view: transfer length %s\n", worker.camera().transfer.c_str());
    if (!address.isLoopback())
        std::fprintf(stderr, "kelvane: warning: the view listens on %s, not only on this machine: anyone who can "
                             "reach it and holds the token can change the camera's settings%s\n",
                     o.bind.c_str(),
                     tls ? "" : "; without --tls-cert and --tls-key the token then crosses the network in clear");

    // A signal handler may not call into Qt, so the signal is only noted there and the event loop
    // asks for it every 50 ms; Ctrl-C therefore takes effect within about that time. The timer
    // needs app to exist and runs only inside exec().
    QTimer signal_poll;
    QObject::connect(&signal_poll, &QTimer::timeout, [&app] {
        if (StopSignals::requested())
            app.quit();
    });
    signal_poll.start(50);
    app.exec();

    server.reset();  // pages go first, then the camera
    // 0 means that the loop ended without a signal. SIGTERM is told apart from the other stop
    // signals because it is the regular way to end a service: it gives "terminated", Ctrl-C gives
    // "interrupted".
    const int signal = StopSignals::caught();
    const kelvane_view::CloseReport report =
        worker.stop(signal == SIGTERM ? "terminated" : signal != 0 ? "interrupted" : "complete");
    // This goes to standard error, as the other notices do, so that standard output holds the
    // address line alone. A close that failed is reported here but does not change the exit
    // status, which depends on the signal.
    std::fprintf(stderr, "view: camera closed (%s); lines %llu, bytes %llu, bytes left in the ring buffer %d\n",
                 report.close_result == 0 ? "ok" : describe("closing", report.close_result).c_str(),
                 static_cast<unsigned long long>(report.lines), static_cast<unsigned long long>(report.bytes),
                 report.bytes_left);
    return StopSignals::exit_status();
}

} // namespace

Command add_view_command(CLI::App& parent)
{
    // Both the parser and the returned callback work on this one object, and the shared pointer in
    // the callback keeps it alive until the command has run.
    auto o = std::make_shared<ViewOptions>();
    auto* app = parent.add_subcommand("view", "Show the camera's line data live in a web browser");
    app->footer("Prints `view: http://HOST:PORT/?token=TOKEN` first, then serves until Ctrl-C (exit 130) or "
                "SIGTERM (exit 0) and closes the camera. Every request to the API, /metrics and the WebSocket needs "
                "the token (`Authorization: Bearer TOKEN` or `?token=TOKEN`). The JSON API (/api/status, /api/settings, ...) and /metrics are described in the README.\n\n"
                "The page shows the quantity chosen there (counts, dark subtracted, transmittance, reflectance, "
                "absorbance) through the processing chain of `kelvane spectrum`, with darks and references taken "
                "from lines begun after the request and refused once the settings differ from theirs; the peaks of "
                "the mean; the wavelength axis of the camera file's calibration. Save spectrum gives the CSV that "
                "`kelvane spectrum -o FILE.csv` writes. Record writes the HDF5 file that `kelvane capture` writes "
                "into --record-dir, ended on Stop, when the camera is lost and when the view ends.");
    add_selection_options(*app, o->selection);
    app->add_option("-p,--pixels", o->pixels, "Samples per line (16-bit each; default: the camera file's)")
        ->check(CLI::Range(1, 65536));
    app->add_option("--camera-file", o->camera_file,
                    "The camera file to use instead of the one looked up by serial "
                    "($XDG_CONFIG_HOME/kelvane/cameras/SERIAL.json, then /etc/kelvane/cameras/SERIAL.json): "
                    "line length, wavelength axis, nonlinearity");
    // The folder is checked while the arguments are parsed, so a wrong one is a usage error at the
    // start and not a failure at the first recording.
    app->add_option("--record-dir", o->record_dir,
                    "Folder for the Record button's capture files, kelvane-SERIAL-YYYYmmdd-HHMMSS.h5 "
                    "(default: the working directory)")
        ->check(CLI::ExistingDirectory);
    app->add_option("--port", o->port, "TCP port (default 8150); 0 takes any free port")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app->add_option("--bind", o->bind, "Address to listen on (default 127.0.0.1: this machine only); any other lets other machines in")
        ->capture_default_str();
    add_stream_options(*app, o->fifo_size, o->packet_length, "Ring-buffer size in bytes (default 32 MiB)");
    auto* cert = app->add_option("--tls-cert", o->tls_cert,
                                 "Serve HTTPS with this certificate (PEM; with --tls-key): for a --bind beyond this machine");
    auto* key = app->add_option("--tls-key", o->tls_key, "The certificate's private key (PEM, unencrypted)");
    // Each option requires the other, so one given alone fails while parsing; run_view relies on
    // this when it looks at the certificate only.
    cert->needs(key);
    key->needs(cert);
    return {app, [o] { return run_view(*o); }};
}

} // namespace kelvane_tool
