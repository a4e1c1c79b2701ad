// tavo-host: the Linux stand-in of the host application. Loads App through its C interface,
// serves "method.main" and runs App, optionally headless with a screenshot of a page.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_methods.hpp"
#include "host/link_handoff.hpp"
#include "host/tunnel_events.hpp"
#include "host/tunnel_relay.hpp"
#include "ui/shell/app_abi.h"

namespace fs = std::filesystem;

namespace {

int hostSend(void* ctx, const char* channel, const uint8_t* data, size_t len, tavo_reply_fn reply,
             void* reply_ctx) {
  if (!ctx || !channel || (!data && len) || !reply) return TAVO_APP_BAD_ARGUMENT;
  auto* host = static_cast<tavo::host::HostMethods*>(ctx);
  try {
    // Tunnel methods are answered from the host's own thread; App's loop never waits.
    host->handleAsync(channel, std::vector<uint8_t>(data, data + len), [reply, reply_ctx](std::vector<uint8_t> out) {
      reply(reply_ctx, out.empty() ? nullptr : out.data(), out.size());
    });
    return TAVO_APP_OK;
  } catch (...) {
    return TAVO_APP_FAILED;
  }
}

std::string defaultStateDir() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return std::string(x) + "/tavo";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state/tavo";
  // Without either: the user's runtime folder, else one in /tmp that must then be ours.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return std::string(r) + "/tavo";
  return "/tmp/tavo-" + std::to_string(::getuid());
}

std::string defaultAppPath(const char* argv0) {
  if (const char* p = std::getenv("TAVO_APP_LIBRARY"); p && *p) return p;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  const fs::path dir = self.parent_path();
  for (const auto& cand : {dir / "libApp.so", dir / "../ui/shell/libApp.so", dir / "../lib/libApp.so"})
    if (fs::exists(cand)) return cand.string();
  return "libApp.so";
}

