/*
 * Turns the kit's toolkit-neutral logic into things Qt Quick can show. A canvas adapter maps the
 * kit's drawing calls onto QPainter, and a set of bridge methods converts QML values to the types
 * of the kit's plain functions and their results back to variants. The painted items keep their
 * inputs in fields: a setter stores a value, emits a signal and asks for a repaint, and paint
 * draws from those fields. The animated ones pair a Qt timer or animation with a separate state
 * object that decides when it runs. The last functions walk the item tree to find which item under
 * a point would take a press.
 */
#include "ui/kit/qt/kit_items.hpp"

#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QTextBoundaryFinder>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QSGRendererInterface>
#include <private/qquickitem_p.h>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <set>

#include "ui/kit/controls.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::kit {

// ---- canvas ----

QColor toQColor(Argb c) {
  // The packed value carries alpha in its top byte; fromRgba keeps it, while constructing a QColor
  // directly from a QRgb would make the colour opaque.
  return QColor::fromRgba(static_cast<QRgb>(c));
}

namespace {

QPointF qp(KitPoint p) { return {p.x, p.y}; }

// Sets composition mode, pen and brush together on each call, so nothing left on the painter by
// the previous shape leaks into the next one.
void applyPaint(QPainter* q, const Paint& p) {
  q->setCompositionMode(p.blend == BlendMode::plus ? QPainter::CompositionMode_Plus
                                                   : QPainter::CompositionMode_SourceOver);
  if (p.style == PaintStyle::stroke) {
    QPen pen(toQColor(p.colour));
    pen.setWidthF(p.strokeWidth);
    pen.setCapStyle(p.roundCap ? Qt::RoundCap : Qt::FlatCap);
    pen.setJoinStyle(p.roundJoin ? Qt::RoundJoin : Qt::MiterJoin);
    q->setPen(pen);
    q->setBrush(Qt::NoBrush);
  } else {
    q->setPen(Qt::NoPen);
    q->setBrush(toQColor(p.colour));
  }
}

// The fill rule decides whether an inner contour cuts a hole: with odd-even it does whatever its
// direction, with winding only if it runs the opposite way.
QPainterPath toQPath(const KitPath& path) {
  QPainterPath out;
  out.setFillRule(path.evenOdd ? Qt::OddEvenFill : Qt::WindingFill);
  for (const auto& c : path.cmds) {
    switch (c.kind) {
      case PathCmd::move: out.moveTo(qp(c.p)); break;
      case PathCmd::line: out.lineTo(qp(c.p)); break;
      case PathCmd::cubic: out.cubicTo(qp(c.c1), qp(c.c2), qp(c.p)); break;
      case PathCmd::close: out.closeSubpath(); break;
    }
  }
  return out;
}

// KitRect holds four edges, not a size, hence the two-corner constructor: left 10 and right 30
// give a width of 20.
QRectF qr(const KitRect& r) { return QRectF(QPointF(r.left, r.top), QPointF(r.right, r.bottom)); }

}  // namespace

void QPainterCanvas::fillRect(const KitRect& r, Argb colour) {
  // The mode is set here because this path does not go through applyPaint, and an earlier additive
  // paint would otherwise still be in force on the painter.
  p_->setCompositionMode(QPainter::CompositionMode_SourceOver);
  p_->fillRect(qr(r), toQColor(colour));
}
void QPainterCanvas::line(KitPoint a, KitPoint b, const Paint& p) {
  // Works on a copy forced to stroke: with a fill style applyPaint would choose no pen, and a line
  // has no interior, so nothing would show.
  Paint s = p;
  s.style = PaintStyle::stroke;
  applyPaint(p_, s);
  p_->drawLine(qp(a), qp(b));
}
void QPainterCanvas::circle(KitPoint c, double radius, const Paint& p) {
  applyPaint(p_, p);
  p_->drawEllipse(qp(c), radius, radius);
}
void QPainterCanvas::path(const KitPath& path, const Paint& p) {
  applyPaint(p_, p);
  p_->drawPath(toQPath(path));
}
void QPainterCanvas::roundRect(const KitRect& r, double radius, const Paint& p) {
  applyPaint(p_, p);
  p_->drawRoundedRect(qr(r), radius, radius);
}
void QPainterCanvas::gradientPath(const KitPath& path, const VerticalGradient& g) {
  // The gradient runs along y only, in the painter's coordinates rather than the path's own box.
  // Above y0 and below y1 Qt extends the end colours.
  QLinearGradient lg(0, g.y0, 0, g.y1);
  lg.setColorAt(0, toQColor(g.top));
  lg.setColorAt(1, toQColor(g.bottom));
  p_->setCompositionMode(QPainter::CompositionMode_SourceOver);
  p_->fillPath(toQPath(path), lg);
}
void QPainterCanvas::dashedLine(KitPoint a, KitPoint b, double dash, double period, const Paint& p) {
  Paint s = p;
  s.style = PaintStyle::stroke;
  applyPaint(p_, s);
  QPen pen = p_->pen();
  // Qt measures dash patterns in pen widths, not in drawing units, so both lengths are divided by
  // the width. A dash of 4 in a period of 6 with a stroke of 2 becomes {2, 1}. The floor of 0.01
  // prevents a division by zero, and a period shorter than the dash gives a gap of 0 instead of a
  // negative one.
  const double w = std::max(0.01, p.strokeWidth);
  pen.setDashPattern({dash / w, std::max(0.0, period - dash) / w});
  p_->setPen(pen);
  p_->drawLine(qp(a), qp(b));
}
void QPainterCanvas::image(int imageId, const KitRect& dst, double opacity, BlendMode blend) {
  // Images are known by id only. A canvas built without a lookup function, an unknown id or a null
  // picture all end here with nothing drawn.
  const QImage* img = images_ ? images_(imageId) : nullptr;
  if (!img || img->isNull()) return;
  p_->save();
  p_->setCompositionMode(blend == BlendMode::plus ? QPainter::CompositionMode_Plus
                                                  : QPainter::CompositionMode_SourceOver);
  // Multiplied into the opacity already on the painter, so nested fades combine: 0.5 outside and
  // 0.5 here draw at 0.25. The surrounding save and restore bring the outer value back.
  p_->setOpacity(p_->opacity() * opacity);
  p_->drawImage(qr(dst), *img);
  p_->restore();
}
void QPainterCanvas::save() { p_->save(); }
// Intersects with the clip already set, so a nested clip can only shrink the drawable area.
// Widening it again takes the restore that matches an earlier save.
void QPainterCanvas::clipRect(const KitRect& r) { p_->setClipRect(qr(r), Qt::IntersectClip); }
void QPainterCanvas::restore() { p_->restore(); }

// ---- Kit singleton ----

