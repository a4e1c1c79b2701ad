/*
 * Joins the settings pages in QML to the app's stores, coordinators and gateway. Getters read
 * current state from the shell's container when QML asks, and the changed signal, raised mainly by
 * watchers set in the constructor, makes QML ask again. Actions write to those stores or hand
 * callbacks to free functions that hold the flow. Licence and legal texts take another path: a
 * load marks an entry as loading, download() fetches it, and the callback fills the entry and
 * emits its own signal. Late callbacks that need this object first check that its shared flag
 * still exists.
 */
#include "ui/settings/qt/settings_state.hpp"

#include "ui/settings/qt/block_list_model.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/bridges/vpn_actions.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/settings/data_collection.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"

#ifndef TAVO_SITE_URL
// Base address for the legal documents. It applies when the build defines none, and setting() lets
// the environment replace either one at run time.
#define TAVO_SITE_URL "https://tavo.cc"
#endif
#ifndef TAVO_SUPPORT_EMAIL
#define TAVO_SUPPORT_EMAIL "support@tavo.cc"
#endif
#ifndef TAVO_HELP_URL
#define TAVO_HELP_URL "https://tavo.cc/help"
#endif
#ifndef TAVO_DEBUG_CODE_SHA256
#define TAVO_DEBUG_CODE_SHA256 ""
#endif

