#pragma once
// Qt views of the kit and the effects: QQuickPaintedItems drawing through KitCanvas, and the
// `Kit` singleton the QML controls read their layout and timing rules from.
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QVariantAnimation>

#include <map>
#include <memory>
#include <optional>

#include "ui/kit/controls.hpp"
#include "ui/kit/effects.hpp"
#include "ui/kit/qr_code.hpp"
#include "ui/kit/fireworks_driver.hpp"
#include "ui/kit/qt/kit_bindings.hpp"
#include "ui/kit/screen_hooks.hpp"
#include "ui/kit/ui_kit.hpp"

class QPainter;

namespace tavo::ui::kit {

// KitCanvas over a QPainter; image ids resolve through `images`.
class QPainterCanvas final : public KitCanvas {
 public:
  QPainterCanvas(QPainter* p, std::function<const QImage*(int)> images) : p_(p), images_(std::move(images)) {}
  void fillRect(const KitRect& r, Argb colour) override;
  void line(KitPoint a, KitPoint b, const Paint& p) override;
  void circle(KitPoint c, double radius, const Paint& p) override;
  void path(const KitPath& path, const Paint& p) override;
  void roundRect(const KitRect& r, double radius, const Paint& p) override;
  void gradientPath(const KitPath& path, const VerticalGradient& g) override;
  void dashedLine(KitPoint a, KitPoint b, double dash, double period, const Paint& p) override;
  void image(int imageId, const KitRect& dst, double opacity, BlendMode blend) override;
  void save() override;
  void clipRect(const KitRect& r) override;
  void restore() override;

