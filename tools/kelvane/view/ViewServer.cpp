#include "ViewServer.h"

#include "FrameEncoder.h"
#include "SettingsRequest.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>

namespace kelvane_view {

using nlohmann::json;

namespace {

constexpr int kPumpMs = 10;                     // how often the server looks for a new frame
constexpr int kStatusMs = 500;                  // figures to every page
constexpr int kMaxInFlight = 2;                 // frames a page may have unacknowledged
constexpr qint64 kMaxBacklogBytes = 4 << 20;    // bytes waiting in a page's socket
constexpr std::size_t kMaxPendingRows = 600;    // rows kept for a page that is behind
constexpr int kMaxDarkLines = 100000;

QByteArray to_bytes(const json& value)
{
    return QByteArray::fromStdString(value.dump());
}

bool is_websocket_upgrade(const QHttpServerRequest& request)
{
    return request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

int method_key(QHttpServerRequest::Method m)
{
    return static_cast<int>(m);
}

} // namespace

ViewServer::ViewServer(CameraWorker& worker, AccessGuard& guard) : worker_(worker), guard_(guard)
{
    load_assets();
    add_routes();
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] { accept_pages(); });
    connect(&pump_timer_, &QTimer::timeout, this, [this] { pump_frames(); });
    connect(&status_timer_, &QTimer::timeout, this, [this] { broadcast_status(); });
}

ViewServer::~ViewServer()
{
    for (auto& page : pages_)
        page->socket->disconnect();
    pages_.clear();
}

quint16 ViewServer::start(const QHostAddress& address, quint16 port)
{
    const quint16 actual = listen(address, port);
    if (actual == 0)
        return 0;
    guard_.listening_on(address, actual);
    pump_timer_.start(kPumpMs);
    status_timer_.start(kStatusMs);
    return actual;
}

void ViewServer::load_assets()
{
    const std::pair<const char*, const char*> files[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"view.js", "text/javascript; charset=utf-8"},
        {"view.css", "text/css; charset=utf-8"},
    };
    for (const auto& [name, type] : files) {
        QFile file(QStringLiteral(":/view/") + name);
        file.open(QIODevice::ReadOnly);
        assets_[QStringLiteral("/") + name] = Asset{type, file.readAll()};
    }
    assets_["/"] = assets_["/index.html"];
    // The icon that browsers ask for with every page load.
    QFile icon(QStringLiteral(":/view/favicon.svg"));
    icon.open(QIODevice::ReadOnly);
    assets_["/favicon.ico"] = Asset{"image/svg+xml", icon.readAll()};
}

void ViewServer::add_routes()
{
    using M = QHttpServerRequest::Method;
    auto bind = [this](void (ViewServer::*f)(const QHttpServerRequest&, QTcpSocket*)) {
        return [this, f](const QHttpServerRequest& r, QTcpSocket* s) { (this->*f)(r, s); };
    };
    for (const auto& asset : assets_)
        routes_[{method_key(M::Get), asset.first}] = bind(&ViewServer::serve_asset);
    routes_[{method_key(M::Get), "/api/status"}] = bind(&ViewServer::get_status);
    routes_[{method_key(M::Post), "/api/settings"}] = bind(&ViewServer::post_settings);
    routes_[{method_key(M::Get), "/api/dark"}] = bind(&ViewServer::get_dark);
    routes_[{method_key(M::Post), "/api/dark"}] = bind(&ViewServer::post_dark);
    routes_[{method_key(M::Post), "/api/view"}] = bind(&ViewServer::post_view);
    routes_[{method_key(M::Get), "/metrics"}] = bind(&ViewServer::get_metrics);
}

// ---- requests ----

// Host, token and Origin, in that order; answers 403 and returns true when refused.
bool ViewServer::refused(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const char* reason = nullptr;
    if (!guard_.host_allowed(request.value("Host")))
        reason = "this server does not answer to that host name";
    else if (!guard_.has_token(request))
        reason = "a valid token is needed: open the address that kelvane view printed";
    else if (!request.value("Origin").isEmpty() && !guard_.origin_allowed(request.value("Origin")))
        reason = "requests from another origin are refused";
    if (!reason)
        return false;
    respond_error(request, socket, StatusCode::Forbidden, reason);
    return true;
}