namespace tavo::ui::settings {

namespace {

// A build setting, overridden by the environment variable of the same name.
std::string setting(const char* name, const char* built) {
  // An empty variable counts as unset: with the name present but no value, *v is the terminating
  // zero and the built value is returned.
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(built);
}

QStringList toList(const std::vector<std::string>& v) {
  QStringList out;
  for (const auto& s : v) out.append(QString::fromStdString(s));
  return out;
}

}  // namespace

// Subscribes to the sources the getters read. A getter over a further store needs its own watch
// here, or its property stays stale in QML until something else raises changed.
SettingsState::SettingsState(AppShell& shell, bridges::AppBridges* bridges, QObject* parent)
    : QObject(parent), shell_(shell), bridges_(bridges) {
  auto& c = shell_.container();
  std::weak_ptr<bool> alive = alive_;
  // The generic parameter lets one lambda serve stores with different state types. The new state
  // is ignored because the getters read it afresh.
  auto again = [this, alive](const auto&) {
    if (alive.lock()) notify();
  };
  c.read(shell_.authStoreProvider)->watch(again);
  c.read(shell_.vpnSettingsStoreProvider)->watch(again);
  c.read(shell_.uiPrefsStoreProvider)->watch(again);
  c.read(shell_.appConfigStoreProvider)->watch(again);
  c.read(dataCollectionMarkerProvider)->watch(again);
  c.read(home::socks5LiveProvider)->store().watch(again);
  c.read(home::meshCoordinatorProvider)->store().watch(again);
  auto deps = c.read(home::runtimeDepsProvider);
  // The connection is no settings store, but connected() and, through it, meshCard() depend on its
  // state.
  deps->connection->watch(again);
  unlock_ = std::make_unique<DebugUnlockCounter>(*deps->scheduler);
  // The scheduler may be destroyed first at exit; its timers end with it.
  if (auto* q = dynamic_cast<QObject*>(deps->scheduler.get()))
    connect(q, &QObject::destroyed, this, [this] { unlock_->forgetTimer(); });
  // The FAQ and the language label are translated in C++, so QML has to read them again when the
  // texts change.
  connect(&shell_, &AppShell::textsChanged, this, &SettingsState::notify);
}

// The member is destroyed after this body, which makes the weak copies expire: a late watcher call
// or download reply then finds lock() empty and stops.
SettingsState::~SettingsState() { *alive_ = false; }

void SettingsState::notify() { emit changed(); }

QString SettingsState::dataCollectionMarker() const {
  // A marker that showsDataCollectionMarker rejects is given to QML as an empty string.
  const auto& m = shell_.container().read(dataCollectionMarkerProvider)->state();
  return showsDataCollectionMarker(m) ? QString::fromStdString(m) : QString();
}

void SettingsState::toggleDataCollection() {
  auto marker = shell_.container().read(dataCollectionMarkerProvider);
  // The settings:: prefix is needed because this method hides the free function of the same name.
  // An empty result leaves both the marker and the gateway untouched; otherwise both are set from
  // the one result, so they agree.
  const auto next = settings::toggleDataCollection(marker->state());
  if (!next) return;
  marker->replace(next->next);
  shell_.gateway().setDataCollectionSwitch(next->switchOn);
}

bool SettingsState::signedIn() const { return shell_.container().read(shell_.authStoreProvider)->state().signedIn(); }
QString SettingsState::email() const {
  return QString::fromStdString(shell_.container().read(shell_.authStoreProvider)->state().userEmail);
}
bool SettingsState::debugTools() const {
  return shell_.container().read(shell_.appConfigStoreProvider)->state().debugToolsEnabled;
}
bool SettingsState::connected() const {
  return shell_.container().read(home::runtimeDepsProvider)->connection->state() == ConnectStatus::connected;
}
bool SettingsState::networkLock() const {
  return shell_.container().read(shell_.vpnSettingsStoreProvider)->state().networkLockChecked;
}
bool SettingsState::socks5Enabled() const {
  return shell_.container().read(shell_.vpnSettingsStoreProvider)->state().socks5Enabled;
}
bool SettingsState::meshEnabled() const {
  return shell_.container().read(shell_.vpnSettingsStoreProvider)->state().meshEnabled;
}
bool SettingsState::showLiveTraffic() const {
  return shell_.container().read(shell_.uiPrefsStoreProvider)->state().showHomeLiveTrafficCard;
}
// The rows depend on sign-in and debug tools, so a login or an accepted debug code changes them
// through the watched stores.
QStringList SettingsState::rows() const { return toList(settingsPageRows(signedIn(), debugTools())); }
QStringList SettingsState::tvItems() const { return toList(tvSettingsItems(signedIn(), debugTools())); }
// Passes the list that tvItems() would return now, so the choice follows the present sign-in and
// debug state, not the one QML last saw.
QString SettingsState::tvCurrentItem(const QString& wished) const {
  return QString::fromStdString(settings::tvCurrentItem(wished.toStdString(), tvSettingsItems(signedIn(), debugTools())));
}

QString SettingsState::socks5Runtime() const {
  return QString::fromStdString(valueName(shell_.container().read(home::socks5LiveProvider)->state().runtime));
}
bool SettingsState::socks5HasAddresses() const {
  return !shell_.container().read(home::socks5LiveProvider)->state().addresses.empty();
}
// Splits the live addresses and turns one half into text, keeping the order of the split. The four
// getters below differ by two flags: usable or not, and with the scheme or, for the TV, without
// it.
QStringList SettingsState::socks5Lines(bool usable, bool withScheme) const {
  const auto split = splitSocks5Addresses(shell_.container().read(home::socks5LiveProvider)->state());
  QStringList out;
  for (const auto& a : usable ? split.usable : split.unusable)
    out.append(QString::fromStdString(socks5AddressText(a, withScheme)));
  return out;
}
QStringList SettingsState::socks5Usable() const { return socks5Lines(true, true); }
QStringList SettingsState::socks5Unusable() const { return socks5Lines(false, true); }
QStringList SettingsState::socks5TvUsable() const { return socks5Lines(true, false); }
QStringList SettingsState::socks5TvUnusable() const { return socks5Lines(false, false); }

QString SettingsState::meshCard() const {
  const auto& m = shell_.container().read(home::meshCoordinatorProvider)->state();
  // The card combines the user's setting, the tunnel's state and the coordinator's status. All
  // three are watched, so a change in one of them refreshes it.
  return QString::fromStdString(meshCardState(meshEnabled(), connected(), m.status));
}
QString SettingsState::meshAddress() const {
  return QString::fromStdString(meshAddressText(shell_.container().read(home::meshCoordinatorProvider)->state().meshIp));
}

QString SettingsState::version() const {
  return QString::fromStdString(shell_.container().read(shell_.appConfigStoreProvider)->state().version);
}
QString SettingsState::buildNumber() const {
  return QString::fromStdString(shell_.container().read(shell_.appConfigStoreProvider)->state().buildNumber);
}
bool SettingsState::canUpgrade() const {
  return shell_.container().read(shell_.uiPrefsStoreProvider)->state().canUpgrade;
}

namespace {
// Language and country must both match, so two entries of one language are told apart by country.
// Other parts of a locale play no role.
bool sameLanguage(const SupportedLanguage& l, const Locale& locale) {
  return locale.language == l.language && locale.country == l.country;
}
// Keeps the order of supportedLanguages(), which languages() relies on when it goes from a choice
// back to the table.
std::vector<std::pair<std::string, std::string>> offeredLanguages() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : supportedLanguages()) out.emplace_back(l.tag, l.displayName);
  return out;
}
}  // namespace