namespace {
// Any string other than the two tested, the empty one included, counts as desktop.
UiVariant variantFrom(const QString& v) {
  if (v == QLatin1String("tv")) return UiVariant::tv;
  if (v == QLatin1String("mobile")) return UiVariant::mobile;
  return UiVariant::desktop;
}
// An unknown status name gives no result at all, whereas a known status with an unusable latency
// keeps the status and leaves the latency empty. Negative numbers, NaN and infinity are unusable;
// a fraction is cut, so 87.9 becomes 87.
std::optional<RegionSpeedResult> speedResult(const QString& status, double latency) {
  const auto s = fromValueName<ProxyRegionSpeedStatus>(status.toStdString());
  if (!s) return std::nullopt;
  RegionSpeedResult r{*s, std::nullopt};
  if (latency >= 0 && std::isfinite(latency)) r.latencyMs = static_cast<std::int64_t>(latency);
  return r;
}
// The form QML's bezier easing expects: two control points followed by the end point, which has to
// be (1, 1).
QVariantList curveList(const CubicCurve& c) { return {c.x1, c.y1, c.x2, c.y2, 1.0, 1.0}; }
}  // namespace

QString KitApi::appLayout(const QString& family, double width, double height) const {
  return QString::fromLatin1(appLayoutName(appLayoutOf(family.toStdString(), width, height, {})));
}

namespace {
// The installed families that have a glyph for the code point (fontconfig's list, no sorting).
const std::set<QString>& familiesWithGlyph(char32_t c) {
  // The cache lives as long as the process, so a font installed later is not noticed for a
  // character already asked about. The lock is held during the fontconfig query too, which keeps
  // two threads from asking for the same character at once.
  static std::mutex mu;
  static std::map<char32_t, std::set<QString>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(c);
  // Handing out a reference after the lock is released works because std::map does not move its
  // nodes and nothing here erases or changes an entry.
  if (it != cache.end()) return it->second;
  std::set<QString> families;
  FcCharSet* chars = FcCharSetCreate();
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  // The pattern asks for fonts whose character set contains this one character. If any allocation
  // or step fails the set stays empty, which callers cannot tell from a character that no font
  // has.
  if (chars && pattern && objects && FcCharSetAddChar(chars, c) && FcPatternAddCharSet(pattern, FC_CHARSET, chars)) {
    if (FcFontSet* set = FcFontList(nullptr, pattern, objects)) {
      for (int i = 0; i < set->nfont; ++i) {
        FcChar8* name = nullptr;
        // Takes only the first family name of each font. The string belongs to the pattern, so it
        // is copied into the set before FcFontSetDestroy frees it.
        if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &name) == FcResultMatch && name)
          families.insert(QString::fromUtf8(reinterpret_cast<const char*>(name)));
      }
      FcFontSetDestroy(set);
    }
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  if (chars) FcCharSetDestroy(chars);
  // An empty answer is stored as well, so a character without any font costs only one query.
  return cache.emplace(c, std::move(families)).first->second;
}
}  // namespace

// Adds one fallback family to the application font when the characters its face lacks can all be
// drawn by exactly one and the same family. If any missing character has no family, has several,
// or needs a different one from the others, the plain font is returned and Qt's own fallback
// decides.
QFont KitApi::glyphFont(const QString& text, int pixelSize) const {
  QFont font = QGuiApplication::font();
  if (pixelSize > 0) font.setPixelSize(pixelSize);
  const QString face = font.family();
  QString only;
  // Goes by code points rather than QChar units, since a character beyond the basic plane takes
  // two units and neither half could be looked up alone.
  for (char32_t c : text.toUcs4()) {
    const auto& families = familiesWithGlyph(c);
    if (families.count(face) > 0) continue;
    // A character several families draw keeps the system's own choice among them.
    if (families.size() != 1 || (!only.isEmpty() && only != *families.begin())) return font;
    only = *families.begin();
  }
  // The face stays first in the list, so characters it does have keep their look and only the
  // missing ones go to the second family.
  if (!only.isEmpty()) font.setFamilies({face, only});
  return font;
}

QString KitApi::sizeClass(double w, bool hidden) const {
  return QString::fromStdString(valueName(sizeClassFor(w, hidden)));
}

QVariantMap KitApi::cardHide(double progress, bool reduceMotion) const {
  const CardHide h = cardHideEffect(progress, reduceMotion);
  return {{QStringLiteral("opacity"), h.opacity}, {QStringLiteral("shiftY"), h.shiftY}};
}

QString KitApi::sheetForm(const QString& variant, double w, bool hidden) const {
  return adaptiveSheetFormFor(variantFrom(variant), sizeClassFor(w, hidden)) == AdaptiveSheetForm::dialog
             ? QStringLiteral("dialog")
             : QStringLiteral("bottomSheet");
}

QVariantMap KitApi::dialogLayout(double h) const {
  const auto l = dialogFormLayout(h);
  return {{"barrier", toQColor(l.barrier)},
          {"background", toQColor(l.background)},
          {"insetHorizontal", l.insetHorizontal},
          {"insetVertical", l.insetVertical},
          {"radius", l.radius},
          {"contentWidth", l.contentWidth},
          {"maxContentHeight", l.scope.maxContentHeight}};
}

// Each division is a map of left, top, width, height and active. A key that is absent reads as 0
// or false, so a misspelt one is not reported.
QVariantMap KitApi::bottomSheetLayout(double ww, double wh, const QVariantList& divisions) const {
  WindowGeometry g;
  for (const auto& d : divisions) {
    const auto m = d.toMap();
    g.divisions.push_back({UiRect{m.value("left").toDouble(), m.value("top").toDouble(),
                                  m.value("width").toDouble(), m.value("height").toDouble()},
                           m.value("active").toBool()});
  }
  // The kit:: prefix is needed: inside the class the plain name finds this method and hides the
  // free function. The same holds for the other methods that share a name with the function they
  // call.
  const auto l = kit::bottomSheetLayout(ww, wh, g);
  QVariantMap out{{"barrier", toQColor(l.barrier)},
                  {"surface", toQColor(l.surface)},
                  {"maxWidth", l.maxWidth},
                  {"floating", l.floating},
                  {"radiusTop", l.radiusTop},
                  {"radiusBottom", l.radiusBottom},
                  {"marginLeft", l.marginLeft},
                  {"marginTop", l.marginTop},
                  {"marginRight", l.marginRight},
                  {"marginBottom", l.marginBottom},
                  {"dragHandleTop", l.dragHandleTop},
                  {"anchored", l.anchor.has_value()}};
  // These two keys exist only when there is an anchor, so a reader has to test "anchored" before
  // using them.
  if (l.anchor) {
    out.insert("anchorX", l.anchor->x);
    out.insert("anchorY", l.anchor->y);
  }
  return out;
}

QString KitApi::initialLetter(const QString& name) const {
  // The kit function works on std::string, so the two steps that need Unicode rules are passed in.
  // Cutting at a grapheme boundary keeps a letter together with its combining accent, or a joined
  // emoji whole, where cutting by byte or code unit would split it.
  const auto first = [](const std::string& s) {
    const QString q = QString::fromStdString(s);
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, q);
    const qsizetype end = f.toNextBoundary();
    // toNextBoundary returns -1 when there is no further boundary, as with an empty string; the
    // whole string is then taken.
    return q.left(end < 0 ? q.size() : end).toStdString();
  };
  const auto upper = [](const std::string& s) { return QString::fromStdString(s).toUpper().toStdString(); };
  return QString::fromStdString(letterTileText(name.toStdString(), first, upper));
}

