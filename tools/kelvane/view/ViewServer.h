// The web side of `kelvane view`: the page, the JSON API, /metrics and the WebSocket that
// carries frames, on Qt HTTP Server and Qt WebSockets. Runs on the thread of the Qt event
// loop; reaches the camera only through the CameraWorker.
#pragma once

#include "AccessGuard.h"
#include "CameraWorker.h"
#include "StatusReport.h"

#include <QAbstractHttpServer>
#include <QHttpServerResponder>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QWebSocket;

namespace kelvane_view {

class ViewServer : public QAbstractHttpServer {
public:
    ViewServer(CameraWorker& worker, AccessGuard& guard);
    ~ViewServer() override;

    // Listens; returns the port, 0 on failure.
    quint16 start(const QHostAddress& address, quint16 port);
    int page_count() const { return static_cast<int>(pages_.size()); }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct Page {
        std::unique_ptr<QWebSocket> socket;
        int in_flight = 0;                // frames sent and not yet acknowledged
        std::deque<FramePtr> pending;     // frames whose rows this page has not had
        std::size_t pending_rows = 0;
    };
    using Handler = std::function<void(const QHttpServerRequest&, QTcpSocket*)>;
    using StatusCode = QHttpServerResponder::StatusCode;

    void add_routes();
    void load_assets();
    bool refused(const QHttpServerRequest& request, QTcpSocket* socket);
    void serve_asset(const QHttpServerRequest& request, QTcpSocket* socket);
    void get_status(const QHttpServerRequest& request, QTcpSocket* socket);
    void post_settings(const QHttpServerRequest& request, QTcpSocket* socket);
    void get_dark(const QHttpServerRequest& request, QTcpSocket* socket);
    void post_dark(const QHttpServerRequest& request, QTcpSocket* socket);
    void post_view(const QHttpServerRequest& request, QTcpSocket* socket);
    void get_metrics(const QHttpServerRequest& request, QTcpSocket* socket);

    void accept_pages();
    void on_ack(QWebSocket* socket);
    void drop_page(QWebSocket* socket);
    void pump_frames();
    void send_if_ready(Page& page);
    void broadcast_status();
    ServerFigures figures() const;

    void respond(const QHttpServerRequest& request, QTcpSocket* socket, StatusCode status,
                 const QByteArray& type, const QByteArray& body, bool set_cookie = false);
    void respond_json(const QHttpServerRequest& request, QTcpSocket* socket, StatusCode status,
                      const nlohmann::json& body);
    void respond_error(const QHttpServerRequest& request, QTcpSocket* socket, StatusCode status,
                       const std::string& reason);

    CameraWorker& worker_;
    AccessGuard& guard_;
    std::map<std::pair<int, QString>, Handler> routes_;  // (method, path)
    struct Asset {
        QByteArray type;
        QByteArray body;
    };
    std::map<QString, Asset> assets_;
    std::vector<std::unique_ptr<Page>> pages_;
    QTimer pump_timer_;
    QTimer status_timer_;
    unsigned long long frames_sent_ = 0;
    unsigned long long frames_skipped_ = 0;
};

} // namespace kelvane_view