QVariantList SettingsState::languages() const {
  const LocaleState* st = shell_.localeState();
  // With no locale state the system language counts as followed. This also protects the later
  // reads of st->locale, which are reached only when follow is false and st is therefore set.
  const bool follow = !st || st->followSystem;
  QVariantList out;
  const auto& table = supportedLanguages();
  const auto choices = languageChoices(shell_.tr(QStringLiteral("follow_system")).toStdString(), offeredLanguages());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const auto& choice = choices[i];
    // Choice 0 is "follow system" and the languages come after it, so choice 3 is compared with
    // table[2]. Adding another leading choice would shift this offset and mark the wrong language.
    const bool current = i == 0 ? follow : (!follow && sameLanguage(table[i - 1], st->locale));
    out.append(QVariantMap{{"locale", QString::fromStdString(choice.locale)},
                           {"label", QString::fromStdString(choice.label)},
                           {"current", current}});
  }
  return out;
}

QString SettingsState::languageLabel() const {
  const LocaleState* st = shell_.localeState();
  const bool follow = !st || st->followSystem;
  // Stays empty while the system language is followed, and also when the stored locale matches no
  // supported language.
  std::string chosen;
  if (!follow) {
    for (const auto& l : supportedLanguages())
      if (sameLanguage(l, st->locale)) chosen = l.tag;
  }
  return QString::fromStdString(
      languageSettingLabel(follow, chosen, shell_.tr(QStringLiteral("follow_system")).toStdString(), offeredLanguages()));
}

QVariantList SettingsState::acknowledgements() const {
  QVariantList out;
  for (const auto& a : desktopAcknowledgements(acknowledgementList()))
    out.append(QVariantMap{{"package", QString::fromStdString(a.package)},
                           {"license", QString::fromStdString(a.license)}});
  return out;
}

QVariantList SettingsState::faq() const {
  QVariantList out;
  for (const auto& e : faqEntries())
    out.append(QVariantMap{{"question", shell_.tr(QString::fromStdString(e.questionKey))},
                           {"answer", shell_.tr(QString::fromStdString(e.answerKey))}});
  return out;
}

void SettingsState::pageShown(bool shown) {
  // Stored before the early return, because copyLine() uses it to hold back its notice once the
  // page is left.
  pageShown_ = shown;
  if (!shown) return;
  // Reading the host's network lock each time the page shows, and on every return to the
  // foreground while it lives.
  auto& c = shell_.container();
  // Asked before the read, since the read may create the provider and the answer would then be
  // true every time. Just a provider that was already there gets an explicit sync.
  const bool existed = c.exists(home::networkLockSyncProvider.name);
  auto sync = c.read(home::networkLockSyncProvider);
  if (existed) sync->sync();
  c.read(home::socks5LiveProvider)->rebuild();
}

// Gathers what the SOCKS5 switch needs. The callbacks capture the shell, not this object, so they
// do not depend on its lifetime. The store is a borrowed pointer that the container's owner must
// keep alive.
Socks5Deps SettingsState::socks5Deps() {
  auto& c = shell_.container();
  AppShell* sp = &shell_;
  Socks5Deps d{
      .vpn = c.read(shell_.vpnSettingsStoreProvider).get(),
      .host = c.read(home::runtimeDepsProvider)->host,
      .invalidateLive = [sp] { sp->container().read(home::socks5LiveProvider)->rebuild(); },
      .postUiEvent =
          [sp](const UiNotice& n) { sp->container().read(sp->uiEventBusProvider)->postUiEvent(n); },
  };
  return d;
}

void SettingsState::switchSocks5(bool enabled) {
  // Login is required just for switching on; a signed-out user can still switch the proxy off.
  if (enabled && !signedIn()) return shell_.go("/login");
  shell_.showLoading();
  AppShell* sp = &shell_;
  // The callback takes down the overlay raised above, whatever its bool says. Leaving it out would
  // keep the overlay on screen.
  socks5SetEnabled(socks5Deps(), enabled, [sp](bool) { sp->removeLoading(); });
}

void SettingsState::switchSocks5Tv(bool enabled) {
  if (enabled && !signedIn()) return shell_.go("/login");
  // There is no overlay to take down here, so no completion callback is passed.
  socks5SetEnabled(socks5Deps(), enabled, nullptr);
}