QVariantMap KitApi::addedOnText(double addedMs, double nowMs) const {
  // QML numbers are doubles, which hold whole milliseconds exactly up to 2^53, so the casts lose
  // nothing for real dates.
  const auto t = kit::addedOnText(static_cast<std::int64_t>(addedMs), static_cast<std::int64_t>(nowMs));
  QVariantMap params;
  for (const auto& [k, v] : t.params) params.insert(QString::fromStdString(k), QString::fromStdString(v));
  return {{"key", QString::fromStdString(t.key)}, {"params", params}};
}

QVariantMap KitApi::questionLink(const QString& text) const {
  const auto q = splitQuestionLink(text.toStdString());
  return {{"question", QString::fromStdString(q.question)}, {"link", QString::fromStdString(q.link)}};
}

int KitApi::toastSeconds(const QString& kind, int seconds) const {
  // Zero or a negative number means that no duration was requested, and the kit function is then
  // given an empty optional instead of a length.
  return kit::toastSeconds(noticeKindFrom(kind.toStdString()), seconds > 0 ? std::optional<int>(seconds) : std::nullopt);
}

double KitApi::toastLeftInset(const QString& family, const QString& location, double windowWidth,
                              bool sidebarHidden) const {
  return kit::toastLeftInset(family == "desktop", location.toStdString(), sizeClassFor(windowWidth, sidebarHidden),
                             sidebarHidden);
}

QString KitApi::flagSource(const QString& code) const {
  // The file check is passed in as a function, which keeps the choice of picture free of Qt. When
  // no picture is chosen the result is an empty string.
  const auto picture = flagPicture(code.toStdString(), kSystemFlagsDir, [](const std::string& path) {
    return QFile::exists(QString::fromStdString(path));
  });
  return picture ? QString::fromStdString(*picture) : QString();
}

int KitApi::latencyLit(const QString& status, double latency) const {
  return latencyDotsLit(speedResult(status, latency));
}

QVariantList KitApi::latencyColours(const QString& status, double latency, double wave) const {
  QVariantList out;
  for (Argb c : latencyDotColours(speedResult(status, latency), wave)) out.push_back(toQColor(c));
  return out;
}

bool KitApi::tvAppDotLit(const QString& routeCode, bool connected) const {
  // An empty route code is turned into an absent one, so the kit function sees "no route" rather
  // than a route with an empty name.
  return tvAppTileDotLit(routeCode.isEmpty() ? std::nullopt : std::optional<std::string>(routeCode.toStdString()),
                         connected);
}

double KitApi::breathingScale(double ms) const { return breathingScaleAt(static_cast<std::int64_t>(ms)); }

double KitApi::safeModeBounceScale(double v, bool selected) const { return kit::safeModeBounceScale(v, selected); }

QString KitApi::safeModeTint(bool connected, bool selected) const {
  switch (kit::safeModeTint(connected, selected)) {
    case kit::SafeModeTint::primary: return QStringLiteral("primary");
    case kit::SafeModeTint::none: return QStringLiteral("none");
    // Leaves the switch for the return below it, so every path returns a name even if the value
    // matches none of the cases.
    case kit::SafeModeTint::grey: break;
  }
  return QStringLiteral("grey");
}

QVariantMap KitApi::statusRing(const QString& w, double progress) const {
  // An unrecognised status name is drawn as off.
  const auto s = fromValueName<SwitcherStatus>(w.toStdString()).value_or(SwitcherStatus::off);
  const auto l = statusRingLook(s, progress);
  return {{"fill", toQColor(l.fill)}, {"fillOpacity", l.fillOpacity}, {"background", toQColor(l.background)}};
}

QVariant KitApi::pulseGlow(const QColor& colour) const {
  const auto glow = StatusPulseDot::glowFor(static_cast<Argb>(colour.rgba()));
  // An absent glow becomes an invalid QVariant, which QML sees as undefined, so it can be told
  // apart from a transparent colour.
  return glow ? QVariant(toQColor(*glow)) : QVariant();
}

QVariantMap KitApi::closeButton(double rowHeight, double topOffset) const {
  // A negative row height stands for "none given"; 0 is passed on as a real height.
  const auto g = closeButtonGeometry(rowHeight < 0 ? std::nullopt : std::optional<double>(rowHeight), topOffset);
  return {{"width", g.width}, {"height", g.height}, {"iconTop", g.iconTop}, {"centre", g.centre}};
}

QVariantMap KitApi::edgeFade(double extent, double startFade, double endFade) const {
  const auto stops = edgeFadeStops(extent, startFade, endFade);
  // Both results are measured from their own edge. The third stop is a position from the start, so
  // it is turned round: a stop at 0.9 gives an end of 0.1.
  return {{"start", stops[1].position}, {"end", 1 - stops[2].position}};
}

QVariantMap KitApi::progressRing(double progress, bool reduceMotion) const {
  const auto l = progressRingLook(progress, reduceMotion);
  return {{"showsAction", l.showsAction}, {"scale", l.scale}, {"opacity", l.opacity}};
}

double KitApi::wobbleDegrees(double v) const {
  // Centres the eased value on zero, scales it to radians and converts to degrees. With v at 0 the
  // curve gives 0, so the angle is -0.5 * 0.012 = -0.006 rad, about -0.34 degrees; at 1 it is
  // +0.34.
  return (kEaseInOutQuart.transform(v) - 0.5) * 0.012 * 180.0 / std::numbers::pi;
}

