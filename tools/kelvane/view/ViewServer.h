// The web side of `kelvane view`: the page, the JSON API, /metrics and the WebSocket that
// carries frames, served over HTTP/1.1 (HTTPS when given a certificate) on Qt Network. Runs
// on the thread of the Qt event loop; reaches the camera only through the CameraWorker, and
// never waits for the camera's thread: a settings change is answered when that thread has
// done it (the outcome comes back through a locked inbox that the server looks at with
// every frame), while the other connections are served on.
//
// What one client can hold is bounded: the connections at once (per client address and in
// all), the pages at once, a request's size (HttpRequestReader's limits), the time a
// request may take to arrive and an idle connection may stay, the bytes waiting in a
// socket, and what a page may send (WebSocketCodec).
#pragma once

#include "AccessGuard.h"
#include "CameraWorker.h"
#include "HttpRequestReader.h"
#include "HttpResponse.h"
#include "StatusReport.h"
#include "WebSocketCodec.h"

#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QTcpSocket;

namespace kelvane_view {

class ViewServer : public QTcpServer {
public:
    ViewServer(CameraWorker& worker, AccessGuard& guard);
    ~ViewServer() override;

    // Listens, with HTTPS when tls is given; returns the port, 0 on failure.
    quint16 start(const QHostAddress& address, quint16 port, const std::optional<QSslConfiguration>& tls);
    int page_count() const;

protected:
    void incomingConnection(qintptr handle) override;

private:
    using Clock = std::chrono::steady_clock;

    struct Page {
        WebSocketCodec codec;
        int in_flight = 0;                // frames sent and not yet acknowledged
        std::deque<FramePtr> pending;     // frames whose rows this page has not had
        std::size_t pending_rows = 0;
    };
    enum class Phase {
        http,     // reading requests
        waiting,  // for the camera's thread to answer the request read
        page,     // a WebSocket page
        closing,  // the last answer is going out
    };
    struct Connection {
        quint64 id = 0;
        QTcpSocket* socket = nullptr;
        QString client;  // the peer's address
        Phase phase = Phase::http;
        HttpRequestReader reader;
        bool keep_alive = true;
        Clock::time_point deadline;  // of the request under way, the idle wait or the close
        std::unique_ptr<Page> page;
        bool was_page = false;
    };
    struct Request {
        HttpRequest http;
        QString path;
        QUrlQuery query;
        bool head = false;  // a HEAD request: answered as GET, without the body
    };
    using Handler = void (ViewServer::*)(Connection&, const Request&);
    // Requests the camera's thread has done (settings, processing, recording), until the
    // server's thread answers them (shared with the worker's queue, which may outlive the
    // server).
    struct AnswerInbox {
        std::mutex mutex;
        std::vector<std::pair<quint64, Answer>> done;  // (connection, outcome)
    };

    void add_routes();
    void load_assets();

    // ---- connections ----
    QTcpSocket* accept_socket(qintptr handle);
    bool over_the_caps(const QString& client) const;
    Connection* find(quint64 id);
    void on_readable(quint64 id);
    void read_requests(Connection& c);
    void begin_close(Connection& c);
    void remove(quint64 id);
    void sweep();
    void reply(Connection& c, const HttpResponse& response, bool head = false, bool close = false);
    void reply_error(Connection& c, int status, const std::string& reason, bool close = false);
    void reply_json(Connection& c, int status, const nlohmann::json& body);

    // ---- requests ----
    void handle(Connection& c, HttpRequest http);
    const char* refusal(const Request& r, bool needs_token) const;
    void serve_asset(Connection& c, const Request& r);
    void get_status(Connection& c, const Request& r);
    void post_settings(Connection& c, const Request& r);
    // The connection waits for the camera's thread; the sink it gets answers it.
    AnswerSink wait_for_answer(Connection& c);
    void answer_waiting();
    void finish_answer(quint64 id, const Answer& answer);
    void get_dark(Connection& c, const Request& r);
    void post_dark(Connection& c, const Request& r);
    void get_reference(Connection& c, const Request& r);
    void post_reference(Connection& c, const Request& r);
    void reply_held(Connection& c, const Request& r, const DarkReference& held);
    // {"lines": N} takes one, {"clear": true} drops it.
    void take_or_clear(Connection& c, const Request& r, void (CameraWorker::*take)(int),
                       void (CameraWorker::*clear)());
    void post_view(Connection& c, const Request& r);
    void post_processing(Connection& c, const Request& r);
    void get_spectrum_csv(Connection& c, const Request& r);
    void post_record(Connection& c, const Request& r);
    nlohmann::json status_body() const;
    void get_metrics(Connection& c, const Request& r);

    // ---- pages over WebSocket ----
    void open_page(Connection& c, const Request& r);
    void read_frames(Connection& c);
    void on_page_event(Connection& c, const WebSocketCodec::Event& event);
    void send_message(Connection& c, WebSocketCodec::Opcode opcode, const QByteArray& payload);
    bool backlogged(const Connection& c) const;
    void pump_frames();
    void send_if_ready(Connection& c);
    void broadcast_status();
    QByteArray status_message() const;
    ServerFigures figures() const;

    CameraWorker& worker_;
    AccessGuard& guard_;
    std::optional<QSslConfiguration> tls_;
    std::shared_ptr<AnswerInbox> answers_ = std::make_shared<AnswerInbox>();
    std::map<std::pair<QByteArray, QString>, Handler> routes_;  // (method, path)
    std::map<QString, HttpResponse> assets_;
    std::map<quint64, std::unique_ptr<Connection>> connections_;
    std::map<QString, int> per_client_;
    quint64 next_id_ = 1;
    QTimer pump_timer_;
    QTimer status_timer_;
    QTimer sweep_timer_;
    unsigned long long frames_sent_ = 0;
    unsigned long long frames_skipped_ = 0;
};

} // namespace kelvane_view
