/*
 * Adds the kit's C++ types to Qt's process-wide QML registry under one module name and version,
 * once, whichever engine asks first.
 */
#include "ui/kit/qt/kit_types.hpp"

#include <QQmlEngine>
#include <QtQml>

#include "ui/kit/qt/kit_bindings.hpp"
#include "ui/kit/qt/kit_items.hpp"
#include "ui/kit/qt/kit_line_list.hpp"

namespace tavo::ui {

void register_kit_types(QQmlEngine* engine) {
  // Keeps its value between calls, so a second engine skips the block and still finds the types.
  static bool registered = false;
  if (!registered) {
    registered = true;
    constexpr const char* uri = "Tavo.Kit";
    // Each engine runs this factory on its first use of Kit, then owns the returned object and
    // deletes it.
    qmlRegisterSingletonType<kit::KitApi>(uri, 1, 0, "Kit", [](QQmlEngine*, QJSEngine*) -> QObject* {
      return new kit::KitApi();
    });
    // QML files use the quoted name, not the class name, so changing it breaks them; it must start
    // with a capital.
    qmlRegisterType<kit::KitSparklineItem>(uri, 1, 0, "TrafficSparkline");
    qmlRegisterType<kit::KitChevronItem>(uri, 1, 0, "Chevron");
    qmlRegisterType<kit::KitQrCodeItem>(uri, 1, 0, "QrCode");
    qmlRegisterType<kit::KitOutlineItem>(uri, 1, 0, "Outline");
    qmlRegisterType<kit::KitTintedImageItem>(uri, 1, 0, "TintedImage");
    qmlRegisterType<kit::KitExpandGlyphItem>(uri, 1, 0, "ExpandGlyph");
    qmlRegisterType<kit::KitDomeClipItem>(uri, 1, 0, "DomeClip");
    qmlRegisterType<kit::KitStarFieldItem>(uri, 1, 0, "StarField");
    qmlRegisterType<kit::KitFireworkItem>(uri, 1, 0, "FireworkView");
    qmlRegisterType<kit::KitGlassLensItem>(uri, 1, 0, "GlassLens");
    qmlRegisterType<kit::KitAnimatedVectorItem>(uri, 1, 0, "AnimatedVector");
    qmlRegisterType<kit::KitDiscoveryBadge>(uri, 1, 0, "DiscoveryBadgeState");
    qmlRegisterType<kit::KitSharedScroll>(uri, 1, 0, "SharedScroll");
    qmlRegisterType<kit::KitTabScroll>(uri, 1, 0, "TabScroll");
    qmlRegisterType<kit::KitToastTiming>(uri, 1, 0, "ToastTiming");
    // QML creates it without arguments, hence the constructor's default parent; it draws no lines
    // until its flickable is set.
    qmlRegisterType<kit::LineListSurface>(uri, 1, 0, "LineListSurface");
    qmlRegisterType<kit::KitPassToControlsMask>(uri, 1, 0, "PassToControlsMask");
  }
  (void)engine;  // types are process-wide; the engine finds qml/kit/ by relative import
}

}  // namespace tavo::ui
