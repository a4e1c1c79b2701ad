#pragma once
// The "regionSelector" object the home's mode panel lists: the regions of the lane the VPN
// mode uses (global in the safe mode, foreign in the fast mode) as rows with their figures,
// the search, the side index, and the picks, carried out through the bridges' VPN actions.
#include <QAbstractListModel>
#include <QStringList>
#include <QVariantList>
#include <memory>
#include <vector>

#include "ui/home/regions/pick_actions.hpp"
#include "ui/home/regions/qt/shell_pick_port.hpp"
#include "ui/home/regions/selector.hpp"
#include "ui/shell/providers.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}
}  // namespace tavo::ui

namespace tavo::ui::home::regions {

class RegionProbes;

class RegionSelectorModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QString lane READ lane NOTIFY stateChanged)
  Q_PROPERTY(QString title READ title NOTIFY stateChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY stateChanged)
  Q_PROPERTY(bool searchFocused READ searchFocused WRITE setSearchFocused NOTIFY stateChanged)
  Q_PROPERTY(bool searchHint READ searchHint NOTIFY stateChanged)
  Q_PROPERTY(bool noResults READ noResults NOTIFY stateChanged)
  Q_PROPERTY(QString bannerKey READ bannerKey NOTIFY stateChanged)
  Q_PROPERTY(double contentBase READ contentBase NOTIFY stateChanged)
  Q_PROPERTY(QStringList indexLabels READ indexLabels NOTIFY stateChanged)
  Q_PROPERTY(QVariantList indexOffsets READ indexOffsets NOTIFY stateChanged)
  Q_PROPERTY(QString indexCurrent READ indexCurrent NOTIFY indexChanged)
  Q_PROPERTY(bool running READ running NOTIFY stateChanged)
  Q_PROPERTY(QString currentCode READ currentCode NOTIFY stateChanged)
  // Set: the list of that application's own lane (its regions, Direct when it allows it).
  Q_PROPERTY(QString app READ app WRITE setApp NOTIFY stateChanged)

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    TitleRole,
    SubtitleRole,
    CodeRole,
    FavoriteRole,
    SelectedRole,
    ExtentRole,
    FirstRole,
    LastRole,
    FigureKindRole,
    FigureTextRole,
    AmberRole,
    FlagRole,
    // The region's latest probe result for its latency dots: the status ("" for none) and the
    // milliseconds (−1 when absent).
    ProbeStatusRole,
    LatencyRole,
    // The grey rest of an Auto or Direct row's name after its first "・" ("" for none); the
    // title then holds the part before it.
    TitleRestRole,
  };

  // appLane: the list of one application's lane, empty and idle until `app` is set.
  RegionSelectorModel(AppShell& shell, bridges::AppBridges& bridges, RuntimeScheduler& sched,
                      RegionProbes* probes, QObject* parent = nullptr, bool appLane = false);
  ~RegionSelectorModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString lane() const;
  QString title() const;
  QString query() const { return QString::fromStdString(state_->query()); }
  void setQuery(const QString& q);
  bool searchFocused() const { return state_->searchFocused(); }
  void setSearchFocused(bool f);
  bool searchHint() const { return state_->items().searchHint; }
  bool noResults() const { return state_->items().noResults; }
  QString bannerKey() const;
  double contentBase() const { return state_->items().base(); }
  QStringList indexLabels() const;
  QVariantList indexOffsets() const;
  QString indexCurrent() const;
  bool running() const { return state_->speedTestRunning(); }
  QString currentCode() const;
  QString app() const { return QString::fromStdString(app_); }
  void setApp(const QString& app);

  // The panel shows (or no longer shows); while shown, untested regions are measured.
  Q_INVOKABLE void attachPanel();
  Q_INVOKABLE void detachPanel();
  Q_INVOKABLE void clearSearch();
  // A tap on a row.
  Q_INVOKABLE void select(const QString& code);
  // A pick asked from outside the list (the home sheet's shortcuts): true when a shown list
  // holds the code (compared without case) and took the pick.
  Q_INVOKABLE bool selectFromList(const QString& code);
  Q_INVOKABLE void toggleFavorite(const QString& code);
  // An application's own route: "intelligent" (automatic), "direct" or one of its regions.
  // appRouteSelected(app, took) follows; an unchanged pick takes nothing.
  Q_INVOKABLE void selectAppRoute(const QString& app, const QString& code);
  // The offset of the selected row, -1 when it is not listed.
  Q_INVOKABLE double selectedOffset() const;
  // Whether a row carries the "connected" line: the current row while connected only (status
  // is the home's ConnectStatus name).
  Q_INVOKABLE bool rowShowsConnected(bool current, const QString& status) const;
  // The side index: the offset to jump to, or -1 when nothing changes.
  Q_INVOKABLE double indexSelectAt(double y, double cell, double minExtent, double maxExtent);
  Q_INVOKABLE void indexRelease();
  Q_INVOKABLE double indexCellHeight(double available) const;
  Q_INVOKABLE double indexBubbleTop(double cell) const;

 signals:
  void stateChanged();
  void indexChanged();
  // The search shortcut: the field takes the focus.
  void focusSearch();
  // A pick took effect: the list centres the selected row.
  void scrollToSelected();
  // A selection by code of the region already selected: its node choice opens.
  void nodesRequested(const QString& code);
  void appRouteSelected(const QString& app, bool took);
  // A pick in an application's list took.
  void picked();

 private:
  void rebuildEntries();
  void rebuildRows();
  void onFigure(const std::string& code);
  Lane currentLane() const;
  std::string text(const std::string& key) const;
  // The code of the row marked as selected: the lane's code, an application's fastest route on
  // its automatic row.
  std::string selectedCode() const;

  AppShell& shell_;
  bridges::AppBridges& bridges_;
  RuntimeScheduler& sched_;
  RegionProbes* probes_;
  // Mutable: the lane's code is read through it in const getters.
  mutable ShellRegionPickPort port_;
  std::shared_ptr<RegionSelectorState> state_;
  std::vector<RegionRow> rows_;
  RegionIndexBar index_;
  std::vector<std::pair<std::string, double>> offsets_;
  std::vector<Subscription> subs_;
  std::int64_t lastSearchRequest_ = 0;
  std::int64_t lastScrollRequest_ = 0;
  int panels_ = 0;
  std::string app_;
  bool appLane_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes the "regionSelector" object (the home's lane) and the "appRouteSelector" object (an
// application's lane) for QML. Call after register_region_probes.
void register_region_selector(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine);

}  // namespace tavo::ui::home::regions