bool ViewServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (refused(request, socket))
        return true;
    const QString path = request.url().path();
    if (path == "/ws") {
        if (is_websocket_upgrade(request))
            return true;  // no answer here: the WebSocket server takes the connection
        respond_error(request, socket, StatusCode::BadRequest, "/ws takes WebSocket connections only");
        return true;
    }
    const auto route = routes_.find({method_key(request.method()), path});
    if (route == routes_.end())
        return false;
    route->second(request, socket);
    return true;
}

void ViewServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    respond_error(request, socket, StatusCode::NotFound, "no such page or method");
}

void ViewServer::serve_asset(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const Asset& asset = assets_.at(request.url().path());
    // The page's first load, with the token in the address, hands it over as a cookie.
    const bool set_cookie = request.query().hasQueryItem("token");
    respond(request, socket, StatusCode::Ok, asset.type, asset.body, set_cookie);
}

ServerFigures ViewServer::figures() const
{
    return {page_count(), frames_sent_, frames_skipped_};
}

void ViewServer::get_status(const QHttpServerRequest& request, QTcpSocket* socket)
{
    respond_json(request, socket, StatusCode::Ok,
                 status_json(worker_.camera(), worker_.settings(), worker_.stats(), figures()));
}

void ViewServer::post_settings(const QHttpServerRequest& request, QTcpSocket* socket)
{
    SettingsChange change;
    SettingsProblem problem;
    if (!parse_settings(request.body().toStdString(), worker_.camera(), change, problem)) {
        json body = {{"error", problem.reason}};
        if (!problem.field.empty())
            body["field"] = problem.field;
        if (problem.min)
            body["range"] = {{"min", *problem.min}, {"max", *problem.max}};
        respond_json(request, socket, StatusCode::BadRequest, body);
        return;
    }
    const SettingsResult result = worker_.apply(change);
    json body = {{"settings", settings_json(result.settings)}};
    if (result.code != 0) {
        body["error"] = result.step + ": " + result.message;
        body["code"] = result.code;
        body["message"] = result.message;
        const bool lost = worker_.stats().state == StreamState::lost;
        respond_json(request, socket, lost ? StatusCode::ServiceUnavailable : StatusCode::BadRequest, body);
        return;
    }
    respond_json(request, socket, StatusCode::Ok, body);
}

void ViewServer::get_dark(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const DarkReference dark = worker_.dark();
    respond_json(request, socket, StatusCode::Ok,
                 {{"version", dark.version}, {"lines", dark.lines}, {"taken_at_line", dark.taken_at_line},
                  {"values", dark.values}});
}

// {"lines": N} takes a dark reference from the next N lines; {"clear": true} drops it.
void ViewServer::post_dark(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const json body = json::parse(request.body().toStdString(), nullptr, false);
    if (body.is_object() && body.size() == 1 && body.contains("clear") && body["clear"] == true) {
        worker_.clear_dark();
        respond_json(request, socket, StatusCode::Ok, {{"cleared", true}});
        return;
    }
    if (!body.is_object() || body.size() != 1 || !body.contains("lines") || !body["lines"].is_number_integer() ||
        body["lines"].get<long long>() < 1 || body["lines"].get<long long>() > kMaxDarkLines) {
        respond_error(request, socket, StatusCode::BadRequest,
                      "the body must be {\"lines\": 1 to " + std::to_string(kMaxDarkLines) + "} or {\"clear\": true}");
        return;
    }
    worker_.take_dark(body["lines"].get<int>());
    respond_json(request, socket, StatusCode::Accepted, {{"taking", body["lines"]}});
}

// {"average": N}: the mean profile covers the last N lines.
void ViewServer::post_view(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const json body = json::parse(request.body().toStdString(), nullptr, false);
    if (!body.is_object() || body.size() != 1 || !body.contains("average") || !body["average"].is_number_integer() ||
        body["average"].get<long long>() < 1 || body["average"].get<long long>() > MeanWindow::kMaxLines) {
        respond_error(request, socket, StatusCode::BadRequest,
                      "the body must be {\"average\": 1 to " + std::to_string(MeanWindow::kMaxLines) + "}");
        return;
    }
    worker_.set_average(body["average"].get<int>());
    respond_json(request, socket, StatusCode::Ok, {{"average", body["average"]}});
}

void ViewServer::get_metrics(const QHttpServerRequest& request, QTcpSocket* socket)
{
    respond(request, socket, StatusCode::Ok, "text/plain; version=0.0.4; charset=utf-8",
            QByteArray::fromStdString(metrics_text(worker_.camera(), worker_.stats(), figures())));
}

