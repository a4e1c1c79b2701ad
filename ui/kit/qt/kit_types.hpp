#pragma once
// QML registration of the UI kit: the `Kit` singleton (size class, adaptive sheet layout,
// latency dots, easing curves ...) and the painted items of the effects, under the module
// "Tavo.Kit" 1.0. The QML controls of qml/kit/ are imported with `import "kit"`.
class QQmlEngine;

namespace tavo::ui {

// Call once before the root QML is loaded.
void register_kit_types(QQmlEngine* engine);

}  // namespace tavo::ui