// Collects what the outline depends on into a snapshot, lets focusHighlightRect decide, and
// returns the rectangle in the overlay's coordinates. An undefined result means that no outline is
// to be drawn.
QVariant KitApi::focusRect(QQuickItem* overlay, bool enabled, bool traditional) const {
  if (!overlay || !overlay->window()) return {};
  QQuickItem* item = overlay->window()->activeFocusItem();
  FocusSnapshot s;
  s.enabled = enabled;
  s.traditionalHighlight = traditional;
  s.overlayWidth = overlay->width();
  s.overlayHeight = overlay->height();
  // The content item is the window's own root, so having the focus there means that no control has
  // it, and the snapshot keeps its defaults.
  if (item && item != overlay->window()->contentItem()) {
    s.hasPrimaryFocus = true;
    // The window's active focus item is the innermost one, so a focus scope holds it only when
    // no child of its own is focused. A kit control built on a scope (a card, a pressable) takes
    // the focus from Tab and is outlined; any other scope (a page, a panel) is not.
    s.isScope = item->isFocusScope() && !item->activeFocusOnTab();
    // isVisible also covers hidden ancestors. An item without area has nothing to put an outline
    // around.
    s.onScreen = item->isVisible() && item->width() > 0 && item->height() > 0;
    // The walk starts at the focused item itself, so the property works on a control as well as on
    // any container around it. An item without the property reads as false.
    for (QQuickItem* a = item; a; a = a->parentItem()) {
      if (a->property("kitNoFocusHighlight").toBool()) {
        s.excludedByAncestor = true;
        break;
      }
    }
    // Mapping the whole rectangle, not just its origin, brings in any scale between the item and
    // the overlay.
    const QRectF r = item->mapRectToItem(overlay, QRectF(0, 0, item->width(), item->height()));
    s.box = {r.left(), r.top(), r.right(), r.bottom()};
  }
  const auto rect = focusHighlightRect(s);
  if (!rect) return {};
  QVariantMap out{{"x", rect->left},
                  {"y", rect->top},
                  {"width", rect->right - rect->left},
                  {"height", rect->bottom - rect->top}};
  // The control's corner radius, where it has one, in the overlay's scale (a scaled page's
  // control has scaled corners): the outline follows its shape.
  bool isNumber = false;
  // The flag separates a missing or non-numeric radius from a real 0. With no focused item it
  // stays false, so item is not dereferenced on the next line.
  const double radius = item ? item->property("radius").toDouble(&isNumber) : 0;
  // The ratio of outline width to item width serves as the scale: a radius of 8 on an item 100
  // wide with an outline 150 wide becomes 12. The width test avoids dividing by zero.
  if (isNumber && item->width() > 0) out["radius"] = radius * (rect->right - rect->left) / item->width();
  return out;
}

QVariantList KitApi::easeInOut() const { return curveList(kEaseInOut); }
QVariantList KitApi::easeOutCubic() const { return curveList(kEaseOutCubic); }
QVariantList KitApi::wobbleCurve() const { return curveList(kEaseInOutQuart); }

// ---- painted items ----

KitPaintedItem::KitPaintedItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // Qt takes the painter's antialiasing hint from this property, so paint methods that set no hint
  // themselves still get smooth edges.
  setAntialiasing(true);
}

QVariantList KitSparklineItem::samples() const {
  QVariantList out;
  for (double s : samples_) out.push_back(s);
  return out;
}
void KitSparklineItem::setSamples(const QVariantList& v) {
  // There is no comparison with the old list, so each assignment emits and repaints, even with
  // equal samples. An entry that is not a number becomes 0.
  samples_.clear();
  for (const auto& s : v) samples_.push_back(s.toDouble());
  emit changed();
  update();
}
void KitSparklineItem::setHasData(bool v) {
  if (v == hasData_) return;
  hasData_ = v;
  emit changed();
  update();
}
void KitProgressItem::setProgress(double v) {
  if (v == progress_) return;
  progress_ = v;
  emit changed();
  update();
}
void KitSparklineItem::paint(QPainter* p) {
  // No image lookup is given, so a call to image() on this canvas would draw nothing.
  QPainterCanvas c(p, nullptr);
  paintSparkline(c, samples_, hasData_, progress_, width(), height());
}

void KitQrCodeItem::setText(const QString& t) {
  if (t == text_) return;
  text_ = t;
  // The bytes need a named variable because the string_view only points into them. Encoding
  // happens here, once per text, so that repaints only have to read the matrix.
  const QByteArray utf8 = t.toUtf8();
  matrix_ = encodeQr(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  emit changed();
  update();
}

void KitQrCodeItem::paint(QPainter* p) {
  if (!matrix_ || matrix_->size <= 0) return;
  const int n = matrix_->size;
  const int side = static_cast<int>(std::min(width(), height()));
  // Modules get a whole number of units so that they are all equally large and meet without seams;
  // the remainder becomes margin. A side of 200 with 33 modules gives 200 / 33 = 6, a code 198
  // wide and an offset of 1.
  const int module = std::max(1, side / n);
  const int ox = static_cast<int>((width() - module * n) / 2), oy = static_cast<int>((height() - module * n) / 2);
  // Without this the outline of each rectangle would make dark modules larger than light ones.
  // Light modules are not painted at all, so what lies behind the item has to supply the light
  // ground.
  p->setPen(Qt::NoPen);
  p->setBrush(QColor(0, 0, 0));
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (matrix_->at(x, y)) p->drawRect(ox + x * module, oy + y * module, module, module);
}

// SourceIn replaces the colour of each pixel but multiplies the new alpha by the old one, so the
// shape and its soft edges survive: a pixel at half alpha becomes the tint at half alpha. The
// caller's image is untouched, as painting detaches the copy.
QImage tintedImage(const QImage& image, const QColor& colour) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), colour);
  return out;
}

void KitTintedImageItem::setSource(const QUrl& s) {
  if (s == source_) return;
  source_ = s;
  // paint rebuilds its scaled copy only when the size differs, so without this a new picture of
  // the same proportions would still show the old one.
  drawn_ = {};
  // A resource URL such as qrc:/a/b.svg becomes the file name :/a/b.svg. Schemes other than qrc
  // and local files leave the path empty, which ends in the error status unless the source itself
  // is empty.
  const QString path = s.scheme() == QLatin1String("qrc") ? QStringLiteral(":") + s.path()
                       : s.isLocalFile()                  ? s.toLocalFile()
                                                          : QString();
  image_ = QImage();
  if (!path.isEmpty()) {
    // A vector file is read at four times its own size, so that a mark drawn larger than its
    // view box on a dense display stays sharp.
    QImageReader reader(path);
    const QSize natural = reader.size();
    if (reader.format() == "svg" && natural.isValid()) reader.setScaledSize(natural * 4);
    image_ = reader.read();
  }
  // 0 means no source, 1 a picture that was read, 3 a source that could not be read. Reading
  // happens within this call, so there is no state for loading in progress.
  const int status = s.isEmpty() ? 0 : image_.isNull() ? 3 : 1;
  if (status == 3) logError("[TintedImage] cannot read " + s.toString().toStdString());
  emit sourceChanged();
  // Going from one unreadable source to another keeps status 3 and sends no statusChanged, though
  // the error is logged each time.
  if (status != status_) {
    status_ = status;
    emit statusChanged();
  }
  update();
}

void KitTintedImageItem::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  // The scaled copy has the old tint baked in, so it has to be made again from the untinted
  // image_.
  drawn_ = {};
  emit colorChanged();
  update();
}

