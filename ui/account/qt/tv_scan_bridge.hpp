#pragma once
// The "tvScan" object of the scanner page ("/tv_scan"): camera frames reach a video sink (the
// page's view, or one of its own), each frame is decoded for QR codes off the GUI thread with at
// most one frame in flight (frames arriving meanwhile are dropped), and the decoded texts go to
// `TvScanHandler`. The frames come from a `ScanFrameSource`: the camera (the back one when the
// system tells) or, in builds with the test drive, frames drawn from QR codes
// (TAVO_TEST_CAMERA_FRAMES, a JSON list of "qr:<text>" and "blank" items shown in turn every
// 150 ms; TAVO_TEST_CAMERA=denied or =missing for the camera's failures).
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <memory>
#include <optional>

#include "ui/account/tv/tv_scan.hpp"
#include "ui/shell/app_dialog.hpp"

class QQmlEngine;
class QVideoSink;
class QVideoFrame;

namespace tavo::ui {
class AppShell;
namespace account {

// Where the scanner's frames come from. start() delivers frames into the sink until stop();
// a failure to start or a camera error is reported once through failed.
class ScanFrameSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void start(QVideoSink* sink) = 0;
  virtual void stop() = 0;
  // The zoom within 0..1, none while nothing runs; setZoom is ignored until it runs.
  virtual std::optional<double> zoom() const = 0;
  virtual void setZoom(double zoom) = 0;
 signals:
  // denied: the system refused this user the camera (the permission view); else any other error.
  void failed(bool denied, const QString& detail);
};

class TvScanBridge : public QObject {
  Q_OBJECT
  // "" while scanning, "denied" (camera permission) or "other".
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // Frames decoded since the page opened (frames dropped while one was decoding not counted).
  Q_PROPERTY(int framesDecoded READ framesDecoded NOTIFY framesChanged)

 public:
  struct Wiring {
    Hook<void(const std::string& name, const std::string& path, bool flag, OrderedJson body, ServiceReply)> post;
    Hook<std::string()> userEmail;
    Hook<void(const std::string& text)> errorText;
    Hook<void(const std::string& key, bool success)> notice;
    // The root view's app dialog (the scanner's confirmation shows there).
    Hook<void(AppDialogRequest, AppDialogConfirm, std::function<void(bool byAction)>)> showAppDialog;
  };
  TvScanBridge(AppShell& shell, Wiring wiring, QObject* parent = nullptr);
  ~TvScanBridge() override;

  // The page was shown with its view's video sink (null: the bridge keeps its own); the
  // scanner starts. close() stops it; replies and dialogs of a closed page change nothing.
  Q_INVOKABLE void open(QObject* videoSink);
  Q_INVOKABLE void close();
  // Pinch on the camera view: its start, then each update with its scale since the start.
  Q_INVOKABLE void pinchStarted();
  Q_INVOKABLE void pinchUpdated(double scale, int pointCount);
  // The permission view's "tv_scan_go_settings": this platform has no camera setting to open.
  Q_INVOKABLE void openCameraSettings();

  QString error() const { return error_; }
  int framesDecoded() const { return framesDecoded_; }
  // The last frame decoded, for views that cannot draw video (the software scene graph).
  QImage lastFrame() const;

 signals:
  void changed();
  void framesChanged();
  void closeRequested();

 private:
  void frameArrived(const QVideoFrame& frame);
  void decoded(std::uint64_t opened, const std::vector<std::string>& codes);
  mutable QMutex frameLock_;
  QImage lastFrame_;
  AppShell& shell_;
  Wiring w_;
  std::unique_ptr<TvScanHandler> handler_;
  std::unique_ptr<ScanFrameSource> source_;
  std::unique_ptr<QVideoSink> ownSink_;
  QPointer<QVideoSink> sink_;
  QMetaObject::Connection frameLink_;
  QThreadPool decoder_;
  std::atomic<bool> decoding_{false};
  std::uint64_t opened_ = 0;
  int framesDecoded_ = 0;
  QString error_;
};

// The "tvscanframe" image provider: the scanner's last decoded frame.
void register_tv_scan_frames(TvScanBridge& bridge, QQmlEngine& engine);

}  // namespace account
}  // namespace tavo::ui
