#include "ViewServer.h"

#include "FrameEncoder.h"
#include "JsonBody.h"
#include "SettingsRequest.h"

#include <QFile>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace kelvane_view {

using nlohmann::json;

namespace {

constexpr int kPumpMs = 10;                     // how often the server looks for a new frame
constexpr int kStatusMs = 500;                  // figures to every page
constexpr int kSweepMs = 1000;                  // how often time-outs are looked at
constexpr int kMaxInFlight = 2;                 // frames a page may have unacknowledged
constexpr qint64 kMaxBacklogBytes = 4 << 20;    // bytes waiting in a page's socket
constexpr std::size_t kMaxPendingRows = 600;    // rows kept for a page that is behind
constexpr int kMaxDarkLines = 100000;

constexpr int kMaxPages = 8;                    // WebSocket pages at once
constexpr int kMaxConnections = 128;            // connections at once, pages included
constexpr int kMaxPerClient = 32;               // from one client address
constexpr qint64 kSocketReadBuffer = 32 << 10;  // what a socket reads ahead of the server
constexpr qint64 kReadChunk = 16 << 10;
constexpr qint64 kMaxAnswerBacklog = 64 << 10;  // answers waiting in a socket: read no more requests
// A request must arrive whole within this time of its first byte (of the connection, for the
// first request, TLS handshake included); a connection between requests is closed after
// the idle time; a closing connection gets this long for its last answer to go out.
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr auto kIdleTime = std::chrono::seconds(15);
constexpr auto kCloseTime = std::chrono::seconds(5);

QByteArray to_bytes(const json& value)
{
    return QByteArray::fromStdString(value.dump());
}

// application/json, with parameters (charset) perhaps.
bool is_json_type(const QByteArray& content_type)
{
    return content_type.split(';').front().trimmed().toLower() == "application/json";
}

} // namespace

ViewServer::ViewServer(CameraWorker& worker, AccessGuard& guard) : worker_(worker), guard_(guard)
{
    load_assets();
    add_routes();
    connect(&pump_timer_, &QTimer::timeout, this, [this] {
        answer_waiting();
        pump_frames();
    });
    connect(&status_timer_, &QTimer::timeout, this, [this] { broadcast_status(); });
    connect(&sweep_timer_, &QTimer::timeout, this, [this] { sweep(); });
}

ViewServer::~ViewServer()
{
    for (auto& [id, c] : connections_) {
        c->socket->disconnect();
        c->socket->abort();
        delete c->socket;
    }
    connections_.clear();
}

quint16 ViewServer::start(const QHostAddress& address, quint16 port, const std::optional<QSslConfiguration>& tls)
{
    tls_ = tls;
    if (!listen(address, port))
        return 0;
    guard_.listening_on(address, serverPort(), tls_.has_value());
    pump_timer_.start(kPumpMs);
    status_timer_.start(kStatusMs);
    sweep_timer_.start(kSweepMs);
    return serverPort();
}

void ViewServer::load_assets()
{
    const std::pair<const char*, const char*> files[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"view.js", "text/javascript; charset=utf-8"},
        {"plot_axis.js", "text/javascript; charset=utf-8"},
        {"profile_plot.js", "text/javascript; charset=utf-8"},
        {"waterfall.js", "text/javascript; charset=utf-8"},
        {"processing.js", "text/javascript; charset=utf-8"},
        {"view.css", "text/css; charset=utf-8"},
    };
    for (const auto& [name, type] : files) {
        QFile file(QStringLiteral(":/view/") + name);
        file.open(QIODevice::ReadOnly);
        assets_[QStringLiteral("/") + name] = HttpResponse{200, type, file.readAll(), {}};
    }
    assets_["/"] = assets_["/index.html"];
    // The icon that browsers ask for with every page load.
    QFile icon(QStringLiteral(":/view/favicon.svg"));
    icon.open(QIODevice::ReadOnly);
    assets_["/favicon.ico"] = HttpResponse{200, "image/svg+xml", icon.readAll(), {}};
}