void KitTintedImageItem::paint(QPainter* p) {
  if (image_.isNull() || width() <= 0 || height() <= 0) return;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // Fits the picture inside the item and keeps its proportions. A 96x96 image in a 40x20 item fits
  // at 20x20; with a pixel ratio of 2 the copy is 40x40 pixels, drawn from x = 10, y = 0.
  QSizeF fit = QSizeF(image_.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
  // At least one pixel each way: a very flat picture could round to 0, and scaling to an empty
  // size gives a null image.
  const QSize px(std::max(1, qRound(fit.width() * dpr)), std::max(1, qRound(fit.height() * dpr)));
  // The scaled copy is kept between paints and made again after a change of size or pixel ratio,
  // or after a setter has cleared it.
  if (drawn_.size() != px) {
    drawn_ = image_.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                 .scaled(px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // A fully transparent colour means "no tint" and leaves the picture's own colours. Otherwise
    // the tint goes on after scaling, so it works on the final pixels only.
    if (color_.alpha() > 0) drawn_ = tintedImage(drawn_, color_);
  }
  p->setRenderHint(QPainter::SmoothPixmapTransform);
  p->drawImage(QRectF((width() - fit.width()) / 2, (height() - fit.height()) / 2, fit.width(), fit.height()), drawn_);
}

void KitChevronItem::paint(QPainter* p) {
  QPainterCanvas c(p, nullptr);
  paintChevron(c, width(), height(), progress_);
}

void KitOutlineItem::paint(QPainter* p) {
  QPainterCanvas c(p, nullptr);
  paintOutline(c, width(), height());
}

void KitExpandGlyphItem::paint(QPainter* p) {
  QPainterCanvas c(p, nullptr);
  paintExpandGlyph(c, width(), height());
}

void KitDomeClipItem::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  emit changed();
  update();
}
void KitDomeClipItem::paint(QPainter* p) {
  const double w = width(), h = height();
  if (w <= 0 || h <= 0) return;
  const auto g = domeClipGeometry(progress_, w, h);
  const double R = g.bigRadius;
  QPainterPath disc;
  if (std::isfinite(R) && R < 1e7) {
    // Upper half of the big circle: the arc from angle π sweeping π, closed by its chord.
    const QRectF box(w / 2 - R, 0, 2 * R, 2 * R);
    // Qt counts angles anticlockwise from three o'clock, so 180 is the left end and the negative
    // sweep passes over the top. With w = 100 and R = 100 the box starts at x = -50, and the arc
    // crosses the item's left edge about 13.4 below the top.
    disc.arcMoveTo(box, 180);
    disc.arcTo(box, 180, -180);
    disc.closeSubpath();
  } else {
    disc.addRect(0, 0, w, h);  // flat: the circle is too large to draw
  }
  QPainterPath body;
  body.addRect(QRectF(QPointF(0, g.fillet), QPointF(w, h)));
  // With a fillet of 0 the rectangle above already covers the whole item. The strip and the two
  // circles are only needed for the band at the top, the right circle being the mirror of the left
  // one.
  if (g.fillet > 0) {
    body.addRect(QRectF(QPointF(g.u, 0), QPointF(w - g.u, g.fillet)));
    if (g.rho > 0) {
      body.addEllipse(QPointF(g.cx, g.cy), g.rho, g.rho);
      body.addEllipse(QPointF(w - g.cx, g.cy), g.rho, g.rho);
    }
  }
  body = body.simplified();
  p->setRenderHint(QPainter::Antialiasing);
  p->fillPath(disc.intersected(body), color_);
}

// ---- star field ----

KitStarFieldItem::KitStarFieldItem(QQuickItem* parent) : KitPaintedItem(parent) {
  // One soft white dot, opaque in the centre and clear at the rim, is drawn once and reused for
  // the stars on each paint. The inner block ends the painter before the sprite is used anywhere
  // else.
  sprite_ = QImage(int(kStarSpriteSize), int(kStarSpriteSize), QImage::Format_ARGB32_Premultiplied);
  sprite_.fill(Qt::transparent);
  {
    QPainter sp(&sprite_);
    QRadialGradient g(kStarSpriteSize / 2, kStarSpriteSize / 2, kStarSpriteSize / 2);
    g.setColorAt(0, QColor(255, 255, 255, 255));
    g.setColorAt(0.25, QColor(255, 255, 255, 160));
    g.setColorAt(1, QColor(255, 255, 255, 0));
    sp.fillRect(sprite_.rect(), g);
  }
  clock_.start();
  ticker_.setInterval(16);
  connect(&ticker_, &QTimer::timeout, this, &KitStarFieldItem::frame);
  // Installed before the syncStarFieldMotion call at the end, so that a ticker change reported
  // there already reaches onTicker.
  model_.onTickerChanged = [this] { onTicker(); };
  for (int i = 0; i < model_.config().starCount; ++i) model_.stars().push_back(makeFieldStar(rnd_));
  // Without a QGuiApplication the cast gives null and the field simply does not follow the
  // application going to the background.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
      model_.onLifecycle(s == Qt::ApplicationActive);
      if (model_.consumeRepaint()) update();
    });
  }
  // No battery source on this desktop: battery information is absent and motion allowed.
  model_.syncStarFieldMotion();
}

QColor KitStarFieldItem::backgroundColor() const { return toQColor(model_.config().background); }
QColor KitStarFieldItem::starColor() const { return toQColor(model_.config().starColour); }

// All setters end here. Stars already flying are kept and only the difference is added or cut:
// going from 200 to 150 drops the last 50. A negative count is treated as 0.
void KitStarFieldItem::apply(const StarFieldConfig& c) {
  model_.setConfig(c);
  auto& stars = model_.stars();
  const auto n = static_cast<std::size_t>(std::max(0, c.starCount));
  while (stars.size() < n) stars.push_back(makeFieldStar(rnd_));
  if (stars.size() > n) stars.resize(n);
  // Clears a repaint request the model may have raised, since update is called below in any case.
  model_.consumeRepaint();
  emit configChanged();
  update();
}
void KitStarFieldItem::setBackgroundColor(const QColor& col) {
  auto c = model_.config();
  c.background = col.rgba();
  apply(c);
}
void KitStarFieldItem::setStarColor(const QColor& col) {
  auto c = model_.config();
  c.starColour = col.rgba();
  apply(c);
}
void KitStarFieldItem::setStarCount(int n) {
  auto c = model_.config();
  if (c.starCount == n) return;
  c.starCount = n;
  apply(c);
}
void KitStarFieldItem::setSpeed(double s) {
  auto c = model_.config();
  if (c.speed == s) return;
  c.speed = s;
  apply(c);
}
void KitStarFieldItem::setMaxTwinkles(int n) {
  auto c = model_.config();
  if (c.maxTwinkles == n) return;
  c.maxTwinkles = n;
  apply(c);
}

void KitStarFieldItem::itemChange(ItemChange change, const ItemChangeData& data) {
  KitPaintedItem::itemChange(change, data);
  // The ticker depends on visibility as well as on the model, so a change of either one has to run
  // onTicker.
  if (change == ItemVisibleHasChanged) onTicker();
}

void KitStarFieldItem::onTicker() {
  // Unseen views keep their state but do not tick.
  if (model_.ticking() && isVisible()) {
    // Returning early keeps the time base of a running ticker. Resetting it would make the next
    // step 0 seconds long and show as a hitch.
    if (ticker_.isActive()) return;
    lastTickMs_ = 0;  // the first tick only sets the time base
    ticker_.start();
  } else {
    ticker_.stop();
  }
  emit tickedChanged();
}

