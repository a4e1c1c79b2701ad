#pragma once
// One Google sign-in through the system browser and a loopback listener (see
// signin/google_loopback.hpp): listens on 127.0.0.1 only, opens the authorization address, waits
// at most five minutes for the browser to come back with App's state, trades the code for the
// identity token and hands it over once. Other requests to the listener are answered 404 and
// ignored; a request head larger than 8 KiB closes that connection.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <string>

#include "ui/account/signin/google_loopback.hpp"

class QTcpServer;
class QTcpSocket;
class QNetworkAccessManager;

namespace tavo::ui::account {

struct GoogleLoopbackResult {
  std::string idToken;  // on success
  bool cancelled = false;
  std::string error;    // otherwise: what went wrong (for the log; never a token)
};

class GoogleLoopbackFlow : public QObject {
  Q_OBJECT
 public:
  static constexpr int kTimeoutMs = 5 * 60 * 1000;
  GoogleLoopbackFlow(GoogleLoopbackConfig config, std::function<bool(const std::string& url)> launch,
                     std::function<void(GoogleLoopbackResult)> done, QObject* parent = nullptr);
  ~GoogleLoopbackFlow() override;
  // False (and done not called) when the listener cannot start or the browser cannot be opened.
  bool start(std::string* error);
  bool running() const { return server_ != nullptr; }

 private:
  void onConnection();
  void onRequest(QTcpSocket* s);
  void exchange(const std::string& code);
  void finish(GoogleLoopbackResult r);
  GoogleLoopbackConfig c_;
  std::function<bool(const std::string&)> launch_;
  std::function<void(GoogleLoopbackResult)> done_;
  QTcpServer* server_ = nullptr;
  QNetworkAccessManager* net_ = nullptr;
  QTimer timeout_;
  Pkce pkce_;
  std::string state_, redirectUri_;
  bool finished_ = false;
};

}  // namespace tavo::ui::account