 private:
  QPainter* p_;
  std::function<const QImage*(int)> images_;
};

QColor toQColor(Argb c);

// The `Kit` singleton.
class KitApi : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE QString sizeClass(double windowWidth, bool desktopSidebarHidden) const;
  // The application's font at that pixel size for a text of symbols (an icon glyph). When the
  // characters the application's face lacks are all drawn by one and the same installed family
  // (the colour emoji of a gift or a globe), that family is named as the first fallback: the
  // glyphs are the ones the system's fallback order picks anyway, without searching that whole
  // list again for each new size.
  Q_INVOKABLE QFont glyphFont(const QString& text, int pixelSize) const;
  // The layout of a window of that size: "phone", "tabletPortrait", "tabletLandscape" or
  // "splitLandscape" (only the "mobile" family has more than "phone").
  Q_INVOKABLE QString appLayout(const QString& family, double width, double height) const;
  // "dialog" or "bottomSheet"; variant is "desktop", "mobile" or "tv".
  Q_INVOKABLE QString sheetForm(const QString& variant, double windowWidth, bool desktopSidebarHidden) const;
  Q_INVOKABLE QVariantMap dialogLayout(double windowHeight) const;
  // divisions: list of {left, top, width, height, active} as held by the window-geometry store.
  Q_INVOKABLE QVariantMap bottomSheetLayout(double windowWidth, double windowHeight,
                                            const QVariantList& divisions) const;
  // status: "loading", "success", "failed", "noPermission" or "" for no result; latency < 0: none.
  Q_INVOKABLE int latencyLit(const QString& status, double latencyMs) const;
  Q_INVOKABLE QVariantList latencyColours(const QString& status, double latencyMs, double wave) const;
  // The TV application tile's dot: lit while connected when the stored route code ("" for none,
  // read as "ready") is a proxied region code.
  Q_INVOKABLE bool tvAppDotLit(const QString& routeCode, bool connected) const;
  Q_INVOKABLE double breathingScale(double msSinceShown) const;
  // The safe-mode icon: its bounce scale at v (0..1 of 800 ms) and its image tint ("primary",
  // "none", "grey").
  Q_INVOKABLE double safeModeBounceScale(double v, bool selected) const;
  Q_INVOKABLE QString safeModeTint(bool connected, bool selected) const;
  Q_INVOKABLE QVariantMap statusRing(const QString& switcherStatus, double progress) const;
  // The glow colour of a `StatusPulseDot` in `colour`, or null when that colour has none.
  Q_INVOKABLE QVariant pulseGlow(const QColor& colour) const;
  // A `CloseIconButton`'s box: {width, height, iconTop, centre}; a negative row height is none.
  Q_INVOKABLE QVariantMap closeButton(double rowHeight, double topOffset) const;
  // An `EdgeFadeMask`'s fades as fractions of the extent: {start, end}.
  Q_INVOKABLE QVariantMap edgeFade(double extent, double startFade, double endFade) const;
  // A `ProgressRing`'s look: {showsAction, scale, opacity}.
  Q_INVOKABLE QVariantMap progressRing(double progress, bool reduceMotion) const;
  // Rotation in degrees of AttentionWobble for its animation value v.
  Q_INVOKABLE double wobbleDegrees(double v) const;
  // The rectangle (in `overlay` coordinates) to outline around the window's focused item,
  // {x, y, width, height} with the item's corner `radius` where it has one, or null; a subtree
  // is excluded by a true `kitNoFocusHighlight` property on an ancestor.
  Q_INVOKABLE QVariant focusRect(QQuickItem* overlay, bool enabled, bool traditionalHighlight) const;
  // The letter of a `LetterTile`: first grapheme of the trimmed name, upper-cased; "?" blank.
  Q_INVOKABLE QString initialLetter(const QString& name) const;
  // The flag image of a region code (the application's own, else the system's flag of the
  // country), or "" when the code is unsafe or has no image (so the caller shows its fallback
  // at once).
  Q_INVOKABLE QString flagSource(const QString& code) const;
  // {key, params} of a blocked application's added day (local calendar).
  Q_INVOKABLE QVariantMap addedOnText(double addedMs, double nowMs) const;
  // {question, link} of a question-and-link text.
  Q_INVOKABLE QVariantMap questionLink(const QString& text) const;
  // A toast's seconds (seconds ≤ 0: the default of the kind) and its left inset beside the
  // desktop sidebar.
  Q_INVOKABLE int toastSeconds(const QString& kind, int seconds) const;
  Q_INVOKABLE double noticeSwipeOffset(double offset, double dy) const { return kit::noticeSwipeOffset(offset, dy); }
  Q_INVOKABLE bool noticeSwipeDismisses(double offset, double velocityY) const {
    return kit::noticeSwipeDismisses(offset, velocityY);
  }
  // {opacity, shiftY} of a home card pushed away by the sheet (progress 0 at rest).
  Q_INVOKABLE QVariantMap cardHide(double progress, bool reduceMotion) const;
  Q_INVOKABLE double toastLeftInset(const QString& family, const QString& location, double windowWidth,
                                    bool sidebarHidden) const;
  // Easing.bezierCurve lists.
  Q_PROPERTY(QVariantList easeInOut READ easeInOut CONSTANT)
  Q_PROPERTY(QVariantList easeOutCubic READ easeOutCubic CONSTANT)
  Q_PROPERTY(QVariantList wobbleCurve READ wobbleCurve CONSTANT)
  QVariantList easeInOut() const;
  QVariantList easeOutCubic() const;
  QVariantList wobbleCurve() const;
};

// Base of the painted effects: repaints on any property change.
class KitPaintedItem : public QQuickPaintedItem {
  Q_OBJECT
 public:
  explicit KitPaintedItem(QQuickItem* parent = nullptr);
};

// A painted effect drawn at an animation progress; `changed` follows every property change.
class KitProgressItem : public KitPaintedItem {
  Q_OBJECT
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY changed)
 public:
  using KitPaintedItem::KitPaintedItem;
  double progress() const { return progress_; }
  void setProgress(double v);
 signals:
  void changed();

 protected:
  double progress_ = 0;
};

class KitSparklineItem : public KitProgressItem {
  Q_OBJECT
  Q_PROPERTY(QVariantList samples READ samples WRITE setSamples NOTIFY changed)
  Q_PROPERTY(bool hasData READ hasData WRITE setHasData NOTIFY changed)
 public:
  using KitProgressItem::KitProgressItem;
  QVariantList samples() const;
  void setSamples(const QVariantList& v);
  bool hasData() const { return hasData_; }
  void setHasData(bool v);
  void paint(QPainter* p) override;