void KitStarFieldItem::frame() {
  // The added 1 keeps the time above 0, because 0 in lastTickMs_ means that there was no earlier
  // tick. The first frame therefore moves nothing, and ticks at 1000 and 1016 give a dt of 0.016.
  const qint64 now = clock_.elapsed() + 1;
  const double dt = lastTickMs_ == 0 ? 0.0 : double(now - lastTickMs_) / 1000.0;
  lastTickMs_ = now;
  const double speed = model_.advance(dt);
  model_.timeSeconds += dt;
  // During a fade-out stars that come too near are not replaced, so the field empties. During a
  // fade-in a replacement also needs a random draw below 0.01 on that tick, so they return a few
  // at a time instead of all at once.
  const bool mayRespawn = model_.fade != FadeState::fadeOut && model_.fade != FadeState::fadeOutDone;
  for (auto& s : model_.stars()) {
    s.z -= speed * dt;
    if (s.z < 0.1 && mayRespawn && (model_.fade != FadeState::fadeIn || rnd_.nextDouble() < 0.01)) {
      s = makeFieldStar(rnd_);
      // Overrides the depth makeFieldStar chose: a replacement starts at 1.0 and travels the full
      // way, rather than popping up in the middle of the field.
      s.z = 1.0;
    }
  }
  emit tickedChanged();
  update();
}

void KitStarFieldItem::paint(QPainter* p) {
  // Whatever id the painter function asks for, it gets the one sprite.
  QPainterCanvas c(p, [this](int) { return &sprite_; });
  paintStarField(c, width(), height(), model_.config(), model_.stars(), model_.timeSeconds, 0);
}

// ---- fireworks ----

KitFireworkItem::KitFireworkItem(QQuickItem* parent) : KitPaintedItem(parent), view_(&rnd_, 2.0) {
  // The driver does not hold pixels. It asks render for a picture, receives an id, names the
  // current one in currentFrame, and gives it up through disposeImage; the images themselves stay
  // in images_.
  driver_ = std::make_unique<FireworksDriver>(
      sched_, view_, rnd_,
      FireworksDriver::Hooks{
          .render = [this](int pw, int ph, double dpr,
                           const std::function<void(KitCanvas&)>& draw) { return render(pw, ph, dpr, draw); },
          .disposeImage = [this](int id) { images_.erase(id); },
          .canvasSize = [this] { return std::pair{width(), height()}; },
          .devicePixelRatio = [this] { return window() ? window()->effectiveDevicePixelRatio() : 1.0; },
          .redraw = [this] { update(); },
          .done =
              [this] {
                // The ticker stops before the signals go out, so a handler that calls
                // launchOpeningSalvo finds it idle and can start it again. Stopping afterwards
                // would cancel that new start.
                ticker_.stop();
                emit runningChanged();
                emit done();
              },
      });
  view_.stopTicker = [this] { ticker_.stop(); };
  ticker_.setInterval(16);
  ticker_.setTimerType(Qt::PreciseTimer);
  // The driver gets microseconds since construction, not since launch. The guard is there because
  // an exception must not pass through Qt's event loop.
  connect(&ticker_, &QTimer::timeout, this,
          [this] { runGuarded([this] { driver_->tick(tickerClock_.nsecsElapsed() / 1000); }); });
  tickerClock_.start();
  driver_->start();
}

KitFireworkItem::~KitFireworkItem() {
  ticker_.stop();
  // Disposing in the destructor's body means that the hooks may still be called: images_, view_
  // and the scheduler are members and are destroyed only after it.
  driver_->dispose();
}

void KitFireworkItem::setSizeFactor(double s) {
  if (s == sizeFactor_) return;
  sizeFactor_ = s;
  view_.setSizeFactor(s);
  emit changed();
}

void KitFireworkItem::geometryChange(const QRectF& n, const QRectF& o) {
  KitPaintedItem::geometryChange(n, o);
  view_.setOwnSize(n.width(), n.height());
}

void KitFireworkItem::launchOpeningSalvo() {
  driver_->launch();
  // A launch during a running show only adds to it. The ticker is started, and the change
  // announced, only if it was idle and the driver has not been disposed.
  if (!ticker_.isActive() && !driver_->disposed()) {
    ticker_.start();
    emit runningChanged();
  }
}

std::optional<int> KitFireworkItem::render(int pw, int ph, double dpr,
                                           const std::function<void(KitCanvas&)>& draw) {
  QImage img(pw, ph, QImage::Format_ARGB32_Premultiplied);
  // QImage is null for an empty size or when memory runs out; the driver then gets no id instead
  // of an id without a picture.
  if (img.isNull()) return std::nullopt;
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The image is sized in device pixels while the draw function works in item units; the scale
    // joins them. At a ratio of 2, a point at 100 lands on pixel 200.
    p.scale(dpr, dpr);
    // The canvas can look up pictures rendered earlier, so one rendering may be drawn into the
    // next.
    QPainterCanvas c(&p, [this](int id) -> const QImage* {
      auto it = images_.find(id);
      return it == images_.end() ? nullptr : &it->second;
    });
    draw(c);
  }
  // The painter has ended with the block above, which has to happen before its image is moved into
  // the map.
  const int id = nextImage_++;
  images_.emplace(id, std::move(img));
  return id;
}

void KitFireworkItem::paint(QPainter* p) {
  const auto frame = driver_->currentFrame();
  if (!frame) return;
  auto it = images_.find(*frame);
  // The driver may name a frame that is no longer in the map; nothing is drawn then. A frame made
  // for another size is stretched to the item.
  if (it == images_.end()) return;
  p->drawImage(QRectF(0, 0, width(), height()), it->second);
}

// ---- glass lens ----

void loadGlassLensProgram(QQuickWindow* window, std::function<void(std::shared_ptr<QByteArray>)> cb) {
  // Being a function static, this loader is shared by all lens items. A null program is a regular
  // answer and means that the plain look stays.
  static SharedProgramLoad<QByteArray> once;
  once.load(
      [window](std::function<void(std::shared_ptr<QByteArray>)> done) {
        (void)window;
        if (QQuickWindow::graphicsApi() == QSGRendererInterface::Software) {
          done(nullptr);  // no GPU backend: plain look
          return;
        }
        // The program is shipped compiled (.qsb) next to its source when the build has a
        // shader compiler.
        QFile f(QStringLiteral(":/qml/kit/liquid_glass_lens.frag.qsb"));
        if (!f.open(QIODevice::ReadOnly)) {
          logWarn(kGlassLensLoadFailed, "compiled program :/qml/kit/liquid_glass_lens.frag.qsb not available", "");
          done(nullptr);
          return;
        }
        done(std::make_shared<QByteArray>(f.readAll()));
      },
      std::move(cb));
}

KitGlassLensItem::KitGlassLensItem(QQuickItem* parent) : KitPaintedItem(parent) {}

void KitGlassLensItem::setStrength(double v) {
  if (v == strength_) return;
  strength_ = v;
  emit changed();
  update();
}
void KitGlassLensItem::setParam(double v) {
  if (v == p_) return;
  p_ = v;
  emit changed();
  update();
}