void ViewServer::add_routes()
{
    for (const auto& asset : assets_)
        routes_[{"GET", asset.first}] = &ViewServer::serve_asset;
    routes_[{"GET", "/api/status"}] = &ViewServer::get_status;
    routes_[{"POST", "/api/settings"}] = &ViewServer::post_settings;
    routes_[{"GET", "/api/dark"}] = &ViewServer::get_dark;
    routes_[{"POST", "/api/dark"}] = &ViewServer::post_dark;
    routes_[{"GET", "/api/reference"}] = &ViewServer::get_reference;
    routes_[{"POST", "/api/reference"}] = &ViewServer::post_reference;
    routes_[{"POST", "/api/view"}] = &ViewServer::post_view;
    routes_[{"POST", "/api/processing"}] = &ViewServer::post_processing;
    routes_[{"GET", "/api/spectrum.csv"}] = &ViewServer::get_spectrum_csv;
    routes_[{"POST", "/api/record"}] = &ViewServer::post_record;
    routes_[{"GET", "/metrics"}] = &ViewServer::get_metrics;
}

int ViewServer::page_count() const
{
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [](const auto& entry) { return entry.second->phase == Phase::page; }));
}

// ---- connections ----

void ViewServer::incomingConnection(qintptr handle)
{
    QTcpSocket* socket = accept_socket(handle);
    if (!socket)
        return;
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->socket = socket;
    c->client = socket->peerAddress().toString();
    c->deadline = Clock::now() + kRequestTime;
    socket->setReadBufferSize(kSocketReadBuffer);
    const quint64 id = c->id;
    connect(socket, &QIODevice::readyRead, this, [this, id] { on_readable(id); });
    connect(socket, &QIODevice::bytesWritten, this, [this, id] { on_readable(id); });
    // Queued: a connection is never removed from inside a loop over the connections.
    connect(socket, &QAbstractSocket::disconnected, this, [this, id] { remove(id); }, Qt::QueuedConnection);
    ++per_client_[c->client];
    connections_[id] = std::move(c);
    if (tls_)
        static_cast<QSslSocket*>(socket)->startServerEncryption();
}

// The socket of a new connection, or null when it was closed at once (over the caps).
QTcpSocket* ViewServer::accept_socket(qintptr handle)
{
    QTcpSocket* socket = tls_ ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle) || over_the_caps(socket->peerAddress().toString())) {
        socket->abort();
        delete socket;
        return nullptr;
    }
    if (tls_)
        static_cast<QSslSocket*>(socket)->setSslConfiguration(*tls_);
    return socket;
}

bool ViewServer::over_the_caps(const QString& client) const
{
    const auto it = per_client_.find(client);
    return connections_.size() >= kMaxConnections || (it != per_client_.end() && it->second >= kMaxPerClient);
}

ViewServer::Connection* ViewServer::find(quint64 id)
{
    const auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
}

void ViewServer::on_readable(quint64 id)
{
    Connection* c = find(id);
    if (!c)
        return;
    if (c->phase == Phase::http)
        read_requests(*c);
    else if (c->phase == Phase::page)
        read_frames(*c);
    // Waiting: the next request stays in the socket (whose buffer is bounded) until the
    // answer has gone out. Closing: what comes is not read.
}

