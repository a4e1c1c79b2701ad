#pragma once
// The test drive of App (test builds): a JSON list of steps run one after another on the
// shown window. Steps: {"click": objectName, "at": [x, y] (in the item; its centre without)},
// {"hover": objectName}, {"scroll_to": objectName},
// {"key": "Return"|"Escape"|"Up"|"Down"|"Left"|"Right"|"Back"|"Space"|"Select"|text, "object": name,
// "modifiers": "Alt+Ctrl", "repeat": n, "phase": "down"|"up"} (n auto-repeated presses before the
// release; one half of the stroke),
// {"wait_text": {"object": name, "text": t, "timeout_ms": n, "property": p}} (p: another property than
// the text, compared as text; "matches": a regular expression the whole value must match, in
// place of "text", for values a run cannot know, such as a measured latency), {"host_call": {"method": m,
// "args": v, "reply_file": p}} (each answer App gives the call is appended to p as one JSON line),
// {"link": url}, {"sleep_ms": n} (only where a check is about time itself),
// {"settle": true | {"timeout_ms": n}} (until nothing moves in the window, animations that loop
// for ever aside, and a frame was drawn since; 10 s unless told),
// {"wait_location": {"location": path, "timeout_ms": n}} (until App is at the location, its query
// aside, and no shown loader is still loading its page; 10 s unless told), {"wait_file": {"path": p, "timeout_ms": n}},
// {"wait_count": {"object": name, "count": n, "timeout_ms": t}} (until exactly n objects of that name
// are shown, as an object tree lists them; 0: until none is),
// {"screenshot": path}, {"tree": path}, {"drag": {"object": name, "dx": x, "dy": y, "ms": n, "moves": n}},
// {"long_press": objectName}, {"animation_clock": "hold"|"run"|ms} (the window's animations stand
// still from "hold", a number moves the held clock on by that many milliseconds, "run" lets it go
// on with the wall clock: a step that must come while something moves does not race the machine),
// {"providers": path} (every declared named provider read by its name,
// creating its object; path gets {"declared": [names], "unresolved": [names without an object]}),
// {"hooks": path} (path gets, by object of the shell and the bridges whose hooks are handed in
// after start-up by a setter, the hooks App left unset: {"AppShell": [], ...}; the dependency
// structs hold required hooks and need no such check).
// {"shown_at": {"object": name, "text": t, "path": p, "timeout_ms": n}} (until a frame is drawn
// while the object shows the text; p gets {"first_frame_us": .., "shown_us": .., "shown_frame": n}:
// the wall-clock times, in microseconds since the epoch, of the window's first frame and of that
// frame, and how many frames were drawn up to it, so a benchmark times the start from outside).
// A step on an item (click, hover, scroll_to, long_press, drag, key with an object) waits up to 20 s for the
// item to be shown. Mouse events go through the window system's path, as real ones do. The run ends by
// quitting App; a failed step makes its exit code 1.
#include <QObject>
#include <QString>
#include <functional>

class QQuickWindow;

namespace tavo::ui::bridges {

struct TestDriveHooks {
  // As from the host; each answer is appended to replyPath (when not empty) as a JSON line.
  std::function<void(const QString& method, const QByteArray& argsJson, const QString& replyPath)> hostCall;
  std::function<void(const QString& url)> link;
  // App's current location, its query aside.
  std::function<QString()> location;
  std::function<bool(const QString& path)> writeTree;
  std::function<bool(const QString& path)> resolveProviders;
  // Writes the hooks App left unset, by dependency struct.
  std::function<bool(const QString& path)> writeHooks;
};

// Starts the run; done(exitCode) when it ended.
bool startTestDrive(QQuickWindow* window, const QString& stepsPath, TestDriveHooks hooks,
                    std::function<void(int)> done, QString* error);

}  // namespace tavo::ui::bridges
