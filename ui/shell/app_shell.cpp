#include "ui/shell/app_shell.hpp"

#include <QFile>

#include "ui/shell/logger.hpp"
#include "ui/shell/redaction.hpp"

namespace tavo::ui {

namespace mc = tavo::methodcodec;

NativeGateway::NativeGateway(Sender sender) : sender_(std::move(sender)) {}

void NativeGateway::invoke(const std::string& method, const mc::MethodValue& args, Reply reply) {
  auto fail = [reply](const std::string& code, const std::string& msg) {
    mc::Envelope e;
    e.success = false;
    e.error_code = code;
    e.error_message = msg;
    if (reply) reply(e);
  };
  if (!sender_) return fail("unavailable", "no host");
  auto bytes = mc::encode_method_call(method, args);
  const bool sent = sender_("method.main", std::move(bytes), [reply, fail, method](std::optional<mc::Bytes> r) {
    if (!r || r->empty()) return fail("notImplemented", "no handler for " + method);
    auto env = mc::decode_envelope(*r);
    if (!env) return fail("bad_reply", std::string(mc::to_text(env.error)));
    if (reply) reply(*env.value);
  });
  if (!sent) fail("unavailable", "host refused the call");
}

void NativeGateway::addNetworkLog(const std::string& line) {
  invoke("add.network.log", mc::method_args_map({{"log", mc::MethodValue(truncateLogLines(redactLogText(redactPersonalData(line))))}}),
         [](const mc::Envelope& e) {
           if (!e.success) logWarn("[NativeGateway] addNetworkLog error: " + e.error_code);
         });
}

static std::optional<std::string> readQtAsset(const std::string& path) {
  QFile f(QString::fromStdString(":/" + path));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll().toStdString();
}

AppShell::AppShell(UiVariant variant, std::shared_ptr<KeyValueStore> kv, std::shared_ptr<NativeGateway> gateway,
                   QObject* parent)
    : QObject(parent), variant_(variant), kv_(std::move(kv)), gateway_(std::move(gateway)),
      localisation_(&readQtAsset) {
  auto kvp = kv_;
  auto gw = gateway_;
  keyValueStoreProvider = {"keyValueStoreProvider", [kvp](ProviderContainer&) { return kvp; }};
  nativeGatewayProvider = {"nativeGatewayProvider", [gw](ProviderContainer&) {
                             gw->addNetworkLog("App start");
                             return gw;
                           }};
  nativeEventRouterProvider = {"nativeEventRouterProvider", [](ProviderContainer&) {
                                 logInfo("[NativeEventRouter] initState");
                                 return std::make_shared<bool>(true);
                               }};
  uiPrefsStoreProvider = {"uiPrefsStoreProvider", [this](ProviderContainer& c) {
                            auto s = std::make_shared<UiPrefsStore>(*c.read(keyValueStoreProvider));
                            s->watch([this](const UiPrefsState&) { emit prefsChanged(); });
                            return s;
                          }};
  authStoreProvider = {"authStoreProvider", [this](ProviderContainer& c) {
                         return std::make_shared<AuthStore>(*c.read(keyValueStoreProvider));
                       }};
}

QString AppShell::layout() const {
  switch (variant_) {
    case UiVariant::mobile: return "mobile";
    case UiVariant::tv: return "tv";
    default: return "desktop";
  }
}

bool AppShell::sidebarHidden() const {
  return const_cast<ProviderContainer&>(container_).read(uiPrefsStoreProvider)->state().desktopSidebarHidden;
}

void AppShell::initLocale(Locale device) {
  locale_ = std::make_unique<LocaleController>(localisation_, *kv_, nullptr, nullptr, std::move(device));
  locale_->setListener([this](const LocaleState&) { emit textsChanged(); });
  locale_->setToast([this](const std::string& key) {
    emit toast(QString::fromStdString(localisation_.translate(key)), "tip");
  });
  locale_->initFromPreferences();
  localisation_.setHooksInstalled(true);
  emit textsChanged();
}

QString AppShell::tr(const QString& key, const QVariantMap& params) const {
  TextParams p;
  for (auto it = params.begin(); it != params.end(); ++it)
    p.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
  return QString::fromStdString(localisation_.translate(key.toStdString(), p));
}

RedirectInputs AppShell::redirectInputs() {
  RedirectInputs in;
  const auto& ui = container_.read(uiPrefsStoreProvider)->state();
  const auto& auth = container_.read(authStoreProvider)->state();
  in.mustUpgrade = ui.mustUpgrade;
  in.isForbidRegion = ui.isForbidRegion;
  in.sessionToken = auth.token;
  in.haveSkipLogin = auth.haveSkipLogin;
  auto gw = gateway_;
  in.setDataCollectionSwitch = [gw](bool on) {
    gw->invoke("setDataCollectionSwitch", mc::method_args_map({{"value", mc::MethodValue(on)}}),
               [](const mc::Envelope& e) {
                 if (!e.success) logWarn("[NativeGateway] setDataCollectionSwitch error: " + e.error_code);
               });
  };
  return in;
}

void AppShell::go(const QString& location) {
  auto r = resolveNavigation(location.toStdString(), redirectInputs(), variant_);
  if (r.redirectLimit) logWarn("[Router] redirect limit reached for " + location.toStdString());
  match_ = std::move(r.match);
  if (!match_.spec) logWarn("[Router] no route for " + match_.location);
  emit locationChanged();
}

void AppShell::handleLink(const QString& url) { go(url); }

QString AppShell::pathParam(const QString& name) const {
  auto it = match_.pathParams.find(name.toStdString());
  return it == match_.pathParams.end() ? QString() : QString::fromStdString(it->second);
}

QString AppShell::queryParam(const QString& name) const {
  auto it = match_.query.find(name.toStdString());
  return it == match_.query.end() ? QString() : QString::fromStdString(it->second);
}

bool AppShell::setLanguage(const QString& tag) {
  if (!locale_) return false;
  if (tag.isEmpty()) locale_->applyLocaleChoice(std::nullopt);
  else locale_->applyLocaleChoice(parseLocale(tag.toStdString()));
  emit textsChanged();
  return true;
}

void AppShell::skipLogin() {
  container_.read(authStoreProvider)->setHaveSkipLogin(true);
  go("/home");
}

QString AppShell::supportedLanguageNames() const {
  QStringList names;
  for (const auto& l : supportedLanguages()) names << QString::fromUtf8(l.displayName);
  return names.join("\n");
}

}  // namespace tavo::ui