void SettingsState::switchMesh(bool enabled) {
  // The same rule as for SOCKS5: switching off needs no login.
  if (enabled && !signedIn()) return shell_.go("/login");
  auto& c = shell_.container();
  meshSetEnabled(*c.read(shell_.vpnSettingsStoreProvider), *c.read(home::meshCoordinatorProvider), enabled);
}

void SettingsState::switchNetworkLock(bool enabled) { shell_.switchNetworkLock(enabled); }

void SettingsState::switchLiveTraffic(bool enabled) {
  shell_.container().read(shell_.uiPrefsStoreProvider)->setShowHomeLiveTrafficCard(enabled);
}

void SettingsState::openBlockList() {
  if (!signedIn()) shell_.go("/login");
}

void SettingsState::copyLine(const QString& text, const QString& noticeKey) {
  // The text is copied even if the page has gone; the notice alone depends on pageShown_.
  if (auto* cb = QGuiApplication::clipboard()) cb->setText(text);
  if (pageShown_) emit shell_.toast(shell_.tr(noticeKey), "success");
}

// The steps capture the shell and the bridges instead of this object, so one that finishes late
// does not touch it. The closing notify() refreshes the current mark and label without waiting for
// a watcher.
void SettingsState::selectLanguage(const QString& locale) {
  AppShell* sp = &shell_;
  auto* b = bridges_;
  LanguageSelectDeps d{
      .loading = [sp](bool on) { on ? sp->showLoading() : sp->removeLoading(); },
      .apply =
          [sp](const std::string& l, std::function<void()> done) {
            // When setLanguage returns false, done is called here, so the steps waiting for it can
            // still go on.
            if (!sp->setLanguage(QString::fromStdString(l), done)) done();
          },
      .refreshNodeRegions =
          [b] {
            // Without bridges or actions the region refresh is skipped, and its result is ignored,
            // so it cannot hold up the language change.
            if (b && b->actions()) b->actions()->refreshNodeRegions([](bridges::VpnCommandResult) {});
          },
      .reloadAppConfig =
          [sp] { sp->container().read(sp->appConfigCoordinatorProvider)->loadAppConfig(true); },
  };
  settings::selectLanguage(d, locale.toStdString());
  notify();
}

bool SettingsState::logoTapped() {
  if (!unlock_) return false;
  const bool open = unlock_->tap();
  // unlockCount is read through changed, so each tap has to raise it, not just the one that opens
  // the prompt.
  notify();
  return open;
}

void SettingsState::debugCodeEntered(const QVariant& code) {
  // An invalid or null variant is turned down before the comparison and ends in the same notice as
  // a wrong code.
  const bool ok = code.isValid() && !code.isNull() &&
                  debugCodeMatches(code.toString().toStdString(),
                                   setting("TAVO_DEBUG_CODE_SHA256", TAVO_DEBUG_CODE_SHA256));
  if (!ok) {
    emit shell_.toast(shell_.tr(QStringLiteral("notice_wrong_code")), "error");
    return;
  }
  auto store = shell_.container().read(shell_.appConfigStoreProvider);
  // The store is replaced just when the flag is off, which spares its watchers a needless round.
  // The notice below is shown in both cases.
  if (!store->state().debugToolsEnabled) {
    // The whole state is copied first, because replace() takes a full state and the other fields
    // must keep their values.
    AppConfigState next = store->state();
    next.debugToolsEnabled = true;
    store->replace(std::move(next));
  }
  emit shell_.toast(shell_.tr(QStringLiteral("notice_debug_tools_enabled")), "info");
}

void SettingsState::openUpgradeLink() { shell_.openUpgradeTarget(); }

QString SettingsState::legalUrl(const QString& name) const {
  // A name without an address gives an empty string, so QML has to test the result before opening
  // it.
  auto url = legalDocumentUrl(name.toStdString(), setting("TAVO_SITE_URL", TAVO_SITE_URL));
  return url ? QString::fromStdString(*url) : QString();
}

QString SettingsState::helpCentreUrl() const {
  return QString::fromStdString(setting("TAVO_HELP_URL", TAVO_HELP_URL));
}

QString SettingsState::supportMailto() const {
  return QString::fromStdString("mailto:" + setting("TAVO_SUPPORT_EMAIL", TAVO_SUPPORT_EMAIL));
}