void ViewServer::read_requests(Connection& c)
{
    while (c.phase == Phase::http && c.socket->bytesToWrite() <= kMaxAnswerBacklog) {
        const QByteArray chunk = c.socket->peek(kReadChunk);
        if (chunk.isEmpty())
            return;
        const bool was_started = c.reader.started();
        const std::size_t used = c.reader.feed(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        c.socket->skip(static_cast<qint64>(used));
        if (!was_started && c.reader.started())
            c.deadline = Clock::now() + kRequestTime;
        if (c.reader.state() == HttpRequestReader::State::failed) {
            reply_error(c, c.reader.error_status(), c.reader.error_reason(), true);
            return;
        }
        if (c.reader.state() == HttpRequestReader::State::complete)
            handle(c, c.reader.take());
        else if (used == 0)
            return;
    }
}

void ViewServer::begin_close(Connection& c)
{
    c.phase = Phase::closing;
    c.deadline = Clock::now() + kCloseTime;
    c.page.reset();
    c.socket->disconnectFromHost();  // once what was written has gone out
}

void ViewServer::remove(quint64 id)
{
    const auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    Connection& c = *it->second;
    c.socket->disconnect(this);
    c.socket->abort();
    // A page that did not read may leave megabytes of small blocks behind: once they are
    // freed, the free pages go back to the system.
    if (c.was_page)
        connect(c.socket, &QObject::destroyed, [] { malloc_trim(0); });
    c.socket->deleteLater();
    if (--per_client_[c.client] <= 0)
        per_client_.erase(c.client);
    connections_.erase(it);
}

// Connections past their time: a request that did not arrive in time gets 408, an idle
// connection is closed, and one that did not close in time is dropped.
void ViewServer::sweep()
{
    const auto now = Clock::now();
    std::vector<quint64> late;
    for (const auto& [id, c] : connections_)
        if ((c->phase == Phase::http || c->phase == Phase::closing) && now >= c->deadline)
            late.push_back(id);
    for (quint64 id : late) {
        Connection& c = *find(id);
        if (c.phase == Phase::closing)
            remove(id);
        else if (c.reader.started())
            reply_error(c, 408, "the request did not arrive in time", true);
        else
            begin_close(c);
    }
}

void ViewServer::reply(Connection& c, const HttpResponse& response, bool head, bool close)
{
    const bool closing = close || !c.keep_alive;
    c.socket->write(response.bytes(head, closing));
    if (closing) {
        begin_close(c);
        return;
    }
    c.phase = Phase::http;
    c.deadline = Clock::now() + kIdleTime;
}

void ViewServer::reply_json(Connection& c, int status, const json& body)
{
    reply(c, HttpResponse{status, "application/json", to_bytes(body), {}});
}

void ViewServer::reply_error(Connection& c, int status, const std::string& reason, bool close)
{
    reply(c, HttpResponse{status, "application/json", to_bytes({{"error", reason}}), {}}, false, close);
}

// ---- requests ----

void ViewServer::handle(Connection& c, HttpRequest http)
{
    Request r;
    r.http = std::move(http);
    c.keep_alive = r.http.keep_alive();
    const QUrl url(QString::fromLatin1(r.http.target), QUrl::StrictMode);
    if (!url.isValid() || !url.isRelative()) {
        reply_error(c, 400, "the request's path is not a valid URL", true);
        return;
    }
    r.path = url.path();
    r.query = QUrlQuery(url);
    r.head = r.http.method == "HEAD";
    const bool upgrade = !r.http.header("upgrade").isEmpty();
    // The page's own files hold nothing of the camera and are what a reload asks for
    // without the token; everything else needs it. Every upgrade is checked in full
    // before anything of the WebSocket is answered.
    const bool needs_token = upgrade || assets_.count(r.path) == 0;
    if (const char* reason = refusal(r, needs_token)) {
        reply_error(c, 403, reason, true);
        return;
    }
    if (upgrade || r.path == "/ws") {
        open_page(c, r);
        return;
    }
    const auto route = routes_.find({r.head ? QByteArray("GET") : r.http.method, r.path});
    if (route == routes_.end()) {
        reply_error(c, 404, "no such page or method");
        return;
    }
    if (r.http.method == "POST" && !is_json_type(r.http.header("content-type"))) {
        reply_error(c, 415, "the body must be sent as Content-Type: application/json");
        return;
    }
    (this->*route->second)(c, r);
}

// Host, token and Origin, in that order; why the request is refused, or null.
const char* ViewServer::refusal(const Request& r, bool needs_token) const
{
    if (r.http.count("host") != 1 || !guard_.host_allowed(r.http.header("host")))
        return "this server does not answer to that host name";
    if (needs_token && !guard_.has_token(r.query.queryItemValue("token").toLatin1(), r.http.header("authorization")))
        return "a valid token is needed: open the address that kelvane view printed";
    const QByteArray origin = r.http.header("origin");
    if (!origin.isEmpty() && !guard_.origin_allowed(origin))
        return "requests from another origin are refused";
    return nullptr;
}

void ViewServer::serve_asset(Connection& c, const Request& r)
{
    reply(c, assets_.at(r.path), r.head);
}

ServerFigures ViewServer::figures() const
{
    return {page_count(), frames_sent_, frames_skipped_};
}

json ViewServer::status_body() const
{
    json status = status_json(worker_.camera(), worker_.settings(), worker_.stats(), figures());
    status.update(worker_.spectra_status());
    return status;
}

void ViewServer::get_status(Connection& c, const Request& r)
{
    reply(c, HttpResponse{200, "application/json", to_bytes(status_body()), {}}, r.head);
}

void ViewServer::post_settings(Connection& c, const Request& r)
{
    SettingsChange change;
    SettingsProblem problem;
    if (!parse_settings(r.http.body.toStdString(), worker_.camera(), change, problem)) {
        json body = {{"error", problem.reason}};
        if (!problem.field.empty())
            body["field"] = problem.field;
        if (problem.min)
            body["range"] = {{"min", *problem.min}, {"max", *problem.max}};
        reply_json(c, 400, body);
        return;
    }
    AnswerSink answer = wait_for_answer(c);
    worker_.apply_async(change, [answer, &worker = worker_](const SettingsResult& result) {
        json body = {{"settings", settings_json(result.settings)}};
        int status = 200;
        if (result.code != 0) {
            body["error"] = result.step + ": " + result.message;
            body["code"] = result.code;
            body["message"] = result.message;
            status = worker.stats().state == StreamState::lost ? 503 : 400;
        }
        answer({status, body});
    });
}

// Answered when the camera's thread has done it; until then this connection reads no more
// requests, and the others go on.
AnswerSink ViewServer::wait_for_answer(Connection& c)
{
    c.phase = Phase::waiting;
    return [inbox = answers_, id = c.id](const Answer& answer) {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->done.emplace_back(id, answer);
    };
}

// The requests the camera's thread has done since the last look, answered in turn.
void ViewServer::answer_waiting()
{
    std::vector<std::pair<quint64, Answer>> done;
    {
        std::lock_guard<std::mutex> lock(answers_->mutex);
        done.swap(answers_->done);
    }
    for (const auto& [id, answer] : done)
        finish_answer(id, answer);
}

// Dropped when its connection has gone meanwhile.
void ViewServer::finish_answer(quint64 id, const Answer& answer)
{
    Connection* c = find(id);
    if (!c || c->phase != Phase::waiting)
        return;
    reply_json(*c, answer.status, answer.body);
    read_requests(*c);
}

void ViewServer::reply_held(Connection& c, const Request& r, const DarkReference& held)
{
    const json body = {{"version", held.version}, {"lines", held.lines}, {"taken_at_line", held.taken_at_line},
                       {"values", held.values}};
    reply(c, HttpResponse{200, "application/json", to_bytes(body), {}}, r.head);
}

void ViewServer::get_dark(Connection& c, const Request& r)
{
    reply_held(c, r, worker_.dark());
}

void ViewServer::get_reference(Connection& c, const Request& r)
{
    reply_held(c, r, worker_.reference());
}

// {"lines": N} takes a dark or reference from the next N lines, {"clear": true} drops it.
void ViewServer::take_or_clear(Connection& c, const Request& r, void (CameraWorker::*take)(int),
                               void (CameraWorker::*clear)())
{
    const json body = parse_json_body(r.http.body.toStdString()).value;
    if (body.is_object() && body.size() == 1 && body.contains("clear") && body["clear"] == true) {
        (worker_.*clear)();
        reply_json(c, 200, {{"cleared", true}});
        return;
    }
    if (!body.is_object() || body.size() != 1 || !body.contains("lines") || !body["lines"].is_number_integer() ||
        body["lines"].get<long long>() < 1 || body["lines"].get<long long>() > kMaxDarkLines) {
        reply_error(c, 400,
                    "the body must be {\"lines\": 1 to " + std::to_string(kMaxDarkLines) + "} or {\"clear\": true}");
        return;
    }
    (worker_.*take)(body["lines"].get<int>());
    reply_json(c, 202, {{"taking", body["lines"]}});
}

void ViewServer::post_dark(Connection& c, const Request& r)
{
    take_or_clear(c, r, &CameraWorker::take_dark, &CameraWorker::clear_dark);
}

void ViewServer::post_reference(Connection& c, const Request& r)
{
    take_or_clear(c, r, &CameraWorker::take_reference, &CameraWorker::clear_reference);
}

// {"quantity", "average", "boxcar", "peaks"}, each optional: what the page shows.
void ViewServer::post_processing(Connection& c, const Request& r)
{
    ProcessingRequest request;
    std::optional<int> average;
    std::string problem;
    if (!parse_processing(r.http.body.toStdString(), request, average, problem)) {
        reply_error(c, 400, problem);
        return;
    }
    worker_.set_processing(request, average, wait_for_answer(c));
}

// The newest spectrum shown (?of=latest: of the latest line, else of the mean) as the CSV
// that `kelvane spectrum -o FILE.csv` writes.
void ViewServer::get_spectrum_csv(Connection& c, const Request& r)
{
    const QString of = r.query.queryItemValue("of");
    if (!of.isEmpty() && of != "mean" && of != "latest") {
        reply_error(c, 400, "of takes mean or latest");
        return;
    }
    const auto spectrum = worker_.spectrum(of == "latest");
    if (!spectrum) {
        reply_error(c, 503, "no spectrum yet: the camera has sent no line");
        return;
    }
    std::string stamp = spectrum->time;
    stamp.erase(std::remove_if(stamp.begin(), stamp.end(), [](char ch) { return ch == ':' || ch == '-'; }),
                stamp.end());
    std::string serial;
    for (char ch : spectrum->serial)
        if (std::isalnum(static_cast<unsigned char>(ch)))
            serial += ch;
    const QByteArray name = QByteArray::fromStdString("spectrum-" + serial + "-" + stamp + ".csv");
    reply(c,
          HttpResponse{200, "text/csv; charset=utf-8", QByteArray::fromStdString(spectrum->to_csv()),
                       {{"Content-Disposition", "attachment; filename=\"" + name + "\""}}},
          r.head);
}

// {"action": "start" | "stop"}: a capture file in the record folder, named by the server.
void ViewServer::post_record(Connection& c, const Request& r)
{
    const json body = parse_json_body(r.http.body.toStdString()).value;
    if (!body.is_object() || body.size() != 1 || !body.contains("action") ||
        (body["action"] != "start" && body["action"] != "stop")) {
        reply_error(c, 400, "the body must be {\"action\": \"start\"} or {\"action\": \"stop\"}");
        return;
    }
    worker_.record(body["action"] == "start", wait_for_answer(c));
}

// {"average": N}: the mean profile covers the last N lines.
void ViewServer::post_view(Connection& c, const Request& r)
{
    const json body = parse_json_body(r.http.body.toStdString()).value;
    if (!body.is_object() || body.size() != 1 || !body.contains("average") || !body["average"].is_number_integer() ||
        body["average"].get<long long>() < 1 || body["average"].get<long long>() > MeanWindow::kMaxLines) {
        reply_error(c, 400, "the body must be {\"average\": 1 to " + std::to_string(MeanWindow::kMaxLines) + "}");
        return;
    }
    worker_.set_average(body["average"].get<int>());
    reply_json(c, 200, {{"average", body["average"]}});
}

void ViewServer::get_metrics(Connection& c, const Request& r)
{
    reply(c,
          HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8",
                       QByteArray::fromStdString(metrics_text(worker_.camera(), worker_.stats(), figures())), {}},
          r.head);
}

