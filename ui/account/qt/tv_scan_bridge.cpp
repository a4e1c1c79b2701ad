/*
 * Runs the TV sign-in scan page's camera: frames travel from a ScanFrameSource into a video sink,
 * from there to a one-thread pool that looks for QR codes, and the codes found go back to the
 * bridge's thread and into a TvScanHandler. Opening builds the handler, sink and source, and
 * closing tears them down. Both advance the opened_ counter, so callbacks carrying an older number
 * are dropped. The latest converted frame is shared between the pool and the QML image provider
 * under frameLock_. The bridge must outlive the engine that holds that provider.
 */
#include "ui/account/qt/tv_scan_bridge.hpp"

#include <QCamera>
#include <QCameraDevice>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

#include "ui/account/tv/qr_decode.hpp"
#include "ui/kit/qr_code.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

namespace {

// The camera of the system: the back one when a camera says where it faces, else the default.
class CameraFrameSource : public ScanFrameSource {
 public:
  using ScanFrameSource::ScanFrameSource;
  void start(QVideoSink* sink) override {
    // With several back-facing cameras the last one listed wins, as the loop does not stop at the
    // first match. A camera that gives no position leaves the default in place.
    const auto inputs = QMediaDevices::videoInputs();
    if (inputs.isEmpty()) return reportLater(false, "no camera");
    QCameraDevice device = QMediaDevices::defaultVideoInput();
    for (const auto& d : inputs)
      if (d.position() == QCameraDevice::BackFace) device = d;
    // A device node this user may not open is the permission refusal of this platform.
    const QByteArray id = device.id();
    // The id is tested as a path only when it is a device node; other ids go straight to QCamera.
    // Failures of access() other than a refusal, such as a node that has vanished, also go on to
    // QCamera.
    if (id.startsWith("/dev/") && ::access(id.constData(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM))
      return reportLater(true, QString::fromUtf8(id) + ": " + QString::fromLocal8Bit(std::strerror(errno)));
    camera_ = std::make_unique<QCamera>(device);
    // Qt's error code does not tell a refusal from other camera errors, so the message text
    // decides which kind is reported.
    connect(camera_.get(), &QCamera::errorOccurred, this, [this](QCamera::Error, const QString& text) {
      emit failed(text.contains("ermission", Qt::CaseInsensitive) || text.contains("denied", Qt::CaseInsensitive), text);
    });
    session_.setCamera(camera_.get());
    session_.setVideoSink(sink);
    camera_->start();
  }
  void stop() override {
    if (camera_) camera_->stop();
    session_.setCamera(nullptr);
    session_.setVideoSink(nullptr);
    camera_.reset();
  }
  std::optional<double> zoom() const override {
    // An inactive camera gives no value, which differs from 0.0, the answer of an active camera
    // whose zoom range is empty. With a range of 1 to 5, a factor of 3 gives (3 - 1) / (5 - 1) =
    // 0.5.
    if (!camera_ || !camera_->isActive()) return std::nullopt;
    const double lo = camera_->minimumZoomFactor(), hi = camera_->maximumZoomFactor();
    return hi > lo ? std::clamp((camera_->zoomFactor() - lo) / (hi - lo), 0.0, 1.0) : 0.0;
  }
  // The zoom of 0..1 maps onto the camera's own range of zoom factors.
  void setZoom(double z) override {
    if (!camera_ || !camera_->isActive()) return;
    const double lo = camera_->minimumZoomFactor(), hi = camera_->maximumZoomFactor();
    camera_->setZoomFactor(static_cast<float>(lo + std::clamp(z, 0.0, 1.0) * (hi - lo)));
  }

 private:
  // Failures found inside start() are emitted from the event loop, so the caller finishes opening
  // before it hears of them. With this as the timer's context, a source destroyed in the meantime
  // emits nothing.
  void reportLater(bool denied, const QString& detail) {
    QTimer::singleShot(0, this, [this, denied, detail] { emit failed(denied, detail); });
  }
  QMediaCaptureSession session_;
  std::unique_ptr<QCamera> camera_;
};

#ifdef TAVO_TEST_DRIVE
// Frames drawn from QR codes for the test drive, as a phone's camera would deliver them: 480 ×
// 640 frames of 32-bit pixels, one every 150 ms, the list shown in turn and again.
class GeneratedFrameSource : public ScanFrameSource {
 public:
  GeneratedFrameSource(QStringList items, QString failure, QObject* parent)
      : ScanFrameSource(parent), items_(std::move(items)), failure_(std::move(failure)) {
    timer_.setInterval(150);
    connect(&timer_, &QTimer::timeout, this, [this] { next(); });
  }
  void start(QVideoSink* sink) override {
    // A failure text replaces the frames altogether: the timer never starts. Exactly "denied"
    // reports a refusal, other texts an ordinary error.
    if (!failure_.isEmpty())
      return QTimer::singleShot(0, this, [this] { emit failed(failure_ == "denied", "test camera: " + failure_); });
    sink_ = sink;
    running_ = true;
    timer_.start();
  }
  void stop() override {
    timer_.stop();
    running_ = false;
  }
  std::optional<double> zoom() const override { return running_ ? std::optional<double>(zoom_) : std::nullopt; }
  void setZoom(double z) override {
    if (running_) zoom_ = std::clamp(z, 0.0, 1.0);
  }