QVariantMap SettingsState::acknowledgement(const QString& package) const {
  const Acknowledgement* a = findAcknowledgement(acknowledgementList(), package.toStdString());
  // An unknown package gives an empty map, whose fields read as undefined in QML.
  if (!a) return {};
  return {{"package", QString::fromStdString(a->package)},
          {"license", QString::fromStdString(a->license)},
          {"url", QString::fromStdString(a->url)},
          {"linkText", QString::fromStdString(a->linkText)},
          {"licenseUrl", QString::fromStdString(a->licenseUrl)}};
}

// Fetches a text and reports through done: text and 200 on success, no text but a status when the
// server answered unusably, neither when there was no answer. While this object lives, done runs
// at most once; after its end a pending download reports nothing.
void SettingsState::download(const std::string& url, std::int64_t requestMs, std::int64_t totalMs,
                             std::function<void(std::optional<std::string>, std::optional<int>)> done) {
  const QUrl u(QString::fromStdString(url));
  // Just absolute http and https addresses with a host get through. The refusal calls done before
  // download() returns, so callers must have set their loading state first.
  if (!u.isValid() || u.host().isEmpty() || (u.scheme() != "https" && u.scheme() != "http")) {
    done(std::nullopt, std::nullopt);
    return;
  }
  ApiRequest req;
  req.name = "Download";
  req.method = "GET";
  req.host = u.host().toStdString();
  // QUrl gives -1 when the address names no port; the request's default then stays.
  if (u.port() > 0) req.port = u.port();
  req.path = u.path(QUrl::FullyEncoded).isEmpty() ? "/" : u.path(QUrl::FullyEncoded).toStdString();
  req.requestTimeout = Millis(requestMs);
  req.rawResponse = true;
  // Shared by the timer and the reply, and whichever comes first sets it. With a total of 10000 ms
  // and a reply after 12 seconds, the timer reports failure at 10 and the reply is dropped.
  auto finished = std::make_shared<bool>(false);
  auto once = [finished, done](std::optional<std::string> text, std::optional<int> status) {
    if (std::exchange(*finished, true)) return;
    done(std::move(text), status);
  };
  std::weak_ptr<bool> alive = alive_;
  // Limits the whole wait, apart from the request timeout set above. It is not cancelled after a
  // reply; it fires later and once() ignores it.
  QTimer::singleShot(static_cast<int>(totalMs), this, [once, alive] {
    if (alive.lock()) once(std::nullopt, std::nullopt);
  });
  downloadClient().send(req, [once, alive](ApiOutcome o) {
    if (!alive.lock()) return;
    if (!o.response) return once(std::nullopt, std::nullopt);
    // The status is passed on so the caller can name it in its message or log.
    if (o.response->httpStatus != 200) return once(std::nullopt, o.response->httpStatus);
    const QByteArray body(reinterpret_cast<const char*>(o.response->rawBody.data()),
                          static_cast<qsizetype>(o.response->rawBody.size()));
    // Stateless makes a character cut off at the end of the body an error instead of keeping it
    // for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy result, and storing it as a QString does the conversion. With auto
    // here, hasError() would be asked before any byte was read.
    const QString text = utf8.decode(body);
    // Bytes that are not valid UTF-8 count as a failed read, so a caller can get status 200
    // without a text.
    if (utf8.hasError()) return once(std::nullopt, 200);
    once(text.toStdString(), 200);
  });
}

void SettingsState::loadLicence(const QString& package) {
  const std::string name = package.toStdString();
  const Acknowledgement* a = findAcknowledgement(acknowledgementList(), name);
  if (!a) {
    emit shell_.toast(shell_.tr(QStringLiteral("notice_license_not_found"), {{"package", package}}), "info");
    return;
  }
  // A first visit creates an entry that is neither loading nor filled, so it passes the test
  // below. A map reference stays valid when other packages are added.
  auto& entry = licences_[name];
  // A text already read this run is shown again without a download; a failed read is tried
  // again when the page opens anew.
  if (entry.loading || (!entry.text.empty() && !entry.failed)) return;
  entry.loading = true;
  entry.failed = false;
  // Removes the failure line of an earlier try, so it does not stay on the page beside the loading
  // state.
  entry.text.clear();
  emit licenceChanged();
  const std::string url = a->licenseUrl;
  // Allows 10 seconds for the request and 20 in all. Name and address are captured by value
  // because the reply comes after the locals are gone, and the entry is found again by name.
  download(url, 10000, 20000, [this, name, url](std::optional<std::string> text, std::optional<int> status) {
    auto& e = licences_[name];
    e.loading = false;
    e.failed = !text;
    if (text) {
      e.text = sanitizeMarkdown(*text);
    } else {
      logError("[AcknowledgementItemPage] acknowledgement license not found",
               "status " + (status ? std::to_string(*status) : std::string("none")));
      // The failure line is stored as the text, with the address below it, so licenceText() serves
      // both outcomes. The failed flag keeps it from being taken for a licence already read.
      e.text = shell_.tr(QStringLiteral("acknowledgement_license_load_failed")).toStdString() + "\n" + url;
    }
    emit licenceChanged();
  });
}

