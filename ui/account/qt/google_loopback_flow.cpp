/*
 * Carries one browser sign-in from the loopback listener to the identity token. start makes the
 * PKCE pair and the state, listens and launches the browser; its return arrives through
 * onConnection and onRequest, which check it against the state and pass the code to exchange. The
 * verifier, state and redirect address made in start are needed again for the exchange, so one
 * object serves one attempt. Timeout, provider error, failed exchange and success all end in
 * finish, where the first one wins.
 */
#include "ui/account/qt/google_loopback_flow.hpp"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include "ui/bridges/sign_in_callbacks.hpp"

namespace tavo::ui::account {

namespace {

constexpr int kMaxHead = 8192;

void answer(QTcpSocket* s, const char* status, const char* body) {
  const QByteArray b(body);
  s->write(QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           QByteArray::number(b.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + b);
  s->disconnectFromHost();
}

}  // namespace

GoogleLoopbackFlow::GoogleLoopbackFlow(GoogleLoopbackConfig config, std::function<bool(const std::string&)> launch,
                                       std::function<void(GoogleLoopbackResult)> done, QObject* parent)
    : QObject(parent), c_(std::move(config)), launch_(std::move(launch)), done_(std::move(done)) {
  timeout_.setSingleShot(true);
  connect(&timeout_, &QTimer::timeout, this, [this] { finish({"", false, "no answer from the browser in time"}); });
}

GoogleLoopbackFlow::~GoogleLoopbackFlow() = default;

bool GoogleLoopbackFlow::start(std::string* error) {
  pkce_ = makePkce();
  state_ = bridges::randomStateToken();
  if (pkce_.verifier.empty() || state_.empty()) {
    if (error) *error = "no random source";
    return false;
  }
  server_ = new QTcpServer(this);
  // Port 0 lets the system pick a free port, so the redirect address can only be built once
  // listening has succeeded.
  if (!server_->listen(QHostAddress::LocalHost, 0)) {
    if (error) *error = "loopback listener: " + server_->errorString().toStdString();
    delete server_;
    server_ = nullptr;
    return false;
  }
  connect(server_, &QTcpServer::newConnection, this, &GoogleLoopbackFlow::onConnection);
  redirectUri_ = "http://127.0.0.1:" + std::to_string(server_->serverPort()) + "/";
  if (!launch_ || !launch_(googleAuthorizationUrl(c_, redirectUri_, state_, pkce_.challenge))) {
    if (error) *error = "browser not opened";
    server_->close();
    server_->deleteLater();
    server_ = nullptr;
    return false;
  }
  // The time covers both the wait for the browser and the token exchange; finish stops it.
  timeout_.start(kTimeoutMs);
  return true;
}

void GoogleLoopbackFlow::onConnection() {
  while (server_ && server_->hasPendingConnections()) {
    QTcpSocket* s = server_->nextPendingConnection();
    connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QTcpSocket::readyRead, this, [this, s] { onRequest(s); });
  }
}

void GoogleLoopbackFlow::onRequest(QTcpSocket* s) {
  // One readyRead may bring only part of the head, so the bytes gather in a property of the
  // socket, separate for each connection.
  QByteArray head = s->property("head").toByteArray() + s->readAll();
  if (head.size() > kMaxHead) return s->abort();
  s->setProperty("head", head);
  if (!head.contains("\r\n\r\n")) return;  // the rest of the head is still coming
  if (finished_) return answer(s, "410 Gone", "");
  const auto r = parseLoopbackRequest(std::string_view(head.constData(), head.size()), state_);
  if (!r) return answer(s, "404 Not Found", "");
  answer(s, "200 OK",
         "<!doctype html><meta charset=utf-8><title>Tavo</title><p>You can close this window and return to Tavo.");
  server_->close();
  if (!r->error.empty()) return finish({"", r->error == "access_denied", "provider error " + r->error});
  exchange(r->code);
}

void GoogleLoopbackFlow::exchange(const std::string& code) {
  if (!net_) net_ = new QNetworkAccessManager(this);
  QNetworkRequest req{QUrl(QString::fromStdString(c_.tokenEndpoint))};
  req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
  QNetworkReply* reply = net_->post(req, QByteArray::fromStdString(googleTokenRequestBody(c_, code, pkce_.verifier, redirectUri_)));
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    const QByteArray body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt reports an HTTP error status as a network error too. Status 0 means no HTTP answer came,
    // so the error text is used; a 400 falls through and is reported by its number.
    if (reply->error() != QNetworkReply::NoError && status == 0)
      return finish({"", false, "token exchange: " + reply->errorString().toStdString()});
    auto token = idTokenFromTokenReply(std::string_view(body.constData(), body.size()));
    if (status != 200 || !token) return finish({"", false, "token exchange answered " + std::to_string(status)});
    finish({*token, false, ""});
  });
}

// Later outcomes are dropped, such as a token reply after the timeout. The callback is moved out
// before the call, and no member is touched after it runs.
void GoogleLoopbackFlow::finish(GoogleLoopbackResult r) {
  if (finished_) return;
  finished_ = true;
  timeout_.stop();
  if (server_) server_->close();
  auto done = std::move(done_);
  if (done) done(std::move(r));
}

}  // namespace tavo::ui::account