 private:
  void next() {
    if (!sink_ || items_.isEmpty()) return;
    // The counter wraps by remainder, so two items show as 0, 1, 0, 1. An item without the "qr:"
    // prefix gives a plain grey frame with no code in it.
    const QString item = items_[at_++ % items_.size()];
    QImage image(480, 640, QImage::Format_RGB32);
    image.fill(QColor(58, 62, 70));
    if (item.startsWith("qr:")) {
      const QByteArray text = item.mid(3).toUtf8();
      if (auto m = kit::encodeQr(std::string_view(text.constData(), static_cast<std::size_t>(text.size())))) {
        // Four light modules are added on each side, the quiet zone a reader needs. A 21-module
        // code gets 200 / 29 = 6 pixels a module, so it is 126 pixels wide and starts at x 177, y
        // 257, with a 24-pixel margin.
        const int scale = std::max(2, 200 / (m->size + 8));
        const int side = m->size * scale, x0 = (480 - side) / 2, y0 = (640 - side) / 2;
        QPainter p(&image);
        p.fillRect(x0 - 4 * scale, y0 - 4 * scale, side + 8 * scale, side + 8 * scale, QColor(246, 246, 240));
        for (int y = 0; y < m->size; ++y)
          for (int x = 0; x < m->size; ++x)
            if (m->at(x, y)) p.fillRect(x0 + x * scale, y0 + y * scale, scale, scale, QColor(24, 24, 30));
      }
    }
    QVideoFrameFormat format(image.size(), QVideoFrameFormat::pixelFormatFromImageFormat(image.format()));
    QVideoFrame frame(format);
    if (!frame.map(QVideoFrame::WriteOnly)) return;
    // Copied row by row because the frame and the image may pad their rows differently; the
    // shorter row length keeps the copy inside both.
    for (int y = 0; y < image.height(); ++y)
      std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), image.constScanLine(y),
                  static_cast<std::size_t>(std::min<qsizetype>(frame.bytesPerLine(0), image.bytesPerLine())));
    frame.unmap();
    sink_->setVideoFrame(frame);
  }
  QStringList items_;
  QString failure_;
  QPointer<QVideoSink> sink_;
  QTimer timer_;
  int at_ = 0;
  bool running_ = false;
  double zoom_ = 0;
};
#endif

// In test-drive builds either environment variable selects the generated source. Frames that are
// not a JSON array give an empty list, and that source then delivers nothing.
std::unique_ptr<ScanFrameSource> makeFrameSource(QObject* parent) {
#ifdef TAVO_TEST_DRIVE
  const QByteArray frames = qgetenv("TAVO_TEST_CAMERA_FRAMES"), failure = qgetenv("TAVO_TEST_CAMERA");
  if (!frames.isEmpty() || !failure.isEmpty()) {
    QStringList items;
    for (const auto& v : QJsonDocument::fromJson(frames).array()) items << v.toString();
    return std::make_unique<GeneratedFrameSource>(items, QString::fromUtf8(failure), parent);
  }
#endif
  return std::make_unique<CameraFrameSource>(parent);
}