QString SettingsState::licenceText(const QString& package) const {
  // Uses find, since operator[] would add an entry and cannot be used in a const method. A package
  // not yet loaded reads as empty.
  auto it = licences_.find(package.toStdString());
  return it == licences_.end() ? QString() : QString::fromStdString(it->second.text);
}

bool SettingsState::licenceLoading(const QString& package) const {
  auto it = licences_.find(package.toStdString());
  return it != licences_.end() && it->second.loading;
}

void SettingsState::loadLegalDocument(const QString& qname) {
  const std::string name = qname.toStdString();
  auto& doc = legal_[name];
  // Just a running download stops a new one. Unlike a licence, a document already read is fetched
  // again.
  if (doc.loading) return;
  // Clears the old text and error together, so the callback can set one of them and leave the
  // other empty.
  doc = LegalDoc{true, std::nullopt, std::nullopt};
  emit legalChanged();
  auto url = legalDocumentUrl(name, setting("TAVO_SITE_URL", TAVO_SITE_URL));
  if (!url) {
    // Ends the loading state in the failure case too; otherwise the page would wait for a download
    // that was not started.
    doc = LegalDoc{false, std::nullopt, legalDocumentErrorText(name, std::nullopt)};
    emit legalChanged();
    return;
  }
  // The Markdown form lies at the page's address with ".md" added. Its limits are half those of a
  // licence: 5 seconds for the request, 10 in all.
  download(*url + ".md", 5000, 10000, [this, name](std::optional<std::string> text, std::optional<int> status) {
    auto& d = legal_[name];
    d.loading = false;
    if (text) d.text = sanitizeMarkdown(*text);
    else d.error = legalDocumentErrorText(name, status);
    if (d.error) logWarn("[TvLegalDocumentPage] " + *d.error);
    emit legalChanged();
  });
}

QVariantMap SettingsState::legalDocument(const QString& name) const {
  auto it = legal_.find(name.toStdString());
  // A document not yet asked for reads as loading, so the page shows no blank text before
  // loadLegalDocument() runs.
  if (it == legal_.end()) return {{"loading", true}};
  const auto& d = it->second;
  return {{"loading", d.loading},
          {"text", d.text ? QString::fromStdString(*d.text) : QString()},
          {"error", d.error ? QString::fromStdString(*d.error) : QString()}};
}

// Reloads the app config by force and lets the free function decide from the fresh region flag.
// Its pageShown test checks that this object lives and the unavailable-country page is still open,
// so a late answer need not pull the user away from another page.
void SettingsState::retryRegionCheck() {
  AppShell* sp = &shell_;
  std::weak_ptr<bool> alive = alive_;
  RegionRetryDeps d{
      .loading = [sp](bool on) { on ? sp->showLoading() : sp->removeLoading(); },
      .loadAppConfigForced =
          [sp](std::function<void()> done) {
            sp->container().read(sp->appConfigCoordinatorProvider)->loadAppConfig(true, std::move(done));
          },
      .isForbidRegion =
          [sp] { return sp->container().read(sp->uiPrefsStoreProvider)->state().isForbidRegion; },
      .pageShown = [sp, alive] { return alive.lock() && sp->location() == "/unavailable_country"; },
      .goHome = [sp] { sp->go("/home"); },
  };
  settings::retryRegionCheck(d);
}

// Both objects have the shell as parent, which deletes them; a context property does not take
// ownership.
void register_settings_state(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine) {
  engine.rootContext()->setContextProperty("settingsState", new SettingsState(shell, &bridges, &shell));
  engine.rootContext()->setContextProperty("blockList", new BlockListModel(shell, &bridges, &shell));
}

}  // namespace tavo::ui::settings