 private:
  std::vector<double> samples_;
  bool hasData_ = false;
};

class KitChevronItem : public KitProgressItem {
  Q_OBJECT
 public:
  using KitProgressItem::KitProgressItem;
  void paint(QPainter* p) override;
};

// `image` with every pixel in `colour`, keeping its alpha (a template picture drawn in a colour).
QImage tintedImage(const QImage& image, const QColor& colour);

// An image of the application's assets drawn in one colour: every pixel takes `color` and keeps
// its own alpha (a transparent `color` draws the image's own colours). The picture is fitted
// into the item and centred. `status` counts as Image.status does (Null, Ready, Loading,
// Error), so an owner can show a stand-in for a file that cannot be read.
class KitTintedImageItem : public KitPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(int status READ status NOTIFY statusChanged)
 public:
  using KitPaintedItem::KitPaintedItem;
  QUrl source() const { return source_; }
  void setSource(const QUrl& s);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  int status() const { return status_; }
  void paint(QPainter* p) override;
 signals:
  void sourceChanged();
  void colorChanged();
  void statusChanged();

 private:
  QUrl source_;
  QColor color_ = Qt::transparent;
  QImage image_;
  QImage drawn_;  // the image at the size last painted, in its colour
  int status_ = 0;
};

class KitOutlineItem : public KitPaintedItem {
  Q_OBJECT
 public:
  using KitPaintedItem::KitPaintedItem;
  void paint(QPainter* p) override;
};

class KitExpandGlyphItem : public KitPaintedItem {
  Q_OBJECT
 public:
  using KitPaintedItem::KitPaintedItem;
  void paint(QPainter* p) override;
};

// The modules of a QR code for `text`, dark on a clear background, as large whole pixels as fit,
// centred; nothing for a text that cannot be encoded (QML type `QrCode` of Tavo.Kit).
class KitQrCodeItem : public KitPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
  Q_PROPERTY(bool valid READ valid NOTIFY changed)
 public:
  using KitPaintedItem::KitPaintedItem;
  QString text() const { return text_; }
  void setText(const QString& t);
  bool valid() const { return matrix_.has_value(); }
  void paint(QPainter* p) override;
 signals:
  void changed();

 private:
  QString text_;
  std::optional<QrMatrix> matrix_;
};

// Fills the dome-clipped area with `color` (the panel background of the routing screens).
class KitDomeClipItem : public KitProgressItem {
  Q_OBJECT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
 public:
  using KitProgressItem::KitProgressItem;
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  void paint(QPainter* p) override;

 private:
  QColor color_ = Qt::white;
};

class KitStarFieldItem : public KitPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY configChanged)
  Q_PROPERTY(QColor starColor READ starColor WRITE setStarColor NOTIFY configChanged)
  Q_PROPERTY(int starCount READ starCount WRITE setStarCount NOTIFY configChanged)
  Q_PROPERTY(double speed READ speed WRITE setSpeed NOTIFY configChanged)
  Q_PROPERTY(int maxTwinkles READ maxTwinkles WRITE setMaxTwinkles NOTIFY configChanged)
  Q_PROPERTY(double currentSpeed READ currentSpeed NOTIFY tickedChanged)
  Q_PROPERTY(bool ticking READ ticking NOTIFY tickedChanged)
 public:
  explicit KitStarFieldItem(QQuickItem* parent = nullptr);
  QColor backgroundColor() const;
  void setBackgroundColor(const QColor& c);
  QColor starColor() const;
  void setStarColor(const QColor& c);
  int starCount() const { return model_.config().starCount; }
  void setStarCount(int n);
  double speed() const { return model_.config().speed; }
  void setSpeed(double s);
  int maxTwinkles() const { return model_.config().maxTwinkles; }
  void setMaxTwinkles(int n);
  double currentSpeed() const { return model_.currentSpeed(); }
  bool ticking() const { return model_.ticking(); }
  StarFieldModel& model() { return model_; }
  void paint(QPainter* p) override;
 signals:
  void configChanged();
  void tickedChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  void apply(const StarFieldConfig& c);
  void onTicker();
  void frame();
  StarFieldModel model_;
  EffectRandom rnd_;
  QTimer ticker_;
  QElapsedTimer clock_;
  qint64 lastTickMs_ = 0;
  QImage sprite_;
};