// The frame's luminance, whatever the camera's pixel format (through Qt's conversion); the
// frame as an image goes to shown.
std::vector<std::string> decodeFrame(QVideoFrame frame, QImage& shown) {
  shown = frame.toImage();
  if (shown.isNull()) return {};
  // luma has to live until decodeQrCodes returns, as only a pointer to its pixels is passed. The
  // row length goes along because QImage pads rows to four bytes: a width of 482 takes 484 bytes a
  // row.
  const QImage luma = shown.convertToFormat(QImage::Format_Grayscale8);
  return decodeQrCodes({luma.constBits(), luma.width(), luma.height(), static_cast<int>(luma.bytesPerLine())});
}

class FrameProvider : public QQuickImageProvider {
 public:
  explicit FrameProvider(TvScanBridge& b) : QQuickImageProvider(QQuickImageProvider::Image), bridge_(b) {}
  // Qt may ask for images off the main thread, hence the copy taken through lastFrame(). Before
  // the first frame a single black pixel stands in, since a null image would count as a load error
  // in QML.
  QImage requestImage(const QString&, QSize* size, const QSize&) override {
    QImage image = bridge_.lastFrame();
    if (image.isNull()) {
      image = QImage(1, 1, QImage::Format_RGB32);
      image.fill(Qt::black);
    }
    if (size) *size = image.size();
    return image;
  }

 private:
  TvScanBridge& bridge_;
};

}  // namespace

TvScanBridge::TvScanBridge(AppShell& shell, Wiring wiring, QObject* parent)
    : QObject(parent), shell_(shell), w_(std::move(wiring)) {
  decoder_.setMaxThreadCount(1);
}

// close() stops new frames first, then the wait lets a running decode finish, because that job
// still uses the bridge's members.
TvScanBridge::~TvScanBridge() {
  close();
  decoder_.waitForDone();
}

void TvScanBridge::open(QObject* videoSink) {
  close();
  // close() has just advanced the counter, so this number belongs to this opening alone. If it is
  // 5, the next close makes it 6 and callbacks holding 5 do nothing.
  const std::uint64_t opened = opened_;
  AppShell* sp = &shell_;
  handler_ = std::make_unique<TvScanHandler>(TvScanDeps{
      .post = w_.post,
      .monotonicMs =
          [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
          },
      .tr = [sp](const std::string& key, const TextParams& p) { return sp->localisation().translate(key, p); },
      .userEmail = w_.userEmail,
      .errorText = w_.errorText,
      .notice = w_.notice,
      .showDialog =
          [this, opened](const std::string& title, const std::string& message, const std::string& confirm,
                         std::function<void(std::optional<bool>)> done) {
            if (opened != opened_) return;
            // The devices icon; the confirm button closes the dialog with true, cancelling or
            // dismissing it answers none.
            AppDialogRequest request;
            request.title = title;
            request.message = message;
            request.confirmLabel = confirm;
            request.icon = "\U0001F5B5";
            w_.showAppDialog(
                std::move(request),
                [](const AppDialogContext& dialog, std::function<void()> ended) {
                  dialog.close();
                  ended();
                },
                [done](bool confirmed) { done(confirmed ? std::optional<bool>(true) : std::nullopt); });
          },
      .closePage =
          [this, opened] {
            if (opened == opened_) emit closeRequested();
          },
      .setCameraZoom =
          [this](double z) {
            // Without a source the handler gets an exception; with a source whose camera is not
            // active the zoom is quietly ignored.
            if (!source_) throw std::runtime_error("no camera");
            source_->setZoom(z);
          },
  });

  sink_ = qobject_cast<QVideoSink*>(videoSink);
  // When the page passes no usable sink, a private one receives the frames, so decoding and the
  // image provider work without a video item.
  if (!sink_) {
    ownSink_ = std::make_unique<QVideoSink>();
    sink_ = ownSink_.get();
  }
  frameLink_ = connect(sink_.data(), &QVideoSink::videoFrameChanged, this, &TvScanBridge::frameArrived);
  source_ = makeFrameSource(this);
  connect(source_.get(), &ScanFrameSource::failed, this, [this, opened](bool denied, const QString& detail) {
    if (opened != opened_) return;
    logWarn("TvScanPage scanner error: " + detail.toStdString());
    error_ = denied ? "denied" : "other";
    if (source_) source_->stop();
    emit changed();
  });
  // Cleared before start(), so that an error raised while starting is not wiped out.
  error_.clear();
  framesDecoded_ = 0;
  source_->start(sink_);
  emit changed();
  emit framesChanged();
}