void ViewServer::respond(const QHttpServerRequest& request, QTcpSocket* socket, StatusCode status,
                         const QByteArray& type, const QByteArray& body, bool set_cookie)
{
    static const QByteArray policy = "default-src 'self'; img-src 'self' data: blob:; connect-src 'self' ws: wss:; "
                                     "frame-ancestors 'none'";
    QHttpServerResponder responder = makeResponder(request, socket);
    if (set_cookie) {
        responder.write(body,
                        {{"Content-Type", type}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", policy}, {"Set-Cookie", guard_.cookie()}},
                        status);
    } else {
        responder.write(body,
                        {{"Content-Type", type}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", policy}},
                        status);
    }
}

void ViewServer::respond_json(const QHttpServerRequest& request, QTcpSocket* socket, StatusCode status,
                              const json& body)
{
    respond(request, socket, status, "application/json", to_bytes(body));
}

void ViewServer::respond_error(const QHttpServerRequest& request, QTcpSocket* socket, StatusCode status,
                               const std::string& reason)
{
    respond_json(request, socket, status, {{"error", reason}});
}

// ---- pages over WebSocket ----

void ViewServer::accept_pages()
{
    while (hasPendingWebSocketConnections()) {
        auto page = std::make_unique<Page>();
        page->socket = nextPendingWebSocketConnection();
        QWebSocket* socket = page->socket.get();
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
            if (text == QLatin1String("ack"))
                on_ack(socket);
        });
        // Queued: a page is never dropped from inside a loop over the pages.
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { drop_page(socket); },
                Qt::QueuedConnection);
        pages_.push_back(std::move(page));
        socket->sendTextMessage(QString::fromStdString(
            json{{"type", "status"}, {"status", status_json(worker_.camera(), worker_.settings(), worker_.stats(),
                                                            figures())}}
                .dump()));
    }
}

void ViewServer::on_ack(QWebSocket* socket)
{
    for (auto& page : pages_) {
        if (page->socket.get() != socket)
            continue;
        page->in_flight = std::max(page->in_flight - 1, 0);
        send_if_ready(*page);
    }
}

void ViewServer::drop_page(QWebSocket* socket)
{
    const auto it = std::find_if(pages_.begin(), pages_.end(),
                                 [socket](const auto& page) { return page->socket.get() == socket; });
    if (it == pages_.end())
        return;
    // Deleted once its own signal has returned.
    (*it)->socket.release()->deleteLater();
    pages_.erase(it);
}

void ViewServer::pump_frames()
{
    if (FramePtr frame = worker_.take_frame()) {
        for (auto& page : pages_) {
            if (!page->pending.empty())
                ++frames_skipped_;  // the page had not caught up: it gets the newest frame instead
            page->pending.push_back(frame);
            page->pending_rows += frame->rows.size();
            while (page->pending.size() > 1 && page->pending_rows > kMaxPendingRows) {
                page->pending_rows -= page->pending.front()->rows.size();
                page->pending.pop_front();
            }
        }
    }
    for (auto& page : pages_)
        send_if_ready(*page);
}

// A page gets the newest frame with every row since its last one, once it has drawn what
// it had; a page that is slow gets fewer frames and holds no one else back.
void ViewServer::send_if_ready(Page& page)
{
    if (page.pending.empty() || page.in_flight >= kMaxInFlight || page.socket->bytesToWrite() > kMaxBacklogBytes)
        return;
    std::vector<const WaterfallRow*> rows;
    for (const FramePtr& f : page.pending)
        for (const WaterfallRow& r : f->rows)
            rows.push_back(&r);
    if (rows.size() > kMaxPendingRows)
        rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(kMaxPendingRows));
    const Frame& newest = *page.pending.back();
    page.socket->sendBinaryMessage(encode_frame(newest, rows, static_cast<int>(newest.latest.size())));
    page.pending.clear();
    page.pending_rows = 0;
    ++page.in_flight;
    ++frames_sent_;
}

void ViewServer::broadcast_status()
{
    if (pages_.empty())
        return;
    const QString text = QString::fromStdString(
        json{{"type", "status"},
             {"status", status_json(worker_.camera(), worker_.settings(), worker_.stats(), figures())}}
            .dump());
    for (auto& page : pages_)
        page->socket->sendTextMessage(text);
}

} // namespace kelvane_view
