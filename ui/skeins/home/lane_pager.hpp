#pragma once
// The home's two-page area (the international regions, page 0, and the applications, page 1)
// without its view: which page is current and whose scroll position the home sheet follows (the
// active page, exactly one), how a header tap moves the pages (an animation on touch surfaces
// with animations on, else a jump), when a page settles (a scroll that starts inside a page the
// pager is not resting on, or still moving to, jumps it onto that page), the horizontal drag
// forwarded to the pages, and the answer to new inputs (the effective page, whether both pages
// exist). The view reports its position and whether it is moving; it carries out the moves
// this class answers with.
namespace tavo::ui::skeins {

enum class LanePagerMove { none, animate, jump, activate };

class LanePager {
 public:
  static constexpr int kAnimateMs = 220;  // ease-out cubic (0.215, 0.61, 0.355, 1.0)

  LanePager(int effectiveIndex, bool showTabs);

  int current() const { return current_; }
  int activePage() const { return active_; }
  bool showTabs() const { return showTabs_; }
  bool dragging() const { return dragging_; }
  // The header's t: the view's position within [0, 1] once the view has a position with known
  // size, else the current page.
  double headerPosition() const;

  // What the view reports: whether it has a position with known size, where it stands (0…1)
  // and whether it is moving (an animation or a fling).
  void setViewPosition(bool hasPosition, double position, bool scrolling);

  // The page view reports page i as its page now: it becomes current and active. True when
  // the owner is to hear of the change (a page other than the current one).
  bool pageReported(int i);

  // A header tap. Ignored (none) while the view has no position; a forwarded drag is
  // cancelled; animate only with animations on and touch highlighting, else jump.
  LanePagerMove goToPage(int i, bool animationsOn, bool touchHighlight);

  // A vertical scroll started by a user drag inside page i: jump (and report i) unless the
  // view rests on i already; none while the view has no position or a forwarded drag runs.
  LanePagerMove settle(int i) const;

  // The horizontal drag forwarded from the whole pager: starts only while the view has a
  // position and both pages exist (the owner then drops the keyboard focus and keeps pointer
  // events from the pages until dragEnded).
  bool dragStarted();
  void dragEnded() { dragging_ = false; }

  // New inputs. With showTabs unchanged and the effective page either unchanged or the current
  // one: none. Otherwise, after the frame: without tabs the new page is activated (activate),
  // with tabs it is gone to as by goToPage.
  LanePagerMove inputsChanged(int effectiveIndex, bool showTabs, bool animationsOn, bool touchHighlight);
  // Carries out an `activate` answer of inputsChanged (after the frame).
  void activate(int i);

 private:
  int effective_, current_, active_;
  bool showTabs_;
  bool hasPosition_ = false, scrolling_ = false, dragging_ = false;
  double position_ = 0;
};

}  // namespace tavo::ui::skeins