// The home's actions ("connect", "disconnect", "safe", "fast", "app:<application id>") reach App
// as a link of their own. Only --home-action (the desktop entry's actions) makes one: a link from
// outside (a web page through the "tavo" scheme) never drives the tunnel.
bool validHomeAction(const std::string& a) {
  if (a == "connect" || a == "disconnect" || a == "safe" || a == "fast") return true;
  if (a.rfind("app:", 0) != 0 || a.size() == 4 || a.size() > 260) return false;
  for (std::size_t i = 4; i < a.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(a[i]);
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool namesHomeAction(const std::string& link) {
  std::string plain;
  for (std::size_t i = 0; i < link.size(); ++i) {
    if (link[i] == '%' && i + 2 < link.size() && std::isxdigit(static_cast<unsigned char>(link[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(link[i + 2]))) {
      plain += static_cast<char>(std::stoi(link.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      plain += link[i];
    }
  }
  for (auto& c : plain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return plain.find("home_shortcut") != std::string::npos;
}

void usage() {
  std::fprintf(stderr,
               "usage: tavo-host [--app LIB] [--state-dir DIR] [--route LOCATION] [--layout desktop|mobile|tv]\n"
               "                 [--screenshot FILE.png] [--object-tree FILE.json] [--link URL] [--headless]\n"
               "                 [--report-network live|current|wifi|ethernet|none] [--screenshot-delay MS]\n"
               "                 [--core /ABS/PATH/libtavo_ffi.so] [--tunnel daemon|standin] [--steps FILE]\n"
               "                 [--tunnel-socket PATH] [--window WxH]\n"
               "                 [--home-action connect|disconnect|safe|fast|app:ID]\n");
#ifdef TAVO_TEST_DRIVE
  std::fprintf(stderr, "                 [--host-answers FILE.json] [--host-calls FILE.jsonl] [--view-padding L,T,R,B]\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::string app, stateDir = defaultStateDir(), route = "/splash", layout = "desktop", shot, tree, link;
  std::string core, tunnel = "daemon", steps, tunnelSocket = "/run/tavo/tunnel.sock";
  bool headless = false;
  std::string reportNetwork = "live";
  int screenshotDelay = 0;
  std::string window, hostAnswers, hostCalls, homeAction;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      out = argv[++i];
    };
    if (a == "--app") next(app);
    else if (a == "--state-dir") next(stateDir);
    else if (a == "--route") next(route);
    else if (a == "--layout") next(layout);
    else if (a == "--screenshot") next(shot);
    else if (a == "--object-tree") next(tree);
    else if (a == "--headless") headless = true;
    else if (a == "--report-network") next(reportNetwork);
    else if (a == "--screenshot-delay") {
      std::string v;
      next(v);
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (!end || *end || ms < 0 || ms > 600000) {
        std::fprintf(stderr, "tavo-host: bad delay %s\n", v.c_str());
        return 2;
      }
      screenshotDelay = static_cast<int>(ms);
    }
    else if (a == "--link") next(link);
    else if (a == "--home-action") {
      std::string v;
      next(v);
      if (!validHomeAction(v)) {
        std::fprintf(stderr, "tavo-host: unknown home action %s\n", v.c_str());
        return 2;
      }
      homeAction = "tavo://tavo.macos/home_shortcut?action=" + v;
    }
    // The desktop entry's "%u": a "tavo" address on its own is a link too.
    else if (a.rfind("tavo:", 0) == 0) link = a;
    else if (a == "--core") next(core);
    else if (a == "--tunnel") next(tunnel);
    else if (a == "--tunnel-socket") next(tunnelSocket);
    else if (a == "--steps") next(steps);
    // The window's size in logical pixels (each side 200 to 8192); without it the layout's
    // own: desktop 1120x720, mobile 390x844, tv 1920x1080.
    else if (a == "--window") {
      std::string v;
      next(v);
      int w = 0, h = 0;
      char extra = 0;
      if (std::sscanf(v.c_str(), "%dx%d%c", &w, &h, &extra) != 2 || w < 200 || h < 200 || w > 8192 || h > 8192) {
        std::fprintf(stderr, "tavo-host: bad window size %s (WxH, each side 200 to 8192)\n", v.c_str());
        return 2;
      }
      window = std::to_string(w) + "x" + std::to_string(h);
    }
#ifdef TAVO_TEST_DRIVE
    // Test builds: answers by method name in place of the host's own, and a record of every
    // call App makes.
    else if (a == "--host-answers") next(hostAnswers);
    else if (a == "--host-calls") next(hostCalls);
    // The window's view padding "L,T,R,B" in logical pixels, which the Linux window never has:
    // with a vertical bar edge from "window.geometryChanged" it makes the bar's inset.
    else if (a == "--view-padding") {
      std::string v;
      next(v);
      ::setenv("TAVO_UI_VIEW_PADDING", v.c_str(), 1);
    }
#endif
    else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "tavo-host: unknown option %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (!link.empty() && namesHomeAction(link)) {
    std::fprintf(stderr, "tavo-host: refusing the link: home actions come only from --home-action\n");
    return 2;
  }
  if (!homeAction.empty()) {
    if (!link.empty()) {
      std::fprintf(stderr, "tavo-host: --home-action and a link cannot go together\n");
      return 2;
    }
    link = homeAction;
  }
  if (layout != "desktop" && layout != "mobile" && layout != "tv") {
    std::fprintf(stderr, "tavo-host: unknown layout %s\n", layout.c_str());
    return 2;
  }
  if (headless || (!shot.empty() && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
  }
  // App reads the size when it builds its window.
  if (!window.empty()) ::setenv("TAVO_UI_WINDOW", window.c_str(), 1);
  if (app.empty()) app = defaultAppPath(argv[0]);
  if (!core.empty() && core.front() != '/') {
    std::fprintf(stderr, "tavo-host: --core needs an absolute path, not %s\n", core.c_str());
    return 2;
  }
  if (tunnel != "daemon" && tunnel != "standin") {
    std::fprintf(stderr, "tavo-host: unknown tunnel relay %s\n", tunnel.c_str());
    return 2;
  }

  std::error_code ec;
  fs::create_directories(fs::path(stateDir).parent_path(), ec);
  if (const std::string why = tavo::host::checkStateDir(stateDir); !why.empty()) {
    std::fprintf(stderr, "tavo-host: refusing the state folder %s: %s\n", stateDir.c_str(), why.c_str());
    return 1;
  }

  // The desktop's "tavo" link handler starts a second host: a running one takes the link.
  if (!link.empty()) {
    switch (tavo::host::handLinkToRunningHost(stateDir, link)) {
      case tavo::host::Handoff::Taken:
        std::printf("tavo-host: the running tavo-host took the link\n");
        return 0;
      case tavo::host::Handoff::Refused:
        // Never a second App on the same state folder.
        std::fprintf(stderr, "tavo-host: a tavo-host runs on %s and did not take the link\n", stateDir.c_str());
        return 1;
      case tavo::host::Handoff::NoHost:
        break;
    }
  }

  void* lib = ::dlopen(app.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "tavo-host: cannot load %s: %s\n", app.c_str(), ::dlerror());
    return 1;
  }
  auto appMain = reinterpret_cast<tavo_app_main_fn>(::dlsym(lib, "tavo_app_main"));
  auto appMessage = reinterpret_cast<tavo_app_handle_message_fn>(::dlsym(lib, "tavo_app_handle_message"));
  if (!appMain || !appMessage) {
    std::fprintf(stderr, "tavo-host: %s lacks the App entry points\n", app.c_str());
    return 1;
  }

  tavo::host::HostMethods methods(stateDir, tunnel == "standin" ? tavo::host::makeStandInTunnel()
                                                                 : tavo::host::makeDaemonTunnel(tunnelSocket));
  if (!hostAnswers.empty() || !hostCalls.empty()) {
    tavo::host::CannedAnswers answers;
    if (!hostAnswers.empty()) {
      std::string error;
      auto loaded = tavo::host::loadCannedAnswers(hostAnswers, error);
      if (!loaded) {
        std::fprintf(stderr, "tavo-host: %s\n", error.c_str());
        return 2;
      }
      answers = std::move(*loaded);
    }
    methods.setCannedAnswers(std::move(answers), hostCalls);
  }
  TavoHostApi api{TAVO_APP_ABI_VERSION, 0, &methods, &hostSend};
  TavoAppOptions opts{};
  opts.initial_location = route.c_str();
  opts.layout = layout.c_str();
  opts.screenshot_path = shot.empty() ? nullptr : shot.c_str();
  opts.exit_after_screenshot = shot.empty() ? 0 : 1;
  opts.screenshot_delay_ms = screenshotDelay;
  opts.object_tree_path = tree.empty() ? nullptr : tree.c_str();
  opts.core_path = core.empty() ? nullptr : core.c_str();
  opts.steps_path = steps.empty() ? nullptr : steps.c_str();
  auto appLink = reinterpret_cast<tavo_app_handle_link_fn>(::dlsym(lib, "tavo_app_handle_link"));
  // A deep link arrives from a host thread of its own, as the platform delivers them.
  std::thread linkThread;
  if (!link.empty() && appLink) {
    linkThread = std::thread([appLink, link] {
      for (int i = 0; i < 200; ++i) {
        if (appLink(link.c_str()) == TAVO_APP_OK) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::fprintf(stderr, "tavo-host: App did not take the link %s\n", link.c_str());
    });
  }
  // Links handed over by later hosts reach App as deep links do.
  std::unique_ptr<tavo::host::LinkListener> linkListener;
  if (appLink)
    linkListener = std::make_unique<tavo::host::LinkListener>(stateDir, [appLink](const std::string& l) {
      for (int i = 0; i < 200; ++i) {
        if (appLink(l.c_str()) == TAVO_APP_OK) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::fprintf(stderr, "tavo-host: App did not take a handed-over link\n");
    });
  // The host reports the network path as the platform's path monitor does: by default every
  // change of the default route's interface ("live"); tests give one report of the current
  // path or of a given kind once App runs, or none.
  tavo::host::NetworkStatusReport report;
  if (reportNetwork == "current") report = tavo::host::currentNetworkStatus();
  else if (reportNetwork == "wifi" || reportNetwork == "ethernet") report = {reportNetwork, true};
  else if (reportNetwork != "live" && reportNetwork != "none") {
    std::fprintf(stderr, "tavo-host: unknown network %s\n", reportNetwork.c_str());
    return 2;
  }
  // Calls App did not ask for; before App runs (and after) they are dropped after a short wait.
  auto deliver = [appMessage](std::vector<std::uint8_t> bytes) {
    for (int i = 0; i < 200; ++i) {
      if (appMessage("method.main", bytes.data(), bytes.size(), [](void*, const uint8_t*, size_t) {}, nullptr) ==
          TAVO_APP_OK)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  methods.setEventSink(deliver);
  std::unique_ptr<tavo::host::NetworkEventWatcher> networkEvents;
  if (reportNetwork == "live") networkEvents = std::make_unique<tavo::host::NetworkEventWatcher>(deliver);
  std::unique_ptr<tavo::host::TunnelEventWatcher> tunnelEvents;
  if (tunnel == "daemon") tunnelEvents = std::make_unique<tavo::host::TunnelEventWatcher>(tunnelSocket, deliver);
  std::thread networkThread([deliver, reportNetwork, report] {
    if (reportNetwork != "live" && reportNetwork != "none") deliver(tavo::host::networkStatusCall(report));
  });
  int rc = appMain(&api, &opts, argc, argv);
  linkListener.reset();
  tunnelEvents.reset();
  networkEvents.reset();
  if (linkThread.joinable()) linkThread.join();
  networkThread.join();
  // Once App has shut down it must refuse every call from the host.
  if (appLink && appLink("/home") != TAVO_APP_NOT_RUNNING) {
    std::fprintf(stderr, "tavo-host: App accepted a call after its shutdown\n");
    rc = rc ? rc : 3;
  }
  if (rc == 0 && !shot.empty()) std::printf("%s\n", shot.c_str());
  // App is not unloaded: Qt keeps process-wide state until exit.
  return rc;
}