void KitGlassLensItem::itemChange(ItemChange change, const ItemChangeData& data) {
  KitPaintedItem::itemChange(change, data);
  // This change is also sent, with a null window, when the item leaves a scene. The flag limits
  // each item to one request, even if it moves between windows.
  if (change == ItemSceneChange && data.window && !loadStarted_) {
    loadStarted_ = true;
    // The answer may come after the item is gone, so the callback holds a guarded pointer rather
    // than this.
    QPointer<KitGlassLensItem> self(this);
    loadGlassLensProgram(data.window, [self](std::shared_ptr<QByteArray> prog) {
      if (!self || !prog) return;
      self->program_ = std::move(prog);
      emit self->changed();
      self->update();
    });
  }
}

// Gathers size, position and scale for the shader. An empty list tells the caller that
// glassLensAddsLayer wants no lens for these inputs.
QVariantList KitGlassLensItem::uniforms() const {
  GlassLensInputs in;
  in.width = width();
  in.height = height();
  in.strength = strength_;
  in.p = p_;
  const auto* w = window();
  in.devicePixelRatio = w ? w->effectiveDevicePixelRatio() : 1.0;
  const QTransform t = itemTransform(nullptr, nullptr);
  // The length of the transform's first row is the horizontal scale and ignores rotation: scaled
  // by 2 and turned 90 degrees, m11 is 0 and m12 is 2, which still gives 2.
  in.transformScale = std::hypot(t.m11(), t.m12());
  const QPointF centre = mapToScene(QPointF(width() / 2, height() / 2));
  in.centreInWindow = {centre.x(), centre.y()};
  if (w) {
    // Window sizes are in logical units and are turned into pixels here: 1280 at a ratio of 1.5 is
    // 1920. Without a window the defaults stay.
    in.backdropWidth = w->width() * in.devicePixelRatio;
    in.backdropHeight = w->height() * in.devicePixelRatio;
  }
  QVariantList out;
  if (!glassLensAddsLayer(in)) return out;
  for (float f : glassLensUniforms(in)) out.push_back(double(f));
  return out;
}

void KitGlassLensItem::paint(QPainter* p) {
  // Plain look: a frosted pill with a light rim.
  const double w = width(), h = height();
  if (w <= 0 || h <= 0) return;
  // Half the shorter side makes the short ends full half circles, whatever the proportions.
  const double r = std::min(w, h) / 2;
  p->setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, QColor(255, 255, 255, 38));
  g.setColorAt(1, QColor(255, 255, 255, 14));
  p->setPen(QPen(QColor(255, 255, 255, 64), 1));
  p->setBrush(g);
  // Inset by half a unit because the pen is centred on the outline; otherwise the outer half of
  // the rim would be cut off at the item's edge.
  p->drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), r, r);
}

// ---- animated vector ----

// The run is a child of the item: the window's object tree holds it.
KitAnimatedVectorItem::KitAnimatedVectorItem(QQuickItem* parent) : KitPaintedItem(parent), anim_(this) {
  // The animation value is plain progress from 0 to 1 and does not depend on the file, so only the
  // duration has to change on load.
  anim_.setStartValue(0.0);
  anim_.setEndValue(1.0);
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this] { emit progressChanged(); });
  // A repeating run reaches its last (or first) frame once per round.
  connect(&anim_, &QAbstractAnimation::currentLoopChanged, this, [this] { emit finished(); });
  connect(&anim_, &QVariantAnimation::finished, this, [this] {
    // The state decides whether this end counts; if it says no, neither signal is sent.
    if (state_.onRunEnded()) {
      emit stateChanged();
      emit finished();
    }
  });
}

void KitAnimatedVectorItem::componentComplete() {
  KitPaintedItem::componentComplete();
  // Loading waits until all properties from QML are set. Otherwise name and speed would each
  // trigger a load, the first with only one of them in place.
  load();
}

void KitAnimatedVectorItem::setName(const QString& n) {
  if (n == name_) return;
  name_ = n;
  emit nameChanged();
  if (isComponentComplete()) load();
}

void KitAnimatedVectorItem::setFullSpeed(bool v) {
  if (v == fullSpeed_) return;
  fullSpeed_ = v;
  emit nameChanged();
  if (isComponentComplete()) load();
}

QUrl KitAnimatedVectorItem::source() const {
  // Empty until the file has been checked, and again after a failure, so the renderer is not given
  // a file that was refused here.
  if (!state_.loaded() || state_.failed()) return {};
  return QUrl(QStringLiteral("qrc:/") + QString::fromUtf8(kLottieDir) + name_);
}

void KitAnimatedVectorItem::fail(const std::string& error) {
  anim_.stop();
  logError(kLottieErrorLog, error, "");
  state_.onLoadFailed();
  emit stateChanged();
  update();
}

// Reads only the frame rate and the frame range, to learn the duration; drawing the frames is left
// to the renderer that uses source. Any problem ends in fail with one message.
void KitAnimatedVectorItem::load() {
  anim_.stop();
  state_.reload();
  inFrame_ = outFrame_ = 0;
  if (name_.isEmpty()) return;
  const QString path = QStringLiteral(":/") + QString::fromUtf8(kLottieDir) + name_;
  QFile f(path);
  std::string error;
  std::int64_t micros = 0;
  if (!f.open(QIODevice::ReadOnly)) {
    error = "cannot open " + path.toStdString();
  } else {
    QJsonParseError pe{};
    const auto doc = QJsonDocument::fromJson(f.readAll(), &pe);
    const auto o = doc.object();
    // A missing or non-numeric key reads as 0, so a file without a frame rate or an end frame
    // fails the range test below.
    const double fr = o.value("fr").toDouble(), ip = o.value("ip").toDouble(), op = o.value("op").toDouble();
    if (pe.error != QJsonParseError::NoError || !doc.isObject()) error = "not a JSON object: " + pe.errorString().toStdString();
    else if (!(fr > 0) || !(op > ip) || op - ip > 1e6) error = "no frame rate or frame range";
    else {
      // Frames divided by frames per second, in microseconds: a range of 0 to 90 at 30 gives
      // 3,000,000, which is three seconds.
      micros = static_cast<std::int64_t>((op - ip) / fr * 1e6);
      inFrame_ = static_cast<int>(ip);
      outFrame_ = static_cast<int>(op);
    }
  }
  if (!error.empty()) {
    fail(error);
    return;
  }
  const auto pending = state_.onLoaded(micros, fullSpeed_);
  anim_.setDuration(static_cast<int>(state_.durationMs()));
  anim_.setCurrentTime(0);
  emit stateChanged();
  emit progressChanged();
  if (pending) {
    QPointer<KitAnimatedVectorItem> self(this);
    const auto req = *pending;
    // A play asked for before the file was ready starts from the event loop, after this call and
    // the handlers of its signals have returned. The guarded pointer covers the item being
    // destroyed in between.
    QMetaObject::invokeMethod(this, [self, req] { if (self) self->run(req); }, Qt::QueuedConnection);
  }
}