// ---- pages over WebSocket ----

void ViewServer::open_page(Connection& c, const Request& r)
{
    const HttpRequest& h = r.http;
    if (r.path != "/ws") {
        reply_error(c, 404, "WebSocket connections go to /ws only", true);
        return;
    }
    if (h.method != "GET" || !h.header_has("upgrade", "websocket") || !h.header_has("connection", "upgrade")) {
        reply_error(c, 400, "/ws takes WebSocket connections only", true);
        return;
    }
    if (h.header("sec-websocket-version") != "13" || !WebSocketCodec::valid_key(h.header("sec-websocket-key"))) {
        reply(c,
              HttpResponse{400, "application/json", to_bytes({{"error", "a WebSocket of version 13 is needed"}}),
                           {{"Sec-WebSocket-Version", "13"}}},
              false, true);
        return;
    }
    if (page_count() >= kMaxPages) {
        reply_error(c, 503, "too many pages are open: " + std::to_string(kMaxPages) + " at once", true);
        return;
    }
    c.socket->write(WebSocketCodec::handshake_response(h.header("sec-websocket-key")));
    c.phase = Phase::page;
    c.page = std::make_unique<Page>();
    c.was_page = true;
    send_message(c, WebSocketCodec::text, status_message());
    read_frames(c);  // what came after the handshake
}