// The home's fireworks show: the driver steps it on a 16 ms ticker and renders each frame
// off screen; the item draws the newest frame. `running` is false once the show ended.
class KitFireworkItem : public KitPaintedItem {
  Q_OBJECT
  Q_PROPERTY(double sizeFactor READ sizeFactor WRITE setSizeFactor NOTIFY changed)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
 public:
  explicit KitFireworkItem(QQuickItem* parent = nullptr);
  ~KitFireworkItem() override;
  double sizeFactor() const { return sizeFactor_; }
  void setSizeFactor(double s);
  bool running() const { return ticker_.isActive(); }
  Q_INVOKABLE void launchOpeningSalvo();
  FireworkView& view() { return view_; }
  FireworksDriver& driver() { return *driver_; }
  void paint(QPainter* p) override;
 signals:
  void changed();
  void runningChanged();
  void done();

 protected:
  void geometryChange(const QRectF& n, const QRectF& o) override;

 private:
  std::optional<int> render(int pw, int ph, double dpr, const std::function<void(KitCanvas&)>& draw);
  EffectRandom rnd_;
  double sizeFactor_ = 2.0;
  FireworkView view_;
  QtRuntimeScheduler sched_;
  std::unique_ptr<FireworksDriver> driver_;
  QTimer ticker_;
  QElapsedTimer tickerClock_;
  std::map<int, QImage> images_;
  int nextImage_ = 1;
};

// Glass lens: with a compiled program it filters the backdrop; without one (the case in this
// build, see liquid_glass_lens.frag) it draws its plain look.
class KitGlassLensItem : public KitPaintedItem {
  Q_OBJECT
  Q_PROPERTY(double strength READ strength WRITE setStrength NOTIFY changed)
  Q_PROPERTY(double p READ param WRITE setParam NOTIFY changed)
  Q_PROPERTY(bool hasProgram READ hasProgram NOTIFY changed)
 public:
  explicit KitGlassLensItem(QQuickItem* parent = nullptr);
  double strength() const { return strength_; }
  void setStrength(double v);
  double param() const { return p_; }
  void setParam(double v);
  bool hasProgram() const { return program_ != nullptr; }
  Q_INVOKABLE QVariantList uniforms() const;  // the program's float uniforms now
  void paint(QPainter* p) override;
 signals:
  void changed();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  double strength_ = 1, p_ = 0.45;
  std::shared_ptr<QByteArray> program_;
  bool loadStarted_ = false;
};

// Loads the lens program once per process; `cb` gets none when it is unavailable.
void loadGlassLensProgram(QQuickWindow* window, std::function<void(std::shared_ptr<QByteArray>)> cb);

// Animated-vector view: the file's check, the time of a run (pending play, half or full
// speed, reverse, repeat, stop), the frame to show and the error box; see AnimatedVectorState.
// The frames themselves are drawn by the kit's GlobalLottie around it.
class KitAnimatedVectorItem : public KitPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(bool fullSpeed READ fullSpeed WRITE setFullSpeed NOTIFY nameChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY stateChanged)
  Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
  Q_PROPERTY(bool playing READ playing NOTIFY stateChanged)
  Q_PROPERTY(int durationMs READ durationMs NOTIFY stateChanged)
  Q_PROPERTY(QUrl source READ source NOTIFY stateChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(int frame READ frame NOTIFY progressChanged)
 public:
  explicit KitAnimatedVectorItem(QQuickItem* parent = nullptr);
  QString name() const { return name_; }
  void setName(const QString& n);
  bool fullSpeed() const { return fullSpeed_; }
  void setFullSpeed(bool v);
  bool loaded() const { return state_.loaded(); }
  bool failed() const { return state_.failed(); }
  bool playing() const { return state_.playing(); }
  int durationMs() const { return static_cast<int>(state_.durationMs()); }
  // The file for the renderer, once it passed the check.
  QUrl source() const;
  double progress() const { return anim_.currentValue().toDouble(); }
  int frame() const { return AnimatedVectorState::frameAt(progress(), inFrame_, outFrame_); }
  // The owner's handle.
  Q_INVOKABLE void playForward();
  Q_INVOKABLE void playBackward();
  // From the start (the end when reversed); a repeating run goes on until stop.
  Q_INVOKABLE void play(bool reverse, bool repeat);
  // Stops and returns to the first frame.
  Q_INVOKABLE void stop();
  // The renderer could not draw the file: the view fails as for a file that cannot be read.
  Q_INVOKABLE void renderFailed(const QString& error);
  void paint(QPainter* p) override;
 signals:
  void nameChanged();
  void stateChanged();
  void progressChanged();
  void finished();

 protected:
  void componentComplete() override;

 private:
  void load();
  void fail(const std::string& error);
  void request(const AnimatedVectorState::PlayRequest& r);
  void run(const AnimatedVectorState::PlayRequest& r);
  QString name_;
  bool fullSpeed_ = false;
  int inFrame_ = 0, outFrame_ = 0;
  AnimatedVectorState state_;
  QVariantAnimation anim_;
};