void KitAnimatedVectorItem::run(const AnimatedVectorState::PlayRequest& r) {
  // Calling start on a running animation does nothing, so it is stopped first. Loop count and
  // direction have to be set before start, because a backward run takes its starting point, the
  // end, from them.
  anim_.stop();
  anim_.setLoopCount(r.repeat ? -1 : 1);
  anim_.setDirection(r.forward ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
  anim_.start();
}

void KitAnimatedVectorItem::request(const AnimatedVectorState::PlayRequest& r) {
  // An empty result means the run cannot start now; load picks up whatever request onLoaded
  // returns later.
  if (auto now = state_.requestPlay(r)) run(*now);
  emit stateChanged();
}

void KitAnimatedVectorItem::playForward() { request({true, true, false}); }

void KitAnimatedVectorItem::playBackward() { request({false, true, false}); }

void KitAnimatedVectorItem::play(bool reverse, bool repeat) { request({!reverse, true, repeat}); }

void KitAnimatedVectorItem::stop() {
  anim_.stop();
  state_.stop();
  // Stopping alone would freeze the current frame. Going back to forward and time 0 shows the
  // first frame, also after a backward run.
  anim_.setDirection(QAbstractAnimation::Forward);
  anim_.setCurrentTime(0);
  emit stateChanged();
  emit progressChanged();
}

void KitAnimatedVectorItem::renderFailed(const QString& error) {
  // Only the first report counts: once failed, further ones would just repeat the log entry.
  if (state_.failed()) return;
  fail("the renderer refused :/" + std::string(kLottieDir) + name_.toStdString() + ": " + error.toStdString());
}

void KitAnimatedVectorItem::paint(QPainter* p) {
  if (!state_.failed()) return;  // the frames are GlobalLottie's renderer's
  p->fillRect(QRectF(0, 0, width(), height()), toQColor(kLottieErrorBox));
  // Draws a ringed exclamation mark sized by the shorter side. In a 100x100 item s is 40: a ring
  // of radius 20, a pen of 4, a stem from y = 40 to 52 and a dot at 60, which the round cap makes
  // visible.
  const double s = std::min(width(), height()) * 0.4;
  const QPointF c(width() / 2, height() / 2);
  p->setRenderHint(QPainter::Antialiasing);
  QPen pen(toQColor(kLottieErrorIcon), std::max(1.0, s / 10));
  pen.setCapStyle(Qt::RoundCap);
  p->setPen(pen);
  p->setBrush(Qt::NoBrush);
  p->drawEllipse(c, s / 2, s / 2);
  p->drawLine(QPointF(c.x(), c.y() - s / 4), QPointF(c.x(), c.y() + s / 20));
  p->drawPoint(QPointF(c.x(), c.y() + s / 4));
}

// ---- discovery badge ----

KitDiscoveryBadge::KitDiscoveryBadge(QObject* parent) : QObject(parent) {
  clock_.start();
  ticker_.setInterval(16);
  // Values are asked for the present time rather than advanced by a fixed step per tick, so they
  // do not rely on the timer being punctual.
  connect(&ticker_, &QTimer::timeout, this, [this] {
    values_ = state_.values(now());
    emit valuesChanged();
  });
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
      state_.setForeground(s == Qt::ApplicationActive, now());
      after();
    });
  }
}

// Each input change ends here. The ticker runs only while the state does, and the values are
// refreshed once more even when it stops, so the view shows the final ones and not those of the
// last tick.
void KitDiscoveryBadge::after() {
  if (state_.running()) {
    if (!ticker_.isActive()) ticker_.start();
  } else {
    ticker_.stop();
  }
  values_ = state_.values(now());
  emit valuesChanged();
  emit changed();
}

void KitDiscoveryBadge::setEnabled(bool v) {
  enabled_ = v;
  // The current time goes along with the change, taken from the same clock that the ticker uses to
  // read values.
  state_.setEnabled(v, now());
  after();
}
void KitDiscoveryBadge::setAppDiscovery(bool v) {
  discovery_ = v;
  state_.setAppDiscovery(v, now());
  after();
}
void KitDiscoveryBadge::setWindowShown(bool v) {
  shown_ = v;
  state_.setWindowShown(v, now());
  after();
}

// ---- press delivery ----

bool takesPress(QQuickItem* item) {
  auto* d = QQuickItemPrivate::get(item);
  // Accepting the left button or having a pointer handler attached is enough. The latter can only
  // be seen through Qt's private item data, hence the private header.
  if (!(item->acceptedMouseButtons() & Qt::LeftButton) && !d->hasPointerHandlers()) return false;
  // The popups' overlay takes a press only while a modal popup is open (to keep it from what
  // lies below); otherwise it lets the press through.
  if (!item->inherits("QQuickOverlay")) return true;
  const QList<QQuickItem*> children = item->childItems();
  return std::any_of(children.begin(), children.end(), [](QQuickItem* c) {
    // A popup's visible item sits under the overlay, but its QObject parent is the popup itself,
    // which is where the modal property lives.
    return c->isVisible() && c->parent() && c->parent()->inherits("QQuickPopup") && c->parent()->property("modal").toBool();
  });
}

// Finds the topmost item that would take a press, searching children before their parent. Passing
// skip leaves out that item and everything inside it, as does an item being hidden or disabled.
QQuickItem* pressTargetAt(QQuickItem* item, QPointF scenePos, const QQuickItem* skip, bool controlsOnly) {
  if (!item || item == skip || !item->isVisible() || !item->isEnabled()) return nullptr;
  const QPointF local = item->mapFromScene(scenePos);
  // Children outside a clipping item cannot be seen, so they are not searched there. Without
  // clipping they may reach beyond their parent and still be hit.
  if (item->clip() && !QRectF(0, 0, item->width(), item->height()).contains(local)) return nullptr;
  auto* d = QQuickItemPrivate::get(item);
  const QList<QQuickItem*> children = d->paintOrderChildItems();
  // Children come in painting order, so going backwards meets the one on top first. The test
  // before the decrement also handles an empty list.
  for (auto i = children.size(); i-- > 0;) {
    if (QQuickItem* hit = pressTargetAt(children[i], scenePos, skip, controlsOnly)) return hit;
  }
  if (!takesPress(item) || !item->contains(local)) return nullptr;
  // A Flickable fills its area and would hide the controls behind it. Returning null lets the
  // caller go on with the siblings below.
  if (controlsOnly && item->inherits("QQuickFlickable")) return nullptr;
  return item;
}

// Answers true only where no control lies at that point outside the skipped item, so a press over
// such a control is declined and can reach it. Without a target in a window, or outside the
// target's rectangle, the answer is false.
bool KitPassToControlsMask::contains(const QPointF& point) const {
  if (!target_ || !target_->window()) return false;
  if (!QRectF(0, 0, target_->width(), target_->height()).contains(point)) return false;
  const QPointF scene = target_->mapToScene(point);
  // The search starts at the window's root and needs scene coordinates. Skipping over_, or the
  // target if that is not set, keeps the mask from finding the very item it belongs to.
  return pressTargetAt(target_->window()->contentItem(), scene, over_ ? over_.data() : target_.data(), true) == nullptr;
}

}  // namespace tavo::ui::kit