void TvScanBridge::close() {
  // Advanced before anything is torn down, so whatever the teardown triggers already counts as
  // stale. decoding_ is left alone: a decode still running clears it itself when its answer
  // arrives.
  ++opened_;
  if (source_) source_->stop();
  source_.reset();
  if (frameLink_) disconnect(frameLink_);
  sink_.clear();
  ownSink_.reset();
  {
    QMutexLocker lock(&frameLock_);
    lastFrame_ = QImage();
  }
  handler_.reset();
  emit changed();
}

void TvScanBridge::frameArrived(const QVideoFrame& frame) {
  // exchange() comes last, so the flag is taken only by a frame that will be decoded. Frames
  // arriving meanwhile are dropped, not queued: with one every 33 ms and a decode of 100 ms, the
  // frames at 33, 66 and 99 are skipped and the one at 132 is next.
  if (!handler_ || !frame.isValid() || decoding_.exchange(true)) return;
  const std::uint64_t opened = opened_;
  // Decoded on the pool's thread; the answer comes back queued to this object (the pool is
  // drained before the bridge goes).
  decoder_.start([this, frame, opened] {
    std::vector<std::string> codes;
    QImage shown;
    // An exception must not leave the pool's job, and the answer below has to be posted even then,
    // or decoding_ would stay set and no further frame would be taken.
    try {
      codes = decodeFrame(frame, shown);
    } catch (const std::exception& e) {
      logWarn("TvScanPage frame not decoded", e.what());
    }
    {
      QMutexLocker lock(&frameLock_);
      lastFrame_ = std::move(shown);
    }
    QMetaObject::invokeMethod(this, [this, opened, codes] {
      // Cleared before the opening is compared, so a stale answer also frees the decoder for the
      // current opening.
      decoding_ = false;
      decoded(opened, codes);
    }, Qt::QueuedConnection);
  });
}

void TvScanBridge::decoded(std::uint64_t opened, const std::vector<std::string>& codes) {
  if (opened != opened_ || !handler_) return;
  // Counts frames without a code too, so the number shows that the camera and decoder are running.
  ++framesDecoded_;
  emit framesChanged();
  if (codes.empty()) return;
  handler_->onDetect(codes);
}

QImage TvScanBridge::lastFrame() const {
  QMutexLocker lock(&frameLock_);
  return lastFrame_;
}

void register_tv_scan_frames(TvScanBridge& bridge, QQmlEngine& engine) {
  // The engine takes ownership of the provider, which keeps only a reference to the bridge.
  engine.addImageProvider("tvscanframe", new FrameProvider(bridge));
}

void TvScanBridge::pinchStarted() {
  // The zoom at the start of the pinch is handed over as the base for later updates; it is empty
  // when there is no source or its camera is not active.
  if (handler_) handler_->pinchStart(source_ ? source_->zoom() : std::nullopt);
}

void TvScanBridge::pinchUpdated(double scale, int pointCount) {
  if (handler_) handler_->pinchUpdate(scale, pointCount);
}

void TvScanBridge::openCameraSettings() {
  // The host gateway is read as on other platforms; there is no camera setting to open here.
  (void)shell_.container().read(shell_.nativeGatewayProvider);
}

}  // namespace tavo::ui::account
