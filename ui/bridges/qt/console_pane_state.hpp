#pragma once
// The "consolePane" object of the VPN debug console's QML pane: output, wrap switch, submit.
// While a pane shows it (active), the tunnel's "command.output" lines come to it.
#include <QObject>
#include <QString>
#include <QStringList>

#include "ui/bridges/console_pane.hpp"

namespace tavo::ui {
class NativeGateway;
}

namespace tavo::ui::bridges {

class ConsolePaneState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool wrap READ wrap NOTIFY changed)
  Q_PROPERTY(QString wrapLabel READ wrapLabel NOTIFY changed)

 public:
  ConsolePaneState(NativeGateway& gateway, QObject* parent = nullptr);
  ~ConsolePaneState() override;
  QString text() const { return QString::fromStdString(pane_.text()); }
  bool wrap() const { return pane_.wrap(); }
  QString wrapLabel() const { return QString::fromStdString(pane_.wrapMenuLabel()); }
  // true when the field is to be cleared
  Q_INVOKABLE bool submit(const QString& command);
  Q_INVOKABLE void toggleWrap();
  // A page shows the pane (its output starts empty) or no longer does (its output goes).
  Q_INVOKABLE void setActive(bool active);
  // Lines shown without a tunnel (the gallery scene).
  Q_INVOKABLE void appendOutput(const QString& text);

 signals:
  void changed();

 private:
  // The gateway's command-output listener while the pane is active.
  struct Relay {
    ConsolePaneState* pane;
    void operator()(const std::string& out) const;
  };
  NativeGateway& gateway_;
  ConsolePane pane_;
  bool active_ = false;
};

}  // namespace tavo::ui::bridges