// Discovery badge run rule over the application state and the window's visibility.
class KitDiscoveryBadge : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
  Q_PROPERTY(bool appDiscovery READ appDiscovery WRITE setAppDiscovery NOTIFY changed)
  Q_PROPERTY(bool windowShown READ windowShown WRITE setWindowShown NOTIFY changed)
  Q_PROPERTY(double starScale READ starScale NOTIFY valuesChanged)
  Q_PROPERTY(double plusScale READ plusScale NOTIFY valuesChanged)
  Q_PROPERTY(double plusOpacity READ plusOpacity NOTIFY valuesChanged)
  Q_PROPERTY(bool running READ running NOTIFY changed)
 public:
  explicit KitDiscoveryBadge(QObject* parent = nullptr);
  bool enabled() const { return enabled_; }
  void setEnabled(bool v);
  bool appDiscovery() const { return discovery_; }
  void setAppDiscovery(bool v);
  bool windowShown() const { return shown_; }
  void setWindowShown(bool v);
  double starScale() const { return values_.starScale; }
  double plusScale() const { return values_.plusScale; }
  double plusOpacity() const { return values_.plusOpacity; }
  bool running() const { return state_.running(); }
 signals:
  void changed();
  void valuesChanged();

 private:
  void after();
  qint64 now() const { return clock_.elapsed(); }
  DiscoveryBadgeState state_;
  DiscoveryBadgeState::Values values_{1, 1, 1};
  bool enabled_ = false, discovery_ = false, shown_ = true;
  QElapsedTimer clock_;
  QTimer ticker_;
};

// Whether the item itself takes a left press (a mouse area, a control, a pointer handler; the
// popups' overlay only while a modal popup is open).
bool takesPress(QQuickItem* item);

// The item a left press at `scenePos` reaches, as Qt Quick delivers it: the topmost visible,
// enabled item under `root` (children above their parent, in stacking order; a clipping item
// hides what lies outside it) that takes a left press there (its shape, containment mask
// included). `skip`'s subtree is passed over. With `controlsOnly`, a scroll area (Flickable)
// is looked through to what lies below it: only the controls count.
QQuickItem* pressTargetAt(QQuickItem* root, QPointF scenePos, const QQuickItem* skip, bool controlsOnly);

// A containment mask that lets presses through to the controls beneath: it contains a point of
// `target` unless a control outside `over` (target's own layer) lies there. The desktop title
// bar's drag area uses it, so that a page's header under the bar stays clickable.
class KitPassToControlsMask : public QObject {
  Q_OBJECT
  Q_PROPERTY(QQuickItem* target MEMBER target_)
  Q_PROPERTY(QQuickItem* over MEMBER over_)
 public:
  using QObject::QObject;
  Q_INVOKABLE bool contains(const QPointF& point) const;

 private:
  QPointer<QQuickItem> target_;
  QPointer<QQuickItem> over_;
};

}  // namespace tavo::ui::kit