void ViewServer::read_frames(Connection& c)
{
    while (c.phase == Phase::page) {
        const QByteArray chunk = c.socket->read(kReadChunk);
        if (chunk.isEmpty())
            return;
        c.page->codec.feed(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        while (c.phase == Phase::page && c.page->codec.has_event())
            on_page_event(c, c.page->codec.take_event());
    }
}

void ViewServer::on_page_event(Connection& c, const WebSocketCodec::Event& event)
{
    using Kind = WebSocketCodec::Event::Kind;
    switch (event.kind) {
    case Kind::text:
        if (event.payload == "ack") {
            c.page->in_flight = std::max(c.page->in_flight - 1, 0);
            send_if_ready(c);
        }
        break;
    case Kind::ping:
        if (!backlogged(c))
            send_message(c, WebSocketCodec::pong, event.payload);
        break;
    case Kind::close:
        c.socket->write(WebSocketCodec::close_frame(WebSocketCodec::normal));
        begin_close(c);
        break;
    case Kind::error:
        c.socket->write(WebSocketCodec::close_frame(event.close_code));
        begin_close(c);
        break;
    case Kind::binary:
    case Kind::pong:
        break;
    }
}

void ViewServer::send_message(Connection& c, WebSocketCodec::Opcode opcode, const QByteArray& payload)
{
    c.socket->write(WebSocketCodec::frame(opcode, payload));
}

// A page that does not read gets nothing more once this much waits in its socket.
bool ViewServer::backlogged(const Connection& c) const
{
    return c.socket->bytesToWrite() > kMaxBacklogBytes;
}

QByteArray ViewServer::status_message() const
{
    return to_bytes(json{{"type", "status"}, {"status", status_body()}});
}

void ViewServer::pump_frames()
{
    FramePtr frame = worker_.take_frame();
    for (auto& [id, c] : connections_) {
        if (c->phase != Phase::page)
            continue;
        Page& page = *c->page;
        if (frame) {
            if (!page.pending.empty())
                ++frames_skipped_;  // the page had not caught up: it gets the newest frame instead
            page.pending.push_back(frame);
            page.pending_rows += frame->rows.size();
            while (page.pending.size() > 1 && page.pending_rows > kMaxPendingRows) {
                page.pending_rows -= page.pending.front()->rows.size();
                page.pending.pop_front();
            }
        }
        send_if_ready(*c);
    }
}

// A page gets the newest frame with every row since its last one, once it has drawn what
// it had; a page that is slow gets fewer frames and holds no one else back.
void ViewServer::send_if_ready(Connection& c)
{
    Page& page = *c.page;
    if (page.pending.empty() || page.in_flight >= kMaxInFlight || backlogged(c))
        return;
    std::vector<const WaterfallRow*> rows;
    for (const FramePtr& f : page.pending)
        for (const WaterfallRow& r : f->rows)
            rows.push_back(&r);
    if (rows.size() > kMaxPendingRows)
        rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(kMaxPendingRows));
    const Frame& newest = *page.pending.back();
    send_message(c, WebSocketCodec::binary, encode_frame(newest, rows, static_cast<int>(newest.latest.size())));
    page.pending.clear();
    page.pending_rows = 0;
    ++page.in_flight;
    ++frames_sent_;
}

void ViewServer::broadcast_status()
{
    if (page_count() == 0)
        return;
    const QByteArray text = status_message();
    for (auto& [id, c] : connections_)
        if (c->phase == Phase::page && !backlogged(*c))
            send_message(*c, WebSocketCodec::text, text);
}

} // namespace kelvane_view
